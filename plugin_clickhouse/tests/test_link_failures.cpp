// The ledgerlink drivers on a failing link, against the real server through
// the relay: reads whose every run is cut mid-result (an error record, no row
// twice), a server that stays silent (the drivers' time-out settings end the
// call, with an error record), a block save whose insert answers are lost
// (one copy of each row, a warning), and keys and K-line types from callers
// that would forge or flood log records.
#include "baseinfo_fixture.h"
#include "kdata_fixture.h"

#include "quanvex/Block.h"
#include "quanvex/KQuery.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace qvx;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qvx::test::TcpProxy;
using qvx::test::testServer;

namespace {

// 70,000 rows come from the server as a block of 65,536 and one of 4,464.
constexpr uint32_t kRows = 70000;

template <typename Rec>
bool datesRise(const std::vector<Rec>& records) {
    for (size_t i = 1; i < records.size(); ++i) {
        if (!(records[i - 1].datetime < records[i].datetime)) return false;
    }
    return true;
}

// The next read and its rerun are both cut `at` server bytes in.
void cutEveryRun(TcpProxy& proxy, uint64_t at) {
    proxy.armAfterServerBytes(
        at, TcpProxy::Action{true, false, [&proxy, at] { proxy.cutAfterServerBytes(at); }});
}

// One minute-line and one time-line stock of 70,000 rows each, read through
// a relay by a K-data driver with 2 s time-outs.
class KDataOnABrokenLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testServer()) return;
        db = std::make_unique<kdata_test::TestDatabase>("link");
        db->createKDataTables();
        std::vector<kdata_test::StoredKLine> lines;
        std::vector<kdata_test::StoredTick> ticks;
        const uint32_t start = kdata_test::secondsOf(Datetime(2021, 1, 4));
        for (uint32_t i = 0; i < kRows; ++i) {
            lines.push_back({start + 60 * i, 1000 + i % 7, 1010, 990, 1001, 10000ull + i, 100});
            ticks.push_back({start + 60 * i, 2000 + i % 11, 5 + i % 3});
        }
        db->insertKLines("min_k", "SH", "600000", lines);
        db->insertTimeLine("SH", "600000", ticks);
    }
    static void TearDownTestSuite() { db.reset(); }

    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        proxy = std::make_unique<TcpProxy>(*testServer());
        driver = kdata_test::newDriver(db->name(), testServer()->host, proxy->port(), false);
        Parameter p = driver->getParameter();
        p.set<std::string>("recv_timeout", "2");
        p.set<std::string>("send_timeout", "2");
        driver->setParameter(p);
        ASSERT_TRUE(driver->_init());
    }

    // The bytes of the server's whole answer to a read.
    template <typename Read>
    uint64_t replyBytes(Read read) {
        const uint64_t before = proxy->serverBytes();
        read();
        return proxy->serverBytes() - before;
    }

    static std::unique_ptr<kdata_test::TestDatabase> db;
    std::unique_ptr<TcpProxy> proxy;
    KDataDriverPtr driver;
};

std::unique_ptr<kdata_test::TestDatabase> KDataOnABrokenLink::db;

TEST_F(KDataOnABrokenLink, ReadsCutInEveryRunLogTheFailureAndKeepEachRowOnce) {
    const KQuery byDate = KQueryByDate(Datetime(2021, 1, 1), Datetime(2022, 1, 1), KQuery::MIN);
    const KQuery byIndex(0, Null<int64_t>(), KQuery::TIMELINE);
    const std::atomic<bool> stop{false};
    struct Case {
        const char* label;
        std::function<size_t()> read;  // rows read; checks their order
        const char* record;
    };
    const Case cases[] = {
        {"K-line records by date",
         [&] {
             const KRecordList r = driver->getKRecordList("SH", "600000", byDate);
             EXPECT_TRUE(datesRise(r));
             return r.size();
         },
         "Failed _getKRecordList SH600000 MIN [2021-01-01"},
        {"time-line records by index",
         [&] {
             const TimeLineList r = driver->getTimeLineList("SH", "600000", byIndex);
             EXPECT_TRUE(datesRise(r));
             return r.size();
         },
         "Failed _getTimeLineListByIndex SH600000 KQuery(0, "},
        {"bulk load",
         [&] {
             const auto all = driver->loadAllKRecordList(KQuery::MIN, Datetime(2021, 1, 1), stop);
             const auto it = all.find("SH600000");
             if (it == all.end()) return size_t{0};
             EXPECT_TRUE(datesRise(it->second));
             return it->second.size();
         },
         "fetch data error! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.read(), kRows) << "the whole result on a sound link";
        // Cut in the second data block of the reply, so that every run has
        // handed over its first 65,536 rows.
        const uint64_t whole = replyBytes(c.read);
        cutEveryRun(*proxy, whole - whole / 40);
        LogCapture log;
        const size_t got = c.read();
        EXPECT_EQ(got, 65536u) << "the rows of the last run, each once";
        EXPECT_EQ(log.count(spdlog::level::err), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::err, c.record));
    }
}

TEST_F(KDataOnABrokenLink, SilentServerEndsTheReadAfterTheTimeOutSet) {
    EXPECT_EQ(driver->getParameter().get<std::string>("recv_timeout"), "2");
    proxy->setSilent(true);
    const KQuery byDate = KQueryByDate(Datetime(2021, 1, 1), Datetime(2021, 1, 2), KQuery::MIN);
    LogCapture log;
    const auto begin = Clock::now();
    EXPECT_TRUE(driver->getKRecordList("SH", "600000", byDate).empty());
    const auto took = Clock::now() - begin;
    // The read waits 2 s for its reply and gives up, naming the statement;
    // it is not sent again.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed _getKRecordList SH600000 MIN"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "reply time-out"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "neither data nor progress for 2 s"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "min_k where market='SH'"));
}

TEST_F(KDataOnABrokenLink, ServerThatOnlySendsEmptyProgressEndsTheReadWithinTwoTimeOuts) {
    const KQuery byDate = KQueryByDate(Datetime(2021, 1, 4), Datetime(2021, 1, 5), KQuery::MIN);
    EXPECT_FALSE(driver->getKRecordList("SH", "600000", byDate).empty());
    proxy->floodReplyTo("min_k", TcpProxy::Reply::Whole);
    LogCapture log;
    const auto begin = Clock::now();
    EXPECT_TRUE(driver->getKRecordList("SH", "600000", byDate).empty());
    EXPECT_LT(Clock::now() - begin, 4s);
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed _getKRecordList SH600000 MIN"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "neither data nor progress for 2 s"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "min_k where market='SH'"));
    // The link was dropped; the next read reconnects.
    EXPECT_FALSE(driver->getKRecordList("SH", "600000", byDate).empty());
}

// The question of the settings that a connection asks at connect is part of
// the connect: its answer cut is asked again on a new link, so _init
// succeeds, the driver reads every row once and nothing is logged; when
// every link is cut there, _init throws naming the server and the question.
TEST_F(KDataOnABrokenLink, AnAnswerCutAtConnectIsAskedAgainAndTheReadIsExact) {
    const KQuery byDate = KQueryByDate(Datetime(2021, 1, 1), Datetime(2022, 1, 1), KQuery::MIN);
    const char* const question = "FROM system.settings";
    for (const uint64_t at : {0u, 45u, 120u}) {
        SCOPED_TRACE(at);
        TcpProxy relay(*testServer());
        relay.cutReplyTo(question, at);
        KDataDriverPtr fresh =
            kdata_test::newDriver(db->name(), testServer()->host, relay.port(), false);
        LogCapture log;
        ASSERT_NO_THROW(EXPECT_TRUE(fresh->_init()));
        EXPECT_TRUE(relay.replyDropped());
        EXPECT_EQ(relay.accepted(), 2u);
        const KRecordList r = fresh->getKRecordList("SH", "600000", byDate);
        EXPECT_EQ(r.size(), kRows);
        EXPECT_TRUE(datesRise(r));
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_EQ(log.count(spdlog::level::warn), 0u);
    }
    TcpProxy relay(*testServer());
    relay.cutReplyTo(question, 45, 2);
    KDataDriverPtr fresh =
        kdata_test::newDriver(db->name(), testServer()->host, relay.port(), false);
    try {
        fresh->_init();
        ADD_FAILURE() << "_init must fail when every link is cut in its question";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(fmt::format("{}:{}", testServer()->host, relay.port())),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("SELECT name, value FROM system.settings"), std::string::npos) << what;
    }
}

TEST(DriverTimeouts, DefaultsAndBadValues) {
    QVX_REQUIRE_CLICKHOUSE();
    auto* plugin = kdata_test::ledgerlink();
    ASSERT_NE(plugin, nullptr);
    {
        // Unset, the settings are 300 s, written back as text like the port.
        auto driver = kdata_test::newDriver("default");
        EXPECT_EQ(driver->getParameter().get<std::string>("recv_timeout"), "300");
        EXPECT_EQ(driver->getParameter().get<std::string>("send_timeout"), "300");
    }
    struct Bad {
        std::function<void(Parameter&)> set;
        const char* what;
    };
    const Bad bad[] = {
        {[](Parameter& p) { p.set<std::string>("recv_timeout", "2s"); }, "bad lexical cast"},
        {[](Parameter& p) { p.set<int>("send_timeout", -1); }, "send_timeout is a number of"},
    };
    for (const Bad& b : bad) {
        auto driver = kdata_test::newDriver("default", false);
        Parameter p = driver->getParameter();
        b.set(p);
        driver->setParameter(p);
        try {
            driver->_init();
            ADD_FAILURE() << "a bad time-out must fail _init";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos) << e.what();
        }
    }
}

// Base information and blocks through a relay, with 1 s time-outs (an int
// setting this time).
class BaseOnABrokenLink : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        StockManager& sm = StockManager::instance();
        sm.reset();
        for (const char* code : {"600000", "600030", "688001"}) {
            sm.addStock(Stock("SH", code, std::string("sh ") + code));
        }
        sm.addStock(Stock("SH", "000001", "index"));
        db = std::make_unique<baseinfo_test::TestDatabase>(
            std::string("link_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        db->createBaseTables();
        proxy = std::make_unique<TcpProxy>(*testServer());
        params = baseinfo_test::driverParams(db->name(), proxy->port());
        params.set<int>("recv_timeout", 1);
        params.set<int>("send_timeout", 1);
    }
    void TearDown() override { StockManager::instance().reset(); }

    std::unique_ptr<baseinfo_test::TestDatabase> db;
    std::unique_ptr<TcpProxy> proxy;
    Parameter params;
};

TEST_F(BaseOnABrokenLink, SilentServerEndsQueriesAndLoadsAfterTheTimeOut) {
    auto baseInfo = baseinfo_test::baseInfoDriver(params);
    auto blocks = baseinfo_test::blockDriver(params);
    EXPECT_TRUE(baseInfo->getAllHolidays().empty());  // a pooled link, now idle
    proxy->setSilent(true);

    LogCapture log;
    auto begin = Clock::now();
    EXPECT_TRUE(baseInfo->getAllHolidays().empty());
    EXPECT_LT(Clock::now() - begin, 3s);
    // Ended once, naming the statement.
    EXPECT_TRUE(log.contains(spdlog::level::err, "reply time-out"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "neither data nor progress for 1 s"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "holiday"));

    begin = Clock::now();
    EXPECT_THROW(blocks->load(), std::system_error);
    EXPECT_LT(Clock::now() - begin, 3s);
}

TEST_F(BaseOnABrokenLink, ServerThatOnlySendsEmptyProgressEndsTheLoadWithinTwoTimeOuts) {
    auto baseInfo = baseinfo_test::baseInfoDriver(params);
    proxy->floodReplyTo("from stock a", TcpProxy::Reply::Whole);
    LogCapture log;
    const auto begin = Clock::now();
    EXPECT_TRUE(baseInfo->getAllStockInfo().empty());
    EXPECT_LT(Clock::now() - begin, 2s);
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_TRUE(log.contains(spdlog::level::err, "neither data nor progress for 1 s"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "ALL INNER JOIN stocktypeinfo"));
    EXPECT_TRUE(baseInfo->getAllHolidays().empty());
    EXPECT_EQ(log.count(spdlog::level::err), 1u) << "the link was dropped and made again";
}

TEST_F(BaseOnABrokenLink, BlockSaveWhoseInsertAnswersAreLostKeepsOneCopy) {
    auto blocks = baseinfo_test::blockDriver(params);
    Block block("theme", "it's\\chips", "SH000001");
    for (const char* code : {"SH600000", "SH600030", "SH688001"}) block.add(code);
    const auto stored = [&](const char* table, const char* column) {
        return db->texts(
            fmt::format("SELECT {} FROM {}.{} ORDER BY {}", column, db->name(), table, column));
    };
    using Reply = TcpProxy::Reply;
    for (const char* table : {"`blockindex`", "`block`"}) {
        SCOPED_TRACE(table);
        // Cut as the answer comes, and (the index row) left silent until the
        // time-out.
        proxy->dropReplyTo(std::string("INSERT INTO ") + table, Reply::AfterInsertData,
                           std::string(table) == "`block`");
        LogCapture log;
        blocks->saveBlock(block);
        EXPECT_TRUE(proxy->replyDropped());
        // Beside the notes of the wait for the insert to end, which a busy
        // machine makes longer.
        EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "outcome unknown"));
        EXPECT_TRUE(log.contains(spdlog::level::warn, "rows of block theme it's\\\\chips"));
        EXPECT_EQ(stored("block", "market_code"),
                  (std::vector<std::string>{"SH600000", "SH600030", "SH688001"}));
        EXPECT_EQ(stored("blockindex", "index_code"), std::vector<std::string>{"SH000001"});
    }
}

// The block driver's one connection, its question at connect cut: _init
// connects again and load reads the blocks, with nothing logged.
TEST_F(BaseOnABrokenLink, ABlockDriverWhoseQuestionAtConnectIsCutLoadsItsBlocks) {
    db->insert("block", {{std::string("industry"), std::string("banks"), std::string("SH600000")},
                         {std::string("industry"), std::string("banks"), std::string("SH600030")}});
    proxy->cutReplyTo("FROM system.settings", 45);
    LogCapture log;
    BlockInfoDriverPtr blocks;
    ASSERT_NO_THROW(blocks = baseinfo_test::blockDriver(params));
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_EQ(proxy->accepted(), 2u);
    blocks->load();
    std::vector<std::string> codes;
    for (const Stock& s : blocks->getBlock("industry", "banks").getStockList()) {
        codes.push_back(s.market_code());
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"SH600000", "SH600030"}));
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

// Every record of the capture is one line of bounded length.
void expectTidyRecords(const LogCapture& log) {
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message.substr(0, 300);
        EXPECT_LT(r.message.size(), 700u) << r.message.substr(0, 300);
    }
}

TEST(HostileTexts, KeysAndTypesGiveOneLineOfBoundedLength) {
    QVX_REQUIRE_CLICKHOUSE();
    auto driver = kdata_test::newDriver("default");
    const std::string forged = "SH\n2024-01-01 00:00:00.000 [E] forged record";
    const std::string huge(100000, 'K');
    LogCapture log;
    for (const std::string& text : {forged, huge}) {
        // A bad key throws before any work; its message is one bounded line.
        try {
            driver->getKRecordList(text, "600000", KQuery(0, 10));
            ADD_FAILURE() << "a bad market must throw";
        } catch (const qvx::exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find('\n'), std::string::npos);
            EXPECT_LT(what.size(), 700u);
        }
        // K-line types are the caller's text as well.
        EXPECT_EQ(driver->getCount("SH", "600000", text), 0u);
        const KQuery badType(0, 10, text, KQuery::NO_RECOVER, KQuery::INVALID);
        EXPECT_TRUE(driver->getTimeLineList("SH", "600000", badType).empty());
        EXPECT_TRUE(driver->getKRecordList("SH", "600000", KQuery(0, 10, text)).empty());
    }
    EXPECT_GE(log.count(spdlog::level::err), 6u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "'SH\\n2024-01-01 00:00:00.000 [E] forged"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "...(100000 bytes)"));
    expectTidyRecords(log);
}

}  // namespace
