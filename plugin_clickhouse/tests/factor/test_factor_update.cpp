// Keeping stored values current, against the test server: the table fill,
// its lease renewed on a pool of one connection, the rows of new bars
// computed as a fresh save would compute them (old rows unchanged), the
// purge of rows whose bar left the K-line table, the refusal when a column
// is missing, and one copy of each row when an insert's answer is lost.
#include "factor_fixture.h"

#include "factor/FactorManager.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <spdlog/sinks/base_sink.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace qvx;
using namespace factor_test;

// The hardware thread count the driver sizes its pool by comes from
// get_nprocs; a test sets g_processors to play a host with that many (0:
// the machine's own).
static std::atomic<int> g_processors{0};
extern "C" int get_nprocs() {
    if (const int n = g_processors.load()) return n;
    using GetNprocs = int (*)();
    static const auto real = reinterpret_cast<GetNprocs>(dlsym(RTLD_NEXT, "get_nprocs"));
    return real();
}

namespace {

// Holds up the logging thread at the first record that contains a text.
class StallingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    StallingSink(std::string text, std::chrono::milliseconds stall)
        : m_text(std::move(text)), m_stall(stall) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (m_done) return;
        if (std::string_view(msg.payload.data(), msg.payload.size()).find(m_text) ==
            std::string_view::npos) {
            return;
        }
        m_done = true;
        std::this_thread::sleep_for(m_stall);
    }
    void flush_() override {}

private:
    std::string m_text;
    std::chrono::milliseconds m_stall;
    bool m_done = false;
};

// The entries of values at the keys of some.
ValueMap restricted(const ValueMap& values, const ValueMap& some) {
    ValueMap out;
    for (const auto& [key, value] : some) {
        const auto it = values.find(key);
        if (it != values.end()) out[key] = it->second;
    }
    return out;
}

// Every key of rows with no value, then the computed values on top.
ValueMap overlay(const ValueMap& rows, const ValueMap& computed) {
    ValueMap out;
    for (const auto& [key, value] : rows) out[key] = std::nullopt;
    for (const auto& [key, value] : computed) out[key] = value;
    return out;
}

}  // namespace

TEST_F(FactorStoreTest, TheFillSeedsEveryBarOnceAndLeavesAFilledTable) {
    LogCapture log;
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    const size_t stocks = StockManager::instance().getStockList().size();
    EXPECT_EQ(count("SELECT count() FROM factor_day"), stocks * 30);
    EXPECT_EQ(count("SELECT count() FROM (SELECT DISTINCT market, code, date FROM factor_day)"),
              stocks * 30);
    EXPECT_EQ(log.count(spdlog::level::info, "table initializing"), stocks);
    EXPECT_EQ(log.count(spdlog::level::info, "waiting for create factor table ..."), 1u);

    appendBars(2);
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM factor_day"), stocks * 30);

    // Week bars of no stock at all: nothing to insert, nothing said.
    StockManager::instance().reset();
    log.clear();
    driver->fillFactorTableIfEmpty(KQuery::WEEK);
    EXPECT_EQ(log.count(spdlog::level::info, "waiting for create factor table"), 0u);
    EXPECT_EQ(count("SELECT count() FROM factor_week"), 0u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

TEST_F(FactorStoreTest, AFillThatOutlastsAQuarterOfItsLeaseRenewsItOnAPoolOfOneConnection) {
    // A driver of a one-processor host: its pool lends one connection.
    g_processors = 1;
    auto single = std::make_unique<ClickHouseFactorDriver>();
    g_processors = 0;
    ASSERT_EQ(single->maxConnections(), 1u);
    single->setLeaseTimeout(std::chrono::seconds(1));
    // The fill renews its lease before its first insert, 400 ms after it
    // took it: past a quarter of its time.
    auto& sinks = getQuanvexLogger()->sinks();
    sinks.push_back(
        std::make_shared<StallingSink>("table initializing", std::chrono::milliseconds(400)));
    LogCapture log;
    std::promise<void> finished;
    std::thread fill([&] {
        single->fillFactorTableIfEmpty(KQuery::DAY);
        finished.set_value();
    });
    if (finished.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr,
                     "The fill still waits after 60 s: it holds the pool's one "
                     "connection while its lease asks for one.\n");
        std::_Exit(1);
    }
    fill.join();
    sinks.pop_back();
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(count("SELECT count() FROM factor_day"),
              StockManager::instance().getStockList().size() * 30);
}

TEST_F(FactorStoreTest, NewBarsGetTheValuesOfAFreshSaveAndOldRowsStay) {
    const StockList& stocks = market->stocks();
    Factor ma5 = maFactor("MA5", 5);  // the first two stocks, from 2024-01-03
    ma5.needSaveValue(true);
    ma5.block(Block("", "", stocks));
    // Infinite values: NULL when saved, NaN when brought current.
    Factor inf("INF", CLOSE() / CVAL(0.0), KQuery::DAY, "", "", true, Datetime(2024, 1, 2),
               Block("", "", stocks));
    FactorManager::saveFactor(ma5, false);
    FactorManager::saveFactor(inf, false);
    const ValueMap before = wideColumn("factor_day", "MA5");
    ASSERT_EQ(before.size(), StockManager::instance().getStockList().size() * 30);

    // A stock that comes later, with the bars of the first one: it has no
    // rows, so it gets every bar from the start date on.
    Stock late(market->spec().market, "699999", "late");
    late.setKRecordList(KQuery::DAY,
                        stocks[0].getKRecordList(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY)));
    StockManager::instance().addStock(late);
    appendBars(4);
    Factor all("ALLDAYS", MA(CLOSE(), 2), KQuery::DAY, "", "", true, Datetime(2024, 1, 3));
    driver->saveFactor(all);
    const ValueMap allBefore = wideColumn("factor_day", "ALLDAYS");

    LogCapture log;
    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::info, "Checking invalid data in factor table, waiting..."),
              1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update 3 factors values ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update factors values "),
              StockManager::instance().getStockList().size());
    EXPECT_EQ(log.count(spdlog::level::info, "Waiting for store factors values done ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);

    // Old rows as they were, new bars as a fresh save computes them.
    const ValueMap after = wideColumn("factor_day", "MA5");
    EXPECT_TRUE(sameValues(restricted(after, before), before));
    EXPECT_TRUE(
        sameValues(after, overlay(after, computedValues(ma5.formula(), stocks, saveQuery(ma5)))));
    // New rows: four bars of each stock and of the index, and every bar of
    // the late stock but its first, which is before the start date.
    EXPECT_EQ(after.size(), before.size() + 4 * stocks.size() + 4 + 30 + 4 - 1);
    const ValueMap allAfter = wideColumn("factor_day", "ALLDAYS");
    EXPECT_TRUE(sameValues(restricted(allAfter, allBefore), allBefore));
    EXPECT_TRUE(sameValues(
        allAfter,
        overlay(allAfter, computedValues(all.formula(), StockManager::instance().getStockList(),
                                         saveQuery(all)))));
    // The late stock's first stored bar is the one of the start date.
    EXPECT_EQ(rows("SELECT toString(toUInt64(min(date))) FROM factor_day WHERE code='699999'"),
              std::vector<std::string>{std::to_string(chSeconds(Datetime(2024, 1, 3)))});
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE isNaN(`INF`)"), 4 * stocks.size());
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE isNull(`INF`)"),
              before.size() + 30 + 4 - 1 + 4);  // the saved rows, the late stock's, the index's
    // Each row once.
    EXPECT_EQ(count("SELECT count() FROM factor_day"),
              count("SELECT count() FROM (SELECT DISTINCT market, code, date FROM factor_day)"));

    // Brought current: a second update adds nothing.
    const uint64_t total = count("SELECT count() FROM factor_day");
    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM factor_day"), total);
}

TEST_F(FactorStoreTest, RowsWhoseBarLeftTheKLineTableAreDeleted) {
    const StockList& stocks = market->stocks();
    Factor f = maFactor("KEPT", 3);
    f.needSaveValue(true);
    FactorManager::saveFactor(f, false);
    const uint64_t rowsBefore = count("SELECT count() FROM factor_day");
    // A Saturday, which has no bar, and a bar taken out of the K-line table.
    exec("INSERT INTO factor_day (market, code, date) SELECT '" + stocks[0].market() + "', '" +
         stocks[0].code() + "', toDateTime(" + std::to_string(chSeconds(Datetime(2024, 1, 6))) +
         ")");
    ClickHouseConnect kdata(test::serverParam());
    const uint64_t gone = chSeconds(Datetime(2024, 1, 10));
    kdata.exec(
        fmt::format("ALTER TABLE qvx_data.day_k DELETE WHERE market='{}' AND code='{}' AND "
                    "toUInt64(date)={}",
                    stocks[1].market(), stocks[1].code(), gone));
    qvx::waitForMutations(kdata, "qvx_data", {"day_k"});

    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM factor_day"), rowsBefore - 1);
    EXPECT_EQ(count(fmt::format("SELECT count() FROM factor_day WHERE code='{}' AND "
                                "toUInt64(date)={}",
                                stocks[1].code(), gone)),
              0u);

    // With no bar gone since, the next update leaves the table's parts as
    // they are: a delete mutation would write each of them anew.
    const std::string mutations =
        "SELECT count() FROM system.mutations WHERE database = currentDatabase() AND table = "
        "'factor_day'";
    const uint64_t sent = count(mutations);
    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(count(mutations), sent);
    EXPECT_EQ(count("SELECT count() FROM factor_day"), rowsBefore - 1);

    // A K type without a K-line table is no error: nothing is deleted.
    LogCapture log;
    driver->updateAllFactorsValues(KQuery::MIN3);
    EXPECT_EQ(log.count(spdlog::level::warn, "Unsupported ktype for invalid data check: MIN3"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update 0 factors values ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Waiting for store factors values done"), 0u);
}

// A factor that stands without its column (its save lost its lease, or its
// link, for good) gets its values computed by the next holder of the lease,
// which says so; the other factors are brought current all the same.
TEST_F(FactorStoreTest, AStoredFactorWithoutItsColumnIsMendedAndTheOthersAreUpdated) {
    Factor lost = maFactor("LOST", 3);
    lost.needSaveValue(true);
    FactorManager::saveFactor(lost, false);
    Factor kept = maFactor("KEPT", 4);
    kept.needSaveValue(true);
    FactorManager::saveFactor(kept, false);
    exec("ALTER TABLE factor_day DROP COLUMN `LOST`");
    appendBars(2);
    LogCapture log;
    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "Factor 'LOST' (DAY) is active without its values in factor_day"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    // Both have their values at every bar, the new ones among them, as a
    // fresh save computes them.
    for (const Factor* f : {&kept, &lost}) {
        const ValueMap stored = wideColumn("factor_day", f->name());
        const ValueMap expected =
            computedValues(f->formula(), {market->stocks()[0], market->stocks()[1]}, saveQuery(*f));
        ASSERT_EQ(expected.size(), 2u * 31u);  // 29 bars from the start date, and 2 new
        for (const auto& [key, value] : expected) {
            const auto it = stored.find(key);
            ASSERT_NE(it, stored.end()) << key;
            EXPECT_EQ(it->second, value) << f->name() << " " << key;
        }
    }
    EXPECT_EQ(columnsOf("factor_day"),
              (std::vector<std::string>{"market", "code", "date", "KEPT", "LOST"}));
}

// The answer lost to the insert of the new rows into the update's own
// table, or to the fenced insert that publishes them into the shared one.
TEST_F(FactorStoreTest, ALostInsertAnswerLeavesOneCopyOfEachNewRow) {
    struct Case {
        const char* text;
        test::TcpProxy::Reply part;
        const char* settled;
    };
    const Case cases[] = {
        {"INSERT INTO factor_day_add_", test::TcpProxy::Reply::AfterInsertData,
         "Asked again, the table holds 3 of these 3 rows of"},
        {"INSERT INTO `factor_day` ", test::TcpProxy::Reply::Whole,
         "Asked again, factor_day holds"},
    };
    Factor f = maFactor("ONCE", 3);
    f.needSaveValue(true);
    FactorManager::saveFactor(f, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        appendBars(3);
        test::TcpProxy proxy(*test::testServer());
        Parameter settings = storeSettings(db->name());
        settings.set<std::string>("port", std::to_string(proxy.port()));
        StockManager::instance().setBaseInfoDriverParameter(settings);
        ClickHouseFactorDriver relayed;
        StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));

        proxy.dropReplyTo(c.text, c.part);
        LogCapture log;
        relayed.updateAllFactorsValues(KQuery::DAY);
        EXPECT_TRUE(proxy.replyDropped());
        EXPECT_EQ(log.count(spdlog::level::warn, c.settled), 1u);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_EQ(
            count("SELECT count() FROM factor_day"),
            count("SELECT count() FROM (SELECT DISTINCT market, code, date FROM factor_day)"));
        const ValueMap once = wideColumn("factor_day", "ONCE");
        EXPECT_TRUE(sameValues(
            once,
            overlay(once, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                         saveQuery(f)))));
        // Every bar of the two stocks has its row.
        EXPECT_EQ(count(fmt::format("SELECT count() FROM factor_day WHERE code IN ('{}', '{}')",
                                    market->stocks()[0].code(), market->stocks()[1].code())),
                  market->stocks()[0].getKData(KQueryByIndex(0)).size() +
                      market->stocks()[1].getKData(KQueryByIndex(0)).size());
    }
}

// The K-line table of a derived type holds the closed periods; the open one
// comes from the base bars. A WEEK factor has the open week's value, made
// anew from the bars of each update, and the open week keeps its row for
// the stocks that no factor values too.
TEST_F(FactorStoreTest, TheOpenPeriodOfADerivedTypeIsValuedAnewAndKeepsItsRow) {
    const StockList all = StockManager::instance().getStockList();
    storeKData(all, KQuery::WEEK);
    // As the importer stores them: without each stock's newest week.
    ClickHouseConnect kdata(test::serverParam());
    std::map<std::string, uint64_t> openWeek;
    for (const Stock& s : all) {
        const KRecordList weeks =
            s.getKRecordList(KQueryByIndex(-1, Null<int64_t>(), KQuery::WEEK));
        ASSERT_EQ(weeks.size(), 1u);
        openWeek[s.market_code()] = chSeconds(weeks[0].datetime);
        kdata.exec(
            fmt::format("ALTER TABLE qvx_data.week_k DELETE WHERE market='{}' AND "
                        "code='{}' AND toUInt64(date)>={}",
                        s.market(), s.code(), openWeek[s.market_code()]));
    }
    qvx::waitForMutations(kdata, "qvx_data", {"week_k"});

    Factor f = maFactor("WMA", 2, KQuery::WEEK);  // the first two stocks
    f.needSaveValue(true);
    FactorManager::saveFactor(f, false);
    const StockList& stocks = market->stocks();
    const StockList valued = {stocks[0], stocks[1]};
    auto rowsOfOpenWeek = [&](const Stock& s) {
        return count(
            fmt::format("SELECT count() FROM factor_week WHERE market='{}' AND code='{}' "
                        "AND toUInt64(date)={}",
                        s.market(), s.code(), openWeek[s.market_code()]));
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            // The open week's bar changes, as it does with each day's bar.
            for (const Stock& s : valued) {
                Stock stock = s;
                KRecordList weeks =
                    stock.getKRecordList(KQueryByIndex(0, Null<int64_t>(), KQuery::WEEK));
                weeks.back().closePrice += 1.25;
                stock.setKRecordList(KQuery::WEEK, weeks);
            }
        }
        LogCapture log;
        driver->updateAllFactorsValues(KQuery::WEEK);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        const ValueMap got = wideColumn("factor_week", "WMA");
        EXPECT_TRUE(
            sameValues(got, overlay(got, computedValues(f.formula(), valued, saveQuery(f)))));
        for (const Stock& s : all) EXPECT_EQ(rowsOfOpenWeek(s), 1u) << s.market_code();
        EXPECT_EQ(count("SELECT count() FROM factor_week"),
                  count("SELECT count() FROM (SELECT DISTINCT market, code, date FROM "
                        "factor_week)"));
    }

    // A factor saved now finds the open week's rows of every stock.
    Factor later("WCLOSE", CLOSE(), KQuery::WEEK, "", "", true, Datetime(2024, 1, 3),
                 Block("", "", all));
    driver->saveFactor(later);
    const ValueMap close = wideColumn("factor_week", "WCLOSE");
    for (const Stock& s : all) {
        const auto it =
            close.find(s.market_code() + " " + std::to_string(openWeek[s.market_code()]));
        ASSERT_NE(it, close.end()) << s.market_code();
        EXPECT_TRUE(it->second.has_value()) << s.market_code();
    }
}
