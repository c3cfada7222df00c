// Bulk loading of whole K-data tables, the stop flag, and what the readers
// make of a select that breaks half way (through a relay that cuts the
// link) or of a server that is gone.
#include "kdata_fixture.h"

#include "quanvex/Log.h"

#include <algorithm>
#include <functional>

using namespace kdata_test;
using qvx::Datetime;
using qvx::KQuery;
using qvx::KRecordList;

namespace {

// Five stocks of one-minute rows, 200,000 each: a million rows, sent in
// blocks of at most 65,536.
constexpr int kStocks = 5;
constexpr uint32_t kRowsPerStock = 200000;
constexpr uint32_t kFirstDate = 1500000000;

std::string codeOf(int k) { return fmt::format("60000{}", k); }

// The row n of stock k, as the fill statement below computes it.
qvx::KRecord bigRow(int k, uint32_t n) {
    const uint32_t open = 1000 + n % 997;
    return expectedKRecord({kFirstDate + n * 60, open, open + 7, open - 3, open + 1,
                            uint64_t(n) * 13 + k, uint64_t(n) * 5 + k});
}

class KDataBulk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testServer()) return;
        db = std::make_unique<TestDatabase>("bulk");
        db->createKDataTables();
        for (int k = 0; k < kStocks; ++k) {
            db->exec(fmt::format(
                "INSERT INTO {}.min_k SELECT 'SH', '{}', toDateTime({} + number * 60), "
                "toUInt32(1000 + number % 997) AS o, o + 7, o - 3, o + 1, number * 13 + {}, "
                "number * 5 + {} FROM numbers({})",
                db->name(), codeOf(k), kFirstDate, k, k, kRowsPerStock));
        }
        db->insertTimeLine("AB", "123", {{3600, 100, 1}, {90000, 500, 300}, {90060, 600, 7}});
        db->insertTimeLine("CD", "45", {{100000, 700, 9}});
        db->insertTrans("AB", "123", {{90000, 500, 300, 1}, {90060, 600, 7, 0}});
        db->insertKLines("day_k", "AB", "123",
                         {{86400 * 3, 500, 600, 400, 550, 500, 500},
                          {86400 * 4, 500, 600, 400, 550, 500, 500},
                          {86400 * 5, 500, 600, 400, 550, 500, 500}});
        db->insertKLines("day_k", "CD", "45",
                         {{86400 * 4, 1, 2, 3, 4, 5, 6}, {86400 * 6, 1, 2, 3, 4, 5, 6}});
    }
    static void TearDownTestSuite() { db.reset(); }
    void SetUp() override { QVX_REQUIRE_CLICKHOUSE(); }

    static qvx::KDataDriverPtr driverVia(uint16_t port) {
        return newDriver(db->name(), testServer()->host, port);
    }
    // A driver through the relay that gives a server gone for good up after
    // a second of connects.
    static qvx::KDataDriverPtr driverViaGivingUp(uint16_t port) {
        auto driver = newDriver(db->name(), testServer()->host, port, false);
        qvx::Parameter p = driver->getParameter();
        p.set<std::string>("connect_timeout", "1");
        driver->setParameter(p);
        driver->_init();
        return driver;
    }

    static std::unique_ptr<TestDatabase> db;
};

std::unique_ptr<TestDatabase> KDataBulk::db;

Datetime atSeconds(uint64_t s) { return Datetime::fromTimestampUTC(s * 1000000); }

// Whether the map holds every row of the big table exactly once.
void expectWholeBigTable(const std::unordered_map<std::string, KRecordList>& all) {
    ASSERT_EQ(all.size(), size_t(kStocks));
    for (int k = 0; k < kStocks; ++k) {
        auto it = all.find("SH" + codeOf(k));
        ASSERT_NE(it, all.end()) << k;
        const KRecordList& got = it->second;
        ASSERT_EQ(got.size(), kRowsPerStock) << k;
        // Each stock's list has its own room and no spare.
        EXPECT_EQ(got.capacity(), got.size()) << k;
        for (uint32_t n = 0; n < kRowsPerStock; ++n) {
            if (got[n] != bigRow(k, n)) {
                FAIL() << "stock " << k << " row " << n << ": " << got[n];
            }
        }
    }
}

}  // namespace

TEST_F(KDataBulk, LoadsAWholeTableGroupedByStock) {
    auto driver = newDriver(db->name());
    std::atomic<bool> stop{false};
    expectWholeBigTable(driver->loadAllKRecordList(KQuery::MIN, Datetime(1960, 1, 1), stop));
}

TEST_F(KDataBulk, LoadsFromTheStartOn) {
    auto driver = newDriver(db->name());
    std::atomic<bool> stop{false};
    auto all = driver->loadAllKRecordList(KQuery::DAY, atSeconds(86400 * 4), stop);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["AB123"],
              (KRecordList{qvx::KRecord(atSeconds(86400 * 4), 0.5, 0.6, 0.4, 0.55, 0.05, 0.5),
                           qvx::KRecord(atSeconds(86400 * 5), 0.5, 0.6, 0.4, 0.55, 0.05, 0.5)}));
    EXPECT_EQ(all["CD45"].size(), 2u);
}

TEST_F(KDataBulk, LoadsTimeLinesAndTransactionsAsKRecords) {
    auto driver = newDriver(db->name());
    std::atomic<bool> stop{false};
    // From 1960 means from 1970-01-02: the tick at 3600 seconds stays out.
    auto tl = driver->loadAllKRecordList(KQuery::TIMELINE, Datetime(1960, 1, 1), stop);
    ASSERT_EQ(tl.size(), 2u);
    EXPECT_EQ(tl["AB123"], (KRecordList{qvx::KRecord(atSeconds(90000), 0, 0, 0, 0.5, 0, 300),
                                        qvx::KRecord(atSeconds(90060), 0, 0, 0, 0.6, 0, 7)}));
    EXPECT_EQ(tl["CD45"], (KRecordList{qvx::KRecord(atSeconds(100000), 0, 0, 0, 0.7, 0, 9)}));

    auto tr = driver->loadAllKRecordList(KQuery::TRANS, Datetime(1960, 1, 1), stop);
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr["AB123"], (KRecordList{qvx::KRecord(atSeconds(90000), 1, 0, 0, 0.5, 0, 300),
                                        qvx::KRecord(atSeconds(90060), 0, 0, 0, 0.6, 0, 7)}));
}

TEST_F(KDataBulk, ASetStopFlagOrANullStartLoadsNothing) {
    auto driver = newDriver(db->name());
    std::atomic<bool> stopped{true};
    std::atomic<bool> running{false};
    for (const auto& ktype : {KQuery::MIN, KQuery::TIMELINE, KQuery::TRANS}) {
        EXPECT_TRUE(driver->loadAllKRecordList(ktype, Datetime(2000, 1, 1), stopped).empty());
        EXPECT_TRUE(driver->loadAllKRecordList(ktype, Datetime(), running).empty());
    }
}

TEST_F(KDataBulk, AStopWhileRowsArriveKeepsTheRowsBeforeIt) {
    struct Case {
        const char* what;
        bool cut;  // the link breaks right after the stop
        size_t links;
    };
    // When the link breaks after the stop, the connection runs the select
    // again on a new link; that run skips every block, and the rows kept
    // before the stop must survive it.
    const Case cases[] = {{"link stays", false, 1}, {"link breaks after the stop", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        // About 46 MB come back; the flag goes up after 20 MB have passed.
        TcpProxy relay(*testServer());
        relay.armAfterServerBytes(20 << 20, {c.cut, false, [&stop] { stop = true; }});
        auto driver = driverVia(relay.port());
        auto part = driver->loadAllKRecordList(KQuery::MIN, Datetime(1960, 1, 1), stop);
        ASSERT_TRUE(relay.fired());
        EXPECT_EQ(relay.accepted(), c.links);

        // Rows come ordered by stock, so what was kept is a prefix of the
        // table: some stocks whole, then the start of one more.
        size_t kept = 0;
        bool cutSeen = false;
        for (int k = 0; k < kStocks; ++k) {
            auto it = part.find("SH" + codeOf(k));
            if (it == part.end()) {
                cutSeen = true;
                continue;
            }
            ASSERT_FALSE(cutSeen) << "stock " << k << " loaded after a stock that was not";
            const KRecordList& got = it->second;
            for (uint32_t n = 0; n < got.size(); ++n) {
                ASSERT_EQ(got[n], bigRow(k, n)) << k << "/" << n;
            }
            if (got.size() < kRowsPerStock) cutSeen = true;
            kept += got.size();
        }
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, size_t(kStocks) * kRowsPerStock);
    }
}

TEST_F(KDataBulk, ASelectRepeatedOnANewLinkKeepsEachRowOnce) {
    struct Case {
        const char* what;
        size_t cutAfter;
        std::function<void(qvx::KDataDriver&)> check;
    };
    const Case cases[] = {
        {"bulk load", 10 << 20,
         [](qvx::KDataDriver& d) {
             std::atomic<bool> stop{false};
             expectWholeBigTable(d.loadAllKRecordList(KQuery::MIN, Datetime(1960, 1, 1), stop));
         }},
        {"K-line date read", 3 << 20,
         [](qvx::KDataDriver& d) {
             KRecordList got = d.getKRecordList(
                 "SH", codeOf(2), qvx::KQueryByDate(Datetime(1960, 1, 1), Datetime(), KQuery::MIN));
             ASSERT_EQ(got.size(), kRowsPerStock);
             for (uint32_t n = 0; n < kRowsPerStock; ++n) ASSERT_EQ(got[n], bigRow(2, n)) << n;
         }},
        {"K-line index read from the end", 2700000,
         [](qvx::KDataDriver& d) {
             KRecordList got =
                 d.getKRecordList("SH", codeOf(3), qvx::KQueryByIndex(100000, 180000, KQuery::MIN));
             ASSERT_EQ(got.size(), 80000u);
             for (uint32_t n = 0; n < 80000; ++n) ASSERT_EQ(got[n], bigRow(3, 100000 + n)) << n;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpProxy relay(*testServer());
        relay.cutAfterServerBytes(c.cutAfter);
        auto driver = driverVia(relay.port());
        c.check(*driver);
        EXPECT_TRUE(relay.fired());
        EXPECT_EQ(relay.accepted(), 2u);
    }
}

TEST_F(KDataBulk, AServerThatIsGoneReadsAsNothing) {
    auto relay = std::make_unique<TcpProxy>(*testServer());
    auto driver = driverViaGivingUp(relay->port());
    ASSERT_EQ(driver->getCount("AB", "123", KQuery::DAY), 3u);
    relay.reset();

    qvx::LogCapture log;
    std::atomic<bool> stop{false};
    size_t s = 1, e = 1;
    EXPECT_EQ(driver->getCount("AB", "123", KQuery::DAY), 0u);
    EXPECT_TRUE(driver->getKRecordList("AB", "123", qvx::KQueryByIndex()).empty());
    EXPECT_TRUE(
        driver->getKRecordList("AB", "123", qvx::KQueryByDate(Datetime(1970, 1, 3))).empty());
    EXPECT_FALSE(
        driver->getIndexRangeByDate("AB", "123", qvx::KQueryByDate(Datetime(1970, 1, 3)), s, e));
    EXPECT_EQ(s + e, 0u);
    EXPECT_TRUE(driver->getTimeLineList("AB", "123", qvx::KQueryByIndex()).empty());
    EXPECT_TRUE(driver->loadAllKRecordList(KQuery::DAY, Datetime(1970, 1, 3), stop).empty());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed getIndexRangeByDate AB123"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed _getTimeLineListByIndex AB123"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "fetch data error! "));
}

// The read of many stocks at once gives every stock what its own read of the
// same query gives, leaves out the keys the key check refuses, and declines
// the queries it has no statement for (the caller then reads stock by stock).
TEST_F(KDataBulk, AReadOfManyStocksGivesWhatEachStockReadsAlone) {
    auto driver = newDriver(db->name());
    const std::vector<std::pair<std::string, std::string>> stocks = {
        {"AB", "123"},     {"CD", "45"},   {"EF", "99"},  {"SH", codeOf(1)},
        {"SH", codeOf(3)}, {"A-B", "123"}, {"CD", "4 5"}, {"AB", "123"}};
    const std::vector<std::string> read = {"AB123", "CD45", "EF99", "SH" + codeOf(1),
                                           "SH" + codeOf(3)};
    const std::vector<KQuery> queries = {
        qvx::KQueryByDate(atSeconds(86400 * 4), atSeconds(86400 * 6)),
        qvx::KQueryByDate(atSeconds(86400 * 4)),
        qvx::KQueryByDate(Datetime(1960, 1, 1), atSeconds(86400 * 5)),
        qvx::KQueryByDate(Datetime(1960, 1, 1)),
        qvx::KQueryByDate(atSeconds(86400 * 4) + qvx::Microseconds(1), atSeconds(86400 * 6)),
        qvx::KQueryByDate(atSeconds(kFirstDate + 600), atSeconds(kFirstDate + 6000), KQuery::MIN),
        qvx::KQueryByDate(atSeconds(kFirstDate + 60 * 199990), Datetime(2200, 1, 1), KQuery::MIN),
    };
    for (const KQuery& q : queries) {
        SCOPED_TRACE(q.str());
        std::unordered_map<std::string, KRecordList> out;
        ASSERT_TRUE(driver->getKRecordListOfStocks(stocks, q, out));
        ASSERT_EQ(out.size(), read.size());
        for (const auto& [market, code] : stocks) {
            auto it = out.find(market + code);
            if (std::find(read.begin(), read.end(), market + code) == read.end()) {
                EXPECT_EQ(it, out.end()) << market << code;
                continue;
            }
            ASSERT_NE(it, out.end()) << market << code;
            EXPECT_EQ(it->second, driver->getKRecordList(market, code, q)) << market << code;
        }
    }
    // Some stocks have rows in the windows, and AB123 all three of its days.
    std::unordered_map<std::string, KRecordList> out;
    ASSERT_TRUE(driver->getKRecordListOfStocks(stocks, queries[3], out));
    EXPECT_EQ(out["AB123"].size(), 3u);
    EXPECT_EQ(out["SH" + codeOf(1)].size(), 0u);  // one-minute rows only

    const std::vector<KQuery> declined = {
        qvx::KQueryByDate(atSeconds(86400 * 6), atSeconds(86400 * 4)),
        qvx::KQueryByDate(Datetime(1960, 1, 1), Datetime(1969, 1, 1)),
        qvx::KQueryByIndex(0, 2),
        qvx::KQueryByDate(Datetime(1960, 1, 1), Datetime(), KQuery::TIMELINE),
        qvx::KQueryByDate(Datetime(1960, 1, 1), Datetime(), KQuery::TRANS),
        qvx::KQueryByDate(Datetime(1960, 1, 1), Datetime(), "MIN3"),
    };
    for (const KQuery& q : declined) {
        SCOPED_TRACE(q.str());
        std::unordered_map<std::string, KRecordList> none;
        EXPECT_FALSE(driver->getKRecordListOfStocks(stocks, q, none));
        EXPECT_TRUE(none.empty());
    }
}

// A read that fails (the server is gone) answers false with nothing, and
// logs nothing: the stocks' own reads log their failures.
TEST_F(KDataBulk, AFailedReadOfManyStocksAnswersFalseQuietly) {
    auto relay = std::make_unique<TcpProxy>(*testServer());
    auto driver = driverViaGivingUp(relay->port());
    ASSERT_EQ(driver->getCount("AB", "123", KQuery::DAY), 3u);
    relay.reset();
    qvx::LogCapture log;
    std::unordered_map<std::string, KRecordList> out;
    EXPECT_FALSE(driver->getKRecordListOfStocks({{"AB", "123"}, {"CD", "45"}},
                                                qvx::KQueryByDate(Datetime(1960, 1, 1)), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.records().empty());
}
