// Time-line and transaction reading of the K-data driver against a real
// server: each case is checked through all four readers of a path, as the
// table's own records and as K-line records.
#include "kdata_fixture.h"

#include "quanvex/Log.h"

#include <limits>

using namespace kdata_test;
using qvx::Datetime;
using qvx::KQuery;
using qvx::KRecordList;

namespace {

// As the end of an index query this value means no upper limit. The cases also use kOpen - 1,
// which is just as large in practice but counts as an ordinary closed end.
constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();

Datetime minute(int i) { return Datetime(2021, 3, 1, 9, 30) + qvx::Minutes(i); }

// Start and end go in as raw ticks, so a Null bound reaches the driver as Null. The {null, null}
// case of ReadsDateRanges depends on that.
KQuery dateQuery(const Datetime& start, const Datetime& end,
                 const KQuery::KType& ktype = KQuery::TIMELINE) {
    return KQuery(start.ticks(), end.ticks(), ktype, KQuery::NO_RECOVER, KQuery::DATE);
}

// Ten ticks of SH600000, one a minute from 2021-03-01 09:30; the first has
// price 250 and vol 500, the directions run 0, 1, 2.
std::vector<StoredTick> tenTicks() {
    std::vector<StoredTick> rows;
    // Row i holds price 10000 + 10 * i and vol 100 * (i + 1). Row 1 is therefore 10010 and 200
    // with direction 1, which RowsBecomeRecords expects back as 10.01 and 200.
    for (int i = 0; i < 10; ++i) {
        rows.push_back({secondsOf(minute(i)), uint32_t(10000 + 10 * i), uint32_t(100 * (i + 1)),
                        uint8_t(i % 3)});
    }
    rows[0].price = 250;
    rows[0].vol = 500;
    return rows;
}

// Rec appears only in the return type, so callers must name it while Row maker and its type are
// deduced. With from equal to to, nothing in rows is touched and the list is empty, which is how
// the cases without results are written.
template <typename Rec, typename Make>
std::vector<Rec> slice(const std::vector<StoredTick>& rows, size_t from, size_t to, Make make) {
    std::vector<Rec> out;
    for (size_t i = from; i < to; ++i) out.push_back(make(rows[i]));
    return out;
}

// The database and its rows are built once and shared by the tests, which only read them; each
// test gets its own driver. Tests that need a wrong or absent table create a separate database, so
// the shared one stays as set up here.
class KDataTicks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a server db stays null. SetUp dereferences db, so its QVX_REQUIRE_CLICKHOUSE
        // check has to come first.
        if (!testServer()) return;
        db = std::make_unique<TestDatabase>("ticks");
        db->createKDataTables();
        rows = tenTicks();
        db->insertTimeLine("SH", "600000", rows);
        db->insertTrans("SH", "600000", rows);
        // Each neighbour shares one half of the key with SH600000: the time line gets another
        // code, the transactions another market. A reader that filtered on the wrong half would
        // return one row too many.
        db->insertTimeLine("SH", "600001", {rows[2]});
        db->insertTrans("SZ", "600000", {rows[3]});
        // Ticks on 1970-01-01, before the lower date bound.
        early = {{3600, 1000, 1}, {90000, 2000, 2}};
        // The two ticks lie on either side of the bound at 86400 seconds: 3600 is below it and
        // 90000 above. A reader that applies the bound loses exactly the first.
        db->insertTimeLine("SH", "EARLY", early);
        db->insertTrans("SH", "EARLY", early);
    }
    static void TearDownTestSuite() { db.reset(); }

    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        driver = newDriver(db->name());
        ASSERT_NE(driver, nullptr);
    }

    // Checks one query through the four readers against rows [from, to).
    void expectRows(const std::string& code, const KQuery& timeline, size_t from, size_t to,
                    const std::vector<StoredTick>& stored, const std::string& what) {
        // Only the K-line type changes, so both queries cover the same range. Both tables were
        // filled from the same ticks, which lets one stored vector and one [from, to) serve all
        // four checks.
        KQuery trans = timeline;
        trans.kType(KQuery::TRANS);
        EXPECT_EQ(driver->getTimeLineList("SH", code, timeline),
                  slice<qvx::TimeLineRecord>(stored, from, to, expectedTimeLine))
            << what;
        // getKRecordList chooses the table by the query's K-line type, so this call reads the time
        // line and the last one, given trans, the transactions.
        EXPECT_EQ(driver->getKRecordList("SH", code, timeline),
                  slice<qvx::KRecord>(stored, from, to, expectedTimeLineAsK))
            << what;
        EXPECT_EQ(driver->getTransList("SH", code, trans),
                  slice<qvx::TransRecord>(stored, from, to, expectedTrans))
            << what;
        EXPECT_EQ(driver->getKRecordList("SH", code, trans),
                  slice<qvx::KRecord>(stored, from, to, expectedTransAsK))
            << what;
    }

    static std::unique_ptr<TestDatabase> db;
    static std::vector<StoredTick> rows;
    static std::vector<StoredTick> early;
    qvx::KDataDriverPtr driver;
};

std::unique_ptr<TestDatabase> KDataTicks::db;
std::vector<StoredTick> KDataTicks::rows;
std::vector<StoredTick> KDataTicks::early;

}  // namespace

TEST_F(KDataTicks, RowsBecomeRecords) {
    // No K-line type is passed here, because getTimeLineList itself settles which table is read.
    // The literals below pin the scaling without the expected... helpers: price 250 becomes 0.25,
    // while vol stays 500.
    qvx::TimeLineList tl = driver->getTimeLineList("SH", "600000", qvx::KQueryByIndex(0, 2));
    ASSERT_EQ(tl.size(), 2u);
    EXPECT_EQ(tl[0].datetime, minute(0));
    EXPECT_DOUBLE_EQ(tl[0].price, 0.25);
    EXPECT_DOUBLE_EQ(tl[0].vol, 500.0);

    KRecordList asK =
        driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, 1, KQuery::TIMELINE));
    ASSERT_EQ(asK.size(), 1u);
    EXPECT_EQ(asK[0], qvx::KRecord(minute(0), 0, 0, 0, 0.25, 0, 500));

    qvx::TransList tr = driver->getTransList("SH", "600000", qvx::KQueryByIndex(1, 2));
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr[0].direct, 1);
    EXPECT_DOUBLE_EQ(tr[0].price, 10.01);
    EXPECT_DOUBLE_EQ(tr[0].vol, 200.0);

    KRecordList transK =
        driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(1, 2, KQuery::TRANS));
    ASSERT_EQ(transK.size(), 1u);
    // The direction takes the second place, which is zero for a time-line row; price and vol sit
    // where they do above.
    EXPECT_EQ(transK[0], qvx::KRecord(minute(1), 1.0, 0, 0, 10.01, 0, 200));
}

TEST_F(KDataTicks, ReadsIndexRanges) {
    struct Case {
        int64_t start, end;
        size_t from, to;
    };
    // Ranges are half-open and negative positions count from the end: with ten rows, {-5, -2}
    // becomes [5, 8). {-30, 2} would start at -20 and is cut to 0, and {8, 100} stops at 10.
    const Case cases[] = {
        {0, kOpen, 0, 10},     {-3, kOpen, 7, 10}, {5, 8, 5, 8},   {4, 8, 4, 8},
        {0, -1, 0, 9},         {-5, -2, 5, 8},     {-30, 2, 0, 2}, {8, 100, 8, 10},
        {2, kOpen - 1, 2, 10},  // huge end that is not the open end
        {7, 7, 0, 0},          {8, 3, 0, 0},       {12, 20, 0, 0}, {10, kOpen, 0, 0},
    };
    for (const auto& c : cases) {
        expectRows("600000", qvx::KQueryByIndex(c.start, c.end, KQuery::TIMELINE), c.from, c.to,
                   rows, fmt::format("[{}, {})", c.start, c.end));
    }
    // A stock without rows.
    expectRows("999999", qvx::KQueryByIndex(0, kOpen, KQuery::TIMELINE), 0, 0, rows, "no rows");
}

TEST_F(KDataTicks, ReadsDateRanges) {
    struct Case {
        Datetime start, end;
        size_t from, to;
    };
    // A Null end leaves the range open, but a Null start gives no rows at all.
    const Datetime null;
    // The start is included and the end is not, so minute 2 to minute 5 gives rows 2, 3 and 4. One
    // second past minute 2 already drops row 2.
    const Case cases[] = {
        {minute(2), minute(5), 2, 5},
        {minute(7), null, 7, 10},
        {minute(2) + qvx::Seconds(1), minute(4), 3, 4},
        {Datetime(1960, 1, 1), null, 0, 10},
        {Datetime(1960, 1, 1), minute(3), 0, 3},
        {minute(0), Datetime(2200, 1, 1), 0, 10},  // end lowered to 2106-02-06
        {Datetime(1960, 1, 1), Datetime(2200, 1, 1), 0, 10},
        {Datetime(1960, 1, 1), Datetime(1965, 1, 1), 0, 0},  // end before the epoch
        {minute(5), minute(5), 0, 0},
        {minute(6), minute(3), 0, 0},
        {null, null, 0, 0},
    };
    for (const auto& c : cases) {
        expectRows("600000", dateQuery(c.start, c.end), c.from, c.to, rows,
                   fmt::format("{} .. {}", c.start.str(), c.end.str()));
    }
}

TEST_F(KDataTicks, OnlyTheTimeLineRecordReaderReadsBeforeTheLowerBound) {
    // From 1960 the time-line reader of TimeLineRecords has no lower bound;
    // the three others start at 1970-01-02 00:00 (86400 seconds).
    const KQuery q = dateQuery(Datetime(1960, 1, 1), Datetime());
    KQuery trans = q;
    trans.kType(KQuery::TRANS);
    // Both ticks are expected here, while the three slices below begin at 1 and hold only the tick
    // at 90000.
    EXPECT_EQ(driver->getTimeLineList("SH", "EARLY", q),
              slice<qvx::TimeLineRecord>(early, 0, 2, expectedTimeLine));
    EXPECT_EQ(driver->getKRecordList("SH", "EARLY", q),
              slice<qvx::KRecord>(early, 1, 2, expectedTimeLineAsK));
    EXPECT_EQ(driver->getTransList("SH", "EARLY", trans),
              slice<qvx::TransRecord>(early, 1, 2, expectedTrans));
    EXPECT_EQ(driver->getKRecordList("SH", "EARLY", trans),
              slice<qvx::KRecord>(early, 1, 2, expectedTransAsK));
}

TEST_F(KDataTicks, AnInvalidQueryTypeIsLoggedAndGivesNothing) {
    // Read as an index range, 0 to 10 would cover all ten rows, so an empty list shows that the
    // type was rejected.
    const KQuery bad(0, 10, KQuery::TIMELINE, KQuery::NO_RECOVER, KQuery::INVALID);
    KQuery badTrans = bad;
    badTrans.kType(KQuery::TRANS);
    qvx::LogCapture log;
    EXPECT_TRUE(driver->getTimeLineList("SH", "600000", bad).empty());
    EXPECT_TRUE(driver->getTransList("SH", "600000", bad).empty());
    EXPECT_TRUE(driver->getKRecordList("SH", "600000", bad).empty());
    EXPECT_TRUE(driver->getKRecordList("SH", "600000", badTrans).empty());
    // One error for each of the four reads. The text stops at the bracket, so the way the query
    // prints its fields is not pinned.
    EXPECT_EQ(log.count(spdlog::level::err, "Invalid queryType! SH600000 KQuery("), 4u);
}

TEST_F(KDataTicks, AColumnOfAnotherTypeIsLoggedAndGivesNothing) {
    TestDatabase bad("ticks_bad");
    // Only price departs from the 32-bit values the ticks are built with; the assertion text
    // checked at the end names that column.
    bad.exec(
        fmt::format("CREATE TABLE {}.timeline (market String, code String, date DateTime, "
                    "price UInt64, vol UInt32) ENGINE = MergeTree() ORDER BY (market, code, "
                    "date)",
                    bad.name()));
    // 1614591000 is 2021-03-01 09:30 UTC, the stamp of minute(0), and the rows run to 09:34. Both
    // reads thus have rows to find, and the empty lists come from the column check.
    bad.exec(
        fmt::format("INSERT INTO {}.timeline SELECT 'SH', '600000', toDateTime(1614591000 + "
                    "number * 60), 1000, 5 FROM numbers(5)",
                    bad.name()));
    auto d = newDriver(bad.name());
    qvx::LogCapture log;
    EXPECT_TRUE(d->getTimeLineList("SH", "600000", qvx::KQueryByIndex()).empty());
    EXPECT_TRUE(d->getTimeLineList("SH", "600000", dateQuery(minute(0), Datetime())).empty());
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "Failed _getTimeLineListByIndex SH600000 KQuery("));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed _getTimeLineListByDate SH600000"));
    EXPECT_EQ(log.count(spdlog::level::err, "QVX_ASSERT(price)"), 2u);
}

TEST_F(KDataTicks, AMissingTableIsLoggedAndGivesNothing) {
    // createKDataTables is not called, so the database exists without a transaction table.
    TestDatabase empty("ticks_none");
    auto d = newDriver(empty.name());
    qvx::LogCapture log;
    EXPECT_TRUE(d->getTransList("SH", "600000", qvx::KQueryByIndex()).empty());
    EXPECT_TRUE(
        d->getKRecordList("SH", "600000", dateQuery(minute(0), Datetime(), KQuery::TRANS)).empty());
    // The two reads differ in both range kind and record kind, and each failure is logged under
    // the name of its own reader.
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed _getTransListByIndex SH600000"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed _getTransListByDateAsKRecord SH600000"));
}
