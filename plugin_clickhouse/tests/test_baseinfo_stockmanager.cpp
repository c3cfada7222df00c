// The host's stock manager loading its market model through the plug-in's
// base-information and block drivers from a fixture database: what loadData
// gives the stocks, and the start-up (init) that gets the drivers from the
// plug-in by its settings.
#include "baseinfo_fixture.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace qvx;
using namespace baseinfo_test;

namespace {

class StockManagerLoad : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        StockManager::instance().reset();
    }
    void TearDown() override { StockManager::instance().reset(); }
};

std::string blobOf(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The day-bar table, in a database that the K-data settings name too.
void createDayK(TestDatabase& db) {
    db.exec("CREATE TABLE " + db.name() +
            ".day_k (market String, code String, date DateTime, open UInt32, high UInt32, "
            "low UInt32, close UInt32, amount UInt64, volume UInt64) ENGINE = MergeTree "
            "ORDER BY (market, code, date)");
}

// One market "SH" with its index, two stocks with weights and finance
// reports, and a stock with neither.
void fillMarket(TestDatabase& db) {
    db.createBaseTables();
    db.insert("market", {{std::string("SH"), std::string("Shanghai"), std::string("SSE"),
                          std::string("000001"), int64_t(20240105), int64_t(930), int64_t(1130),
                          int64_t(1300), int64_t(1500)}});
    db.insert("stocktypeinfo",
              {{int64_t(1), int64_t(2), 0.01, 0.01, 100.0, 1000000.0, std::string("A shares")}});
    db.insert("stock", {
                           {std::string("SH"), std::string("000001"), std::string("Index"),
                            int64_t(1), int64_t(1), int64_t(19901219), int64_t(99999999)},
                           {std::string("SH"), std::string("600000"), std::string("PF Bank"),
                            int64_t(1), int64_t(1), int64_t(19991110), int64_t(99999999)},
                           {std::string("SH"), std::string("600036"), std::string("CM Bank"),
                            int64_t(1), int64_t(1), int64_t(20020409), int64_t(99999999)},
                       });
    // countAsGift, countForSell, priceForSell, bonus, countOfIncreasement
    // (stored scaled), totalCount, freeCount, suogu.
    db.insert("stkweight", {
                               {std::string("SH"), std::string("600000"), int64_t(20230601),
                                10000.0, 0.0, 0.0, 1500.0, 0.0, 2.0e9, 1.5e9, 0.0},
                               {std::string("SH"), std::string("600000"), int64_t(20231215), 0.0,
                                0.0, 0.0, 0.0, 0.0, 2.5e9, 1.75e9, 0.0},
                               {std::string("SH"), std::string("600036"), int64_t(20230901), 0.0,
                                0.0, 0.0, 0.0, 0.0, 8.0e9, 6.0e9, 0.0},
                           });
    db.insert("historyfinance", {
                                    {std::string("SH"), std::string("600000"), int64_t(20231030),
                                     int64_t(20230930), blobOf({0.75f, 1.0f, 2.0f, 9.5f})},
                                    {std::string("SH"), std::string("600000"), int64_t(20230830),
                                     int64_t(20230630), blobOf({0.5f, 1.0f, 2.0f, 9.25f})},
                                    {std::string("SH"), std::string("600036"), int64_t(20231030),
                                     int64_t(20230930), blobOf({3.0f})},
                                });
}

// Settings of a driver of the ledgerlink plug-in on the test server.
Parameter pluginSettings(const std::string& db) {
    Parameter p = driverParams(db);
    p.set<std::string>("type", "ledgerlink");
    return p;
}

// The same settings for a server that takes links and never answers (a
// silent relay), with a receive time-out in seconds ("" keeps the default).
Parameter silentSettings(const std::string& db, const TcpProxy& relay,
                         const std::string& recvTimeout) {
    Parameter p = pluginSettings(db);
    p.set<std::string>("port", std::to_string(relay.port()));
    if (!recvTimeout.empty()) p.set<std::string>("recv_timeout", recvTimeout);
    return p;
}

// The text of the exception that f throws ("" when it throws none): a
// driver's own exception passes on through init.
template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits, at most 10 s, until the relay has taken a link.
bool linkTaken(const TcpProxy& relay) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relay.accepted() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Stops the relay when the scope ends, which ends every read that waits on
// it; declared after the futures of those reads, so that it runs first.
struct RelayStopper {
    TcpProxy& relay;
    ~RelayStopper() { relay.stop(); }
};

using SecondsF = std::chrono::duration<double>;

}  // namespace

TEST_F(StockManagerLoad, GivesStocksTheirWeightsAtLoadAndFinanceReportsOnFirstNeed) {
    TestDatabase db("manager_weights");
    fillMarket(db);
    auto base = baseInfoDriver(driverParams(db.name()));
    StockManager& sm = StockManager::instance();
    sm.loadData(base, nullptr, nullptr);

    const Stock pf = sm.getStock("SH600000");
    ASSERT_FALSE(pf.isNull());
    const StockWeightList w = pf.getWeight();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].datetime(), Datetime(2023, 6, 1));
    EXPECT_DOUBLE_EQ(w[0].countAsGift(), 1.0);
    EXPECT_DOUBLE_EQ(w[0].bonus(), 1.5);
    EXPECT_DOUBLE_EQ(w[0].totalCount(), 2.0e9);
    EXPECT_DOUBLE_EQ(w[1].freeCount(), 1.75e9);
    EXPECT_EQ(pf.getWeight(Datetime(2023, 7, 1)).size(), 1u);
    EXPECT_EQ(sm.getStock("SH600036").getWeight().size(), 1u);
    EXPECT_TRUE(sm.getStock("SH000001").getWeight().empty());

    // Read from the driver when first asked for, by report date.
    db.exec("INSERT INTO " + db.name() +
            ".historyfinance SELECT 'SH', '600000', 20240330, 20231231, ''");
    const std::vector<HistoryFinanceInfo> reports = pf.getHistoryFinance();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].reportDate, Datetime(2023, 6, 30));
    EXPECT_EQ(reports[0].fileDate, Datetime(2023, 8, 30));
    EXPECT_EQ(reports[1].values, (std::vector<float>{0.75f, 1.0f, 2.0f, 9.5f}));
    EXPECT_TRUE(reports[2].values.empty());
    // ... and kept: a row added later is not seen by this load.
    db.exec("INSERT INTO " + db.name() +
            ".historyfinance SELECT 'SH', '600000', 20240430, 20240331, ''");
    EXPECT_EQ(pf.getHistoryFinance().size(), 3u);
    EXPECT_EQ(sm.getStock("SH600036").getHistoryFinance().size(), 1u);
    EXPECT_TRUE(sm.getStock("SH000001").getHistoryFinance().empty());

    // Reports set by hand take the place of the driver's.
    Stock cm = sm.getStock("SH600036");
    cm.setHistoryFinance({});
    EXPECT_TRUE(cm.getHistoryFinance().empty());
}

// A stock whose type has no stocktypeinfo row is not loaded: each load says
// so once, with the count and the types.
TEST_F(StockManagerLoad, StocksOfTypesWithoutARowAreReportedOncePerLoad) {
    TestDatabase db("manager_no_type");
    fillMarket(db);
    db.insert("stock", {
                           {std::string("SH"), std::string("900901"), std::string("B one"),
                            int64_t(41), int64_t(1), int64_t(19920221), int64_t(99999999)},
                           {std::string("SH"), std::string("510050"), std::string("Fund one"),
                            int64_t(40), int64_t(1), int64_t(20041230), int64_t(99999999)},
                           {std::string("SH"), std::string("510300"), std::string("Fund two"),
                            int64_t(40), int64_t(1), int64_t(20120528), int64_t(99999999)},
                       });
    auto base = baseInfoDriver(driverParams(db.name()));
    StockManager& sm = StockManager::instance();
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        LogCapture logs;
        sm.loadData(base, nullptr, nullptr);
        EXPECT_EQ(sm.getStockList().size(), 3u);
        EXPECT_TRUE(sm.getStock("SH510050").isNull());
        EXPECT_EQ(logs.count(spdlog::level::warn, "stocktypeinfo"), 1u);
        EXPECT_TRUE(logs.contains(spdlog::level::warn,
                                  "3 stocks of the stock table are not loaded: their types have "
                                  "no stocktypeinfo row: 40 (2 stocks), 41 (1 stock)."));
        EXPECT_EQ(logs.count(spdlog::level::err), 0u);
    }
    // With the type added, the stocks load and nothing is reported.
    db.insert("stocktypeinfo",
              {{int64_t(40), int64_t(3), 0.001, 0.001, 100.0, 1000000.0, std::string("Fund")},
               {int64_t(41), int64_t(3), 0.001, 0.001, 100.0, 1000000.0, std::string("B share")}});
    LogCapture logs;
    sm.loadData(base, nullptr, nullptr);
    EXPECT_EQ(sm.getStockList().size(), 6u);
    EXPECT_EQ(logs.count(spdlog::level::warn), 0u);
}

TEST_F(StockManagerLoad, ManyThreadsAskingForAStocksFinanceReportsAtOnceGetTheSameReports) {
    TestDatabase db("manager_finance_threads");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    sm.loadData(baseInfoDriver(driverParams(db.name())), nullptr, nullptr);
    const Stock pf = sm.getStock("SH600000");

    constexpr int kThreads = 8;
    std::vector<std::vector<HistoryFinanceInfo>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            got[t] = pf.getHistoryFinance();
            (void)pf.getWeight();  // the stock's other data stay readable meanwhile
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& reports : got) {
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].values, got[0][0].values);
        EXPECT_EQ(reports[1].fileDate, Datetime(2023, 10, 30));
    }
}

TEST_F(StockManagerLoad, InitGetsTheDriversFromThePluginAndTheFactorStoreUsesItsSettings) {
    TestDatabase db("manager_init");
    fillMarket(db);
    createDayK(db);  // the load counts the market stock's day bars there
    db.insert("block", {{std::string("industry"), std::string("banks"), std::string("SH600000")}});
    release_global_steal_thread_pool();
    // Settings the factor store would take for the plug-in's own default
    // (127.0.0.1:9000), which the test server is not.
    StockManager::instance().setBaseInfoDriverParameter(Parameter());

    LogCapture logs;
    StockManager& sm = StockManager::instance();
    sm.init(pluginSettings(db.name()), pluginSettings(db.name()), pluginSettings(db.name()));

    EXPECT_EQ(logs.count(spdlog::level::err), 0u);
    EXPECT_TRUE(sm.dataReady());
    EXPECT_EQ(sm.size(), 3u);
    EXPECT_EQ(sm.getStock("SH600000").getWeight().size(), 2u);
    EXPECT_EQ(sm.getBlock("industry", "banks").size(), 1u);
    ASSERT_NE(global_steal_thread_pool, nullptr);
    EXPECT_EQ(global_steal_thread_pool->worker_num(),
              std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(sm.getBaseInfoDriverParameter().get<std::string>("db"), db.name());
    EXPECT_EQ(sm.getKDataDriverParameter().get<std::string>("type"), "ledgerlink");
    EXPECT_EQ(sm.getBlockDriverParameter().get<std::string>("db"), db.name());
    // The factor store was made with the base-information settings: at its
    // first use it reached the test server and made its tables in that
    // database.
    EXPECT_FALSE(ledgerlink().hasFactor("NONE", KQuery::DAY));
    EXPECT_EQ(db.count("FROM system.tables WHERE database = '" + db.name() +
                       "' AND name IN ('factor_meta', 'factor_day', 'factor_set')"),
              3u);

    // An existing pool stays.
    init_global_steal_thread_pool(2);
    sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
    EXPECT_EQ(global_steal_thread_pool->worker_num(), 2u);
    EXPECT_EQ(sm.getCategoryList(), std::vector<std::string>{});  // no block driver
    init_global_steal_thread_pool(3);
}

TEST_F(StockManagerLoad, MarketsThatLoadEmptyAreNamedInOneWarning) {
    TestDatabase db("manager_empty");
    fillMarket(db);
    createDayK(db);
    db.insert("market", {{std::string("SZ"), std::string("Shenzhen"), std::string("SZSE"),
                          std::string("399001"), int64_t(20240105), int64_t(930), int64_t(1130),
                          int64_t(1300), int64_t(1500)}});
    const std::string lead =
        "2 markets of the base information load empty: SH (no day bar of "
        "its market stock SH000001), SZ (no stock). The trading calendar "
        "comes from the market stock's day bars";
    StockManager& sm = StockManager::instance();
    {
        LogCapture logs;
        sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
        EXPECT_EQ(logs.count(spdlog::level::warn), 1u);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, lead));
        EXPECT_EQ(logs.count(spdlog::level::err), 0u);
    }
    // A day bar of SH's index: only SZ is told; with a bar of its own
    // market stock too, nothing.
    db.exec("INSERT INTO " + db.name() +
            ".day_k SELECT 'SH', '000001', toDateTime(1704412800), 1000, 1000, 1000, 1000, 1, 1");
    {
        LogCapture logs;
        sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
        EXPECT_EQ(logs.count(spdlog::level::warn), 1u);
        EXPECT_TRUE(logs.contains(spdlog::level::warn,
                                  "1 market of the base information loads empty: SZ (no stock)"));
    }
    db.insert("stock", {{std::string("SZ"), std::string("399001"), std::string("SZ Index"),
                         int64_t(1), int64_t(1), int64_t(19910403), int64_t(99999999)}});
    db.exec("INSERT INTO " + db.name() +
            ".day_k SELECT 'SZ', '399001', toDateTime(1704412800), 1000, 1000, 1000, 1000, 1, 1");
    LogCapture logs;
    sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
    EXPECT_EQ(logs.count(spdlog::level::warn), 0u);
    EXPECT_EQ(sm.getTradingCalendar(KQueryByIndex(0), "SZ").size(), 1u);
}

TEST_F(StockManagerLoad, InitRefusesSettingsWithoutAUsablePluginAndKeepsWhatItHad) {
    TestDatabase db("manager_init_bad");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
    ASSERT_EQ(sm.size(), 3u);

    auto refused = [&](const Parameter& base, const Parameter& kdata, const std::string& text) {
        try {
            sm.init(base, Parameter(), kdata);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        EXPECT_EQ(sm.size(), 3u);
        EXPECT_TRUE(sm.dataReady());
        EXPECT_EQ(sm.getBaseInfoDriverParameter().get<std::string>("db"), db.name());
    };
    Parameter untyped = driverParams(db.name());
    Parameter unknown = pluginSettings(db.name());
    unknown.set<std::string>("type", "no_such_plugin");
    refused(untyped, pluginSettings(db.name()), "The base-information settings have no \"type\"");
    refused(pluginSettings(db.name()), untyped, "The K-data settings have no \"type\"");
    refused(unknown, pluginSettings(db.name()),
            "Can not load the data-driver plug-in no_such_plugin");
}

TEST_F(StockManagerLoad, InitWithBaseSettingsThatCanNotBeReadRaisesAndKeepsTheMarket) {
    TestDatabase db("manager_init_unreadable");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
    ASSERT_EQ(sm.size(), 3u);

    // Only the base-information settings are wrong; the K-data ones serve.
    struct Case {
        const char* what;
        const char* key;
        std::string value;
    };
    const Case cases[] = {
        {"a database that does not exist", "db", "qvx_no_such_database"},
        {"a wrong password", "pwd", "not the password"},
        {"a closed port", "port", std::to_string(unusedPort())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parameter bad = pluginSettings(db.name());
        bad.set<std::string>(c.key, c.value);
        // A refused connect is tried again for a second.
        bad.set<std::string>("connect_timeout", "1");
        LogCapture logs;
        try {
            sm.init(bad, Parameter(), pluginSettings(db.name()));
            ADD_FAILURE() << "init reported success";
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find("The base information could not be read "
                                                 "through the clickhouse driver ("),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("the market held before is kept"),
                      std::string::npos);
        }
        // The reads still logged their failures as before.
        EXPECT_GT(logs.count(spdlog::level::err), 0u);
        EXPECT_TRUE(sm.dataReady());
        EXPECT_EQ(sm.size(), 3u);
        EXPECT_EQ(sm.getStock("SH600000").name(), "PF Bank");
        EXPECT_EQ(sm.getStock("SH600000").getWeight().size(), 2u);
        EXPECT_EQ(sm.getMarketInfo("SH").name(), "Shanghai");
        EXPECT_EQ(sm.getStockTypeInfo(1).description(), "A shares");
        EXPECT_EQ(sm.getBaseInfoDriverParameter().get<std::string>(c.key),
                  pluginSettings(db.name()).get<std::string>(c.key));
        sm.waitDataReady();
    }

    // Loaded directly, a driver whose reads fail is refused the same way.
    EXPECT_THROW(sm.loadData(baseInfoDriver(unreachableParams(db.name())), nullptr, nullptr),
                 qvx::exception);
    EXPECT_EQ(sm.size(), 3u);

    // Before any market: the failure is the reason the wait gives.
    sm.reset();
    Parameter closed = pluginSettings(db.name());
    closed.set<std::string>("port", std::to_string(unusedPort()));
    closed.set<std::string>("connect_timeout", "1");
    const std::string failed =
        thrownText([&] { sm.init(closed, Parameter(), pluginSettings(db.name())); });
    EXPECT_TRUE(contains(failed, "no market was held before, and none is loaded.")) << failed;
    EXPECT_FALSE(contains(failed, "kept")) << failed;
    EXPECT_FALSE(sm.dataReady());
    EXPECT_EQ(sm.size(), 0u);
    try {
        sm.waitDataReady();
        ADD_FAILURE() << "the wait returned without data";
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find("the last load failed: "), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("call StockManager.init again!"), std::string::npos);
    }
}

// A server that takes links and never answers: init ends with the first
// read that fails, and a wait for the data that begins while init connects
// its drivers waits for it and then raises with init's reason.
TEST_F(StockManagerLoad, InitAgainstASilentServerEndsAtItsFirstFailureAndViewsWaitForIt) {
    TestDatabase db("manager_silent");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    struct Case {
        const char* what;
        bool baseSilent;   // the base information's reads wait on the relay
        bool kdataSilent;  // the K-data driver connects through the relay
        const char* reason;
    };
    const Case cases[] = {
        {"the K-data driver connects to it", false, true, "receive time-out"},
        {"the base information is read from it", true, false,
         "The base information could not be read through the clickhouse driver (1 failed "
         "read(s), the last: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpProxy relay(*testServer());
        relay.setSilent(true);
        std::future<std::pair<std::string, double>> waited;
        RelayStopper stopper{relay};
        waited = std::async(std::launch::async, [&] {
            if (!linkTaken(relay)) return std::make_pair(std::string("no link"), 0.0);
            const auto start = std::chrono::steady_clock::now();
            std::string text = thrownText([&] { sm.waitDataReady(); });
            return std::make_pair(text, SecondsF(std::chrono::steady_clock::now() - start).count());
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string failed = thrownText([&] {
            sm.init(
                c.baseSilent ? silentSettings(db.name(), relay, "1") : pluginSettings(db.name()),
                Parameter(),
                c.kdataSilent ? silentSettings(db.name(), relay, "1") : pluginSettings(db.name()));
        });
        const double took = SecondsF(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(contains(failed, c.reason)) << failed;
        // One time-out of 1 s, not one for each of the six reads.
        EXPECT_LT(took, 2.5) << failed;
        if (c.baseSilent) {
            EXPECT_TRUE(contains(failed, "no market was held before, and none is loaded."))
                << failed;
            EXPECT_FALSE(contains(failed, "kept")) << failed;
        }
        const auto [text, seconds] = waited.get();
        // init's reason, the sentence's stop in place of its own.
        const std::string reason =
            failed.back() == '.' ? failed.substr(0, failed.size() - 1) : failed;
        EXPECT_TRUE(contains(text, "the last load failed: " + reason + "; mend that")) << text;
        EXPECT_TRUE(contains(text, "call StockManager.init again!")) << text;
        EXPECT_GT(seconds, 0.3) << "the wait did not wait for init";
        EXPECT_FALSE(sm.dataReady());
        EXPECT_EQ(sm.size(), 0u);
    }
}

// An init given up while it waits on a silent server (default time-outs):
// the manager is at once as before, the next load does not wait for it, and
// its read, once it ends, changes nothing.
TEST_F(StockManagerLoad, AStoppedInitIsGivenUpAtOnceAndKeepsNothing) {
    TestDatabase db("manager_stopped");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    TcpProxy relay(*testServer());
    relay.setSilent(true);
    // Once the relay is stopped, their reconnects are refused, and given up
    // after a second.
    Parameter silent = silentSettings(db.name(), relay, "");
    silent.set<std::string>("connect_timeout", "1");
    auto stopFirst = std::make_shared<std::atomic<bool>>(false);
    auto stopSecond = std::make_shared<std::atomic<bool>>(false);
    std::future<std::string> first, second, waiting;
    RelayStopper stopper{relay};

    // No market held: the wait raises at once, saying init was stopped.
    first = std::async(std::launch::async, [&] {
        return thrownText([&] { sm.init(silent, Parameter(), silent, stopFirst); });
    });
    ASSERT_TRUE(linkTaken(relay));
    waiting =
        std::async(std::launch::async, [&] { return thrownText([&] { sm.waitDataReady(); }); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(sm.stopInit(stopFirst));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(
        contains(waiting.get(), "StockManager.init was stopped before it loaded the market"));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the given-up init was to wait on its read";
    EXPECT_FALSE(sm.getBaseInfoDriverParameter().have("type"));

    // The next init runs at once, beside the read of the one given up.
    const auto start = std::chrono::steady_clock::now();
    sm.init(pluginSettings(db.name()), Parameter(), pluginSettings(db.name()));
    EXPECT_LT(SecondsF(std::chrono::steady_clock::now() - start).count(), 10.0);
    ASSERT_EQ(sm.size(), 3u);

    // A market held: given up, it stays, ready, with its settings.
    const size_t links = relay.accepted();
    second = std::async(std::launch::async, [&] {
        return thrownText([&] { sm.init(silent, Parameter(), silent, stopSecond); });
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relay.accepted() == links && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(sm.stopInit(stopSecond));
    EXPECT_FALSE(sm.stopInit(stopSecond));  // once
    EXPECT_TRUE(sm.dataReady());
    sm.waitDataReady();
    EXPECT_EQ(sm.getBaseInfoDriverParameter().get<std::string>("port"),
              pluginSettings(db.name()).get<std::string>("port"));

    // Their reads end with the relay; what they read is dropped.
    relay.stop();
    for (std::future<std::string>* f : {&first, &second}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(f->get().empty());
    }
    EXPECT_TRUE(sm.dataReady());
    EXPECT_EQ(sm.size(), 3u);
    EXPECT_EQ(sm.getStock("SH600000").name(), "PF Bank");
}

// Starts the relay again on its port `after` from now, on a thread of its
// own, which the guard joins (and so starts the relay) when the scope ends.
struct RestartLater {
    RestartLater(TcpProxy& relay, std::chrono::milliseconds after)
        : relay(relay), thread([this, after] {
              std::unique_lock<std::mutex> lock(mutex);
              cond.wait_for(lock, after, [this] { return now; });
              this->relay.start();
          }) {}
    ~RestartLater() {
        startNow();
        thread.join();
    }
    void startNow() {
        std::lock_guard<std::mutex> lock(mutex);
        now = true;
        cond.notify_all();
    }
    TcpProxy& relay;
    std::mutex mutex;
    std::condition_variable cond;
    bool now = false;
    std::thread thread;
};

// The server restarts as init begins: it refuses links for 2 s and then
// listens again on its port. Every driver's connect is tried again until
// then, so init loads every stock and nothing is logged as failed.
TEST_F(StockManagerLoad, AnInitWhileTheServerRestartsLoadsEveryStock) {
    TestDatabase db("manager_restart");
    fillMarket(db);
    createDayK(db);  // the load counts the market stock's day bars there
    StockManager& sm = StockManager::instance();
    TcpProxy relay(*testServer());
    Parameter through = pluginSettings(db.name());
    through.set<std::string>("port", std::to_string(relay.port()));
    relay.stop();
    const auto start = std::chrono::steady_clock::now();
    RestartLater restart(relay, std::chrono::seconds(2));
    LogCapture log;
    const std::string failed = thrownText([&] { sm.init(through, Parameter(), through); });
    EXPECT_EQ(failed, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(sm.dataReady());
    EXPECT_EQ(sm.size(), 3u);
    EXPECT_EQ(sm.getStock("SH600000").name(), "PF Bank");
    EXPECT_GT(relay.accepted(), 0u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

// An init given up while its drivers wait for a server that restarts (a
// connect time-out of a minute): the wait for the data ends at once, and
// the given-up init ends once the server is back, keeping nothing.
TEST_F(StockManagerLoad, AStoppedInitEndsAtOnceWhileItWaitsForTheServerToComeBack) {
    TestDatabase db("manager_restart_stopped");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    TcpProxy relay(*testServer());
    Parameter through = pluginSettings(db.name());
    through.set<std::string>("port", std::to_string(relay.port()));
    through.set<std::string>("connect_timeout", "60");
    // Links are taken and closed at once: the connects are cut.
    relay.setRefuse(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::future<std::string> init = std::async(std::launch::async, [&] {
        return thrownText([&] { sm.init(through, Parameter(), through, stop); });
    });
    // However the test ends, the server comes back first, which ends init.
    struct Back {
        TcpProxy& relay;
        ~Back() { relay.setRefuse(false); }
    } back{relay};
    // Its connect is tried again and again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relay.refused() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(relay.refused(), 4u);
    std::future<std::string> waiting =
        std::async(std::launch::async, [&] { return thrownText([&] { sm.waitDataReady(); }); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(sm.stopInit(stop));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(
        contains(waiting.get(), "StockManager.init was stopped before it loaded the market"));
    EXPECT_EQ(init.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the given-up init was to wait for the server";
    // The server back: the given-up init ends, and the manager holds nothing.
    relay.setRefuse(false);
    ASSERT_EQ(init.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(contains(init.get(), "StockManager.init was stopped"));
    EXPECT_FALSE(sm.dataReady());
    EXPECT_EQ(sm.size(), 0u);
}

// Stocks of a market key that no market row has, or that differs from one
// only in case: named with their count in one warning per load.
TEST_F(StockManagerLoad, StocksOfMarketsWithoutARowAreNamedOncePerLoad) {
    TestDatabase db("manager_unknown_market");
    fillMarket(db);
    db.insert("stock", {
                           {std::string("sh"), std::string("600098"), std::string("Lower"),
                            int64_t(1), int64_t(1), int64_t(19991110), int64_t(99999999)},
                           {std::string("XX"), std::string("000001"), std::string("Nowhere"),
                            int64_t(1), int64_t(1), int64_t(19991110), int64_t(99999999)},
                       });
    StockManager& sm = StockManager::instance();
    auto base = baseInfoDriver(driverParams(db.name()));
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        LogCapture logs;
        sm.loadData(base, nullptr, nullptr);
        EXPECT_EQ(sm.size(), 5u);
        EXPECT_EQ(logs.count(spdlog::level::warn, "under a market it does not hold"), 1u);
        EXPECT_TRUE(logs.contains(
            spdlog::level::warn,
            "2 stocks of the base information are under a market it does not hold: XX000001 "
            "(no market XX), sh600098 (market sh, but the market held is SH: keys differ in "
            "case)."));
        EXPECT_EQ(logs.count(spdlog::level::err), 0u);
    }
}

TEST_F(StockManagerLoad, KnowsTheFixturesMarketsStocksHolidaysAndBlocks) {
    TestDatabase db("manager");
    db.createBaseTables();
    db.insert(
        "market",
        {
            {std::string("SH"), std::string("Shanghai"), std::string("SSE"), std::string("000001"),
             int64_t(20240105), int64_t(930), int64_t(1130), int64_t(1300), int64_t(1500)},
            {std::string("SZ"), std::string("Shenzhen"), std::string("SZSE"), std::string("399001"),
             int64_t(20240105), int64_t(930), int64_t(1130), int64_t(1300), int64_t(1500)},
        });
    db.insert("stocktypeinfo",
              {
                  {int64_t(1), int64_t(2), 0.01, 0.01, 100.0, 1000000.0, std::string("A shares")},
                  {int64_t(2), int64_t(2), 0.01, 0.01, 100.0, 1000000.0, std::string("Index")},
              });
    db.insert("stock", {
                           {std::string("SH"), std::string("000001"), std::string("SSE Composite"),
                            int64_t(2), int64_t(1), int64_t(19901219), int64_t(99999999)},
                           {std::string("SH"), std::string("600000"), std::string("PF Bank"),
                            int64_t(1), int64_t(1), int64_t(19991110), int64_t(99999999)},
                           {std::string("SZ"), std::string("000001"), std::string("PA Bank"),
                            int64_t(1), int64_t(1), int64_t(19910403), int64_t(99999999)},
                       });
    db.insert("holiday", {{int64_t(20240101)}, {int64_t(20240210)}});
    db.insert("block", {
                           {std::string("industry"), std::string("banks"), std::string("SH600000")},
                           {std::string("industry"), std::string("banks"), std::string("SZ000001")},
                       });
    db.insert("blockindex",
              {
                  {std::string("industry"), std::string("banks"), std::string("SH000001")},
              });

    auto base = baseInfoDriver(driverParams(db.name()));
    auto blocks = blockDriver(driverParams(db.name()));
    StockManager& sm = StockManager::instance();
    sm.loadData(base, blocks, nullptr);

    EXPECT_TRUE(sm.dataReady());
    EXPECT_EQ(sm.getAllMarket().size(), 2u);
    EXPECT_EQ(sm.getMarketInfo("SH").name(), "Shanghai");
    EXPECT_EQ(sm.getMarketInfo("SZ").code(), "399001");
    EXPECT_EQ(sm.getMarketStock("SH").market_code(), "SH000001");
    EXPECT_EQ(sm.getStockTypeInfo(1).description(), "A shares");

    EXPECT_EQ(sm.size(), 3u);
    const Stock pf = sm.getStock("SH600000");
    ASSERT_FALSE(pf.isNull());
    EXPECT_EQ(pf.name(), "PF Bank");
    EXPECT_EQ(pf.type(), 1u);
    EXPECT_EQ(pf.precision(), 2);

    EXPECT_TRUE(sm.isHoliday(Datetime(2024, 1, 1)));
    EXPECT_TRUE(sm.isHoliday(Datetime(2024, 2, 10)));
    EXPECT_FALSE(sm.isHoliday(Datetime(2024, 1, 2)));

    EXPECT_EQ(sm.getCategoryList(), std::vector<std::string>{"industry"});
    const Block banks = sm.getBlock("industry", "banks");
    EXPECT_EQ(banks.size(), 2u);
    EXPECT_TRUE(banks.have("SH600000"));
    EXPECT_TRUE(banks.have("SZ000001"));
    EXPECT_EQ(banks.getIndexStock().market_code(), "SH000001");
}

// A host that loads its data through drivers it made and gave settings,
// without the stock manager's settings: the factor store made with the
// base-information driver does not try the local default server, and
// connects, at its first use, to the server that driver was given.
TEST_F(StockManagerLoad, LoadingThroughDriversAloneLeavesTheFactorStoreQuietUntilUsed) {
    TestDatabase db("manager_quiet_factors");
    fillMarket(db);
    StockManager& sm = StockManager::instance();
    // Only the factor store's database: no server.
    Parameter onlyDb;
    onlyDb.set<std::string>("db", db.name());
    sm.setBaseInfoDriverParameter(onlyDb);
    LogCapture log;
    BaseInfoDriverPtr base = ledgerlink().getBaseInfoDriver();
    ASSERT_TRUE(base->init(driverParams(db.name())));
    sm.loadData(base, nullptr, nullptr);
    EXPECT_FALSE(sm.getStock("SH600000").isNull());
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(log.count(spdlog::level::err, "127.0.0.1:9000"), 0u);
    // A factor operation afterwards reaches the driver's server.
    ledgerlink().getAllFactors();
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(db.count("FROM system.tables WHERE database = '" + db.name() +
                       "' AND name IN ('factor_meta', 'factor_day', 'factor_set')"),
              3u);
}
