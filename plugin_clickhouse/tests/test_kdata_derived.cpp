// Reads of the derived K-line types (WEEK .. YEAR from DAY, MIN15 .. HOUR2
// from MIN5): their tables hold the closed periods, and every read gives the
// stored rows followed by the periods that the base rows after them give, the
// newest, still open, one among them. Rows are written here by hand, as the
// importer stores them and as earlier versions left them.
#include "kdata_fixture.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/Log.h"
#include "quanvex/Null.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <map>

using namespace kdata_test;
using qvx::ChKLineRow;
using qvx::Datetime;
using qvx::KQuery;
using qvx::KRecordList;

namespace {

// An index query that ends here runs to the last row whatever the table holds, so it takes in the
// open period too.
constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();

// Initialises by position, so the order here must follow the fields of StoredKLine, with the
// amount before the volume. Expected rows and inserted rows both go through it, so a swap here
// would change both alike.
StoredKLine stored(const ChKLineRow& r) {
    return {r.date, r.open, r.high, r.low, r.close, r.amount, r.volume};
}

// Makes one row per date with values that depend only on its place and the seed, so a wrong or
// shifted row shows in the comparison. Row 2 of seed 1 has p = 10000 + (74 + 11) % 900 = 10085,
// then 10225, 9995 and 10115 as its other prices. The amount 3000001 grows with each row and ends
// in the seed, which tells day rows from minute rows.
std::vector<ChKLineRow> seeded(const std::vector<Datetime>& dates, int seed) {
    std::vector<ChKLineRow> rows;
    for (size_t i = 0; i < dates.size(); ++i) {
        const uint32_t p = 10000 + uint32_t((i * 37 + seed * 11) % 900);
        rows.push_back({secondsOf(dates[i]), p, p + 120 + uint32_t(i % 7) * 10, p - 90, p + 30,
                        1000000ull * (i + 1) + seed, 10000ull * (i % 13 + 1)});
    }
    return rows;
}

// Both ends are included and only Sundays (0) and Saturdays (6) are left out; holidays are not
// considered. From 2024-01-02 to 2024-04-10 this gives 72 days.
std::vector<Datetime> weekdays(const Datetime& from, const Datetime& to) {
    std::vector<Datetime> out;
    for (Datetime d = from; d <= to; d = d + qvx::Days(1)) {
        if (d.dayOfWeek() != 0 && d.dayOfWeek() != 6) out.push_back(d);
    }
    return out;
}

// The stamps are the ends of the bars: 9:35 to 11:30 and 13:05 to 15:00, 24 in each session and 48
// a day. The offsets count from 9:00 and 13:00, so m = 150 is 11:30.
std::vector<Datetime> fiveMinutes(const Datetime& day) {
    std::vector<Datetime> out;
    for (int m = 35; m <= 150; m += 5) out.push_back(day + qvx::Hours(9) + qvx::Minutes(m));
    for (int m = 5; m <= 120; m += 5) out.push_back(day + qvx::Hours(13) + qvx::Minutes(m));
    return out;
}

// The periods of the host's grouping of the base rows.
std::vector<ChKLineRow> periods(const KQuery::KType& ktype, const std::vector<ChKLineRow>& base) {
    // Expected values come from the host's own grouping, so these tests check that the driver
    // agrees with it, not the grouping rule itself. The last row returned is the period the
    // fixture treats as open.
    return qvx::groupIntoPeriods(ktype, base, false, Datetime()).rows;
}

// Takes the half-open range [from, to) of the rows. An end past the last row stops at the last
// row, and from equal to to gives an empty list, which the tables of cases use for queries that
// find nothing.
KRecordList records(const std::vector<ChKLineRow>& rows, size_t from = 0,
                    size_t to = std::numeric_limits<size_t>::max()) {
    KRecordList out;
    for (size_t i = from; i < rows.size() && i < to; ++i)
        out.push_back(expectedKRecord(stored(rows[i])));
    return out;
}

// The setup fills a table for each of these and most tests loop over them, so a type added here
// also needs a base in fromDay and a table that tableOf can name.
const KQuery::KType kDerived[] = {KQuery::WEEK,  KQuery::MONTH, KQuery::QUARTER, KQuery::YEAR,
                                  KQuery::MIN15, KQuery::MIN30, KQuery::MIN60,   KQuery::HOUR2};

// Chooses the base rows: true means the day rows, and every other type falls to the 5-minute rows.
bool fromDay(const KQuery::KType& t) {
    return t == KQuery::WEEK || t == KQuery::MONTH || t == KQuery::QUARTER ||
           t == KQuery::HALFYEAR || t == KQuery::YEAR;
}

// Builds the table name from the type's name in lower case, as in week_k or hour2_k. The cast to
// unsigned char matters because tolower is undefined for negative char values.
std::string tableOf(const KQuery::KType& t) {
    std::string s = KQuery::getKTypeName(t) + "_k";
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// SH600000: day rows 2024-01-02 .. 2024-04-10 and 5-minute rows of three
// days, its derived tables holding the closed periods (as the importer
// stores them). SH600001: the same base rows and no derived row at all.
// SH600002: rows of the old rule, every period holding its first base bar,
// the newest period's too. SH600003: the same base rows, its derived tables
// holding only the first two closed periods (derived long ago, never since),
// so that many more base rows follow its newest stored row than any period
// holds.
class KDataDerived : public ::testing::Test {
protected:
    // Runs once for the suite, and the tests only read what it writes. Without a server it returns
    // early and leaves db null, which SetUp has to catch before any use.
    static void SetUpTestSuite() {
        if (!testServer()) return;
        db = std::make_unique<TestDatabase>("derived");
        db->createKDataTables();
        // The 72 days span 15 weeks, 4 months, 2 quarters and 1 year. The newest period is never
        // stored as closed, so YEAR has no closed row at all and QUARTER has just one.
        days = seeded(weekdays(Datetime(2024, 1, 2), Datetime(2024, 4, 10)), 1);
        std::vector<Datetime> stamps;
        for (int d = 2; d <= 4; ++d) {
            for (const Datetime& t : fiveMinutes(Datetime(2024, 1, d))) stamps.push_back(t);
        }
        // A seed other than that of the day rows, so a period built from the wrong base cannot
        // match.
        minutes = seeded(stamps, 2);
        for (const char* code : {"600000", "600001", "600002", "600003"}) {
            std::vector<StoredKLine> d, m;
            for (const auto& r : days) d.push_back(stored(r));
            for (const auto& r : minutes) m.push_back(stored(r));
            db->insertKLines("day_k", "SH", code, d);
            db->insertKLines("min5_k", "SH", code, m);
        }
        for (const KQuery::KType& t : kDerived) {
            const auto& base = fromDay(t) ? days : minutes;
            std::vector<StoredKLine> closed, old;
            const auto all = periods(t, base);
            // Leaves out the newest period, which readers must build from the base rows. Writing i
            // + 1 < size rather than i < size - 1 keeps an empty list from wrapping around.
            for (size_t i = 0; i + 1 < all.size(); ++i) closed.push_back(stored(all[i]));
            for (const ChKLineRow& r : base) {
                // The end of the period this base row falls in, which is the date its derived row
                // carries. The seconds are widened before the multiplication because the
                // microseconds do not fit in 32 bits.
                const uint32_t end = secondsOf(
                    qvx::get_new_date(
                        t, qvx::Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000).number())
                        .second);
                // Base rows come in time order, so rows of one period are neighbours and comparing
                // with the last kept row is enough. Of the week from January 8 to 12 only Monday's
                // values are kept, under the date of the week's end.
                if (!old.empty() && old.back().date == end) continue;
                StoredKLine first = stored(r);
                first.date = end;
                old.push_back(first);
            }
            db->insertKLines(tableOf(t), "SH", "600000", closed);
            // QUARTER has one closed period and YEAR none, so the count is capped at what there
            // is.
            db->insertKLines(
                tableOf(t), "SH", "600003",
                std::vector<StoredKLine>(closed.begin(),
                                         closed.begin() + std::min<size_t>(2, closed.size())));
            db->insertKLines(tableOf(t), "SH", "600002", old);
            // Kept because these rows cannot be had from periods(): they hold the values of one
            // bar, not of the whole period.
            oldRows[t] = old;
        }
    }
    static void TearDownTestSuite() { db.reset(); }

    // The server check must come first, since db is null without a server. Each test gets a driver
    // of its own on the shared tables.
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        driver = newDriver(db->name());
        ASSERT_NE(driver, nullptr);
    }

    // The expected rows for 600000, 600001 and 600003 alike: they share their base rows and differ
    // only in how many periods are stored.
    static std::vector<ChKLineRow> whole(const KQuery::KType& t) {
        return periods(t, fromDay(t) ? days : minutes);
    }

    // The static members are shared by all tests of a suite, and by the derived fixture, whose
    // setup runs this one again and fills them anew.
    static std::unique_ptr<TestDatabase> db;
    static std::vector<ChKLineRow> days, minutes;
    static std::map<KQuery::KType, std::vector<StoredKLine>> oldRows;
    qvx::KDataDriverPtr driver;
};

std::unique_ptr<TestDatabase> KDataDerived::db;
std::vector<ChKLineRow> KDataDerived::days;
std::vector<ChKLineRow> KDataDerived::minutes;
std::map<KQuery::KType, std::vector<StoredKLine>> KDataDerived::oldRows;

// Whole reads, counts and the newest period: the stored rows and the open
// period, or every period from the base rows when none is stored.
TEST_F(KDataDerived, WholeReadsGiveTheStoredRowsAndTheOpenPeriod) {
    for (const KQuery::KType& t : kDerived) {
        SCOPED_TRACE(t);
        const KRecordList expected = records(whole(t));
        // An empty expectation would be met by a driver that reads nothing.
        ASSERT_FALSE(expected.empty());
        // For WEEK the three stocks have 14, 0 and 2 stored rows, so 1, 15 and 13 periods must
        // come from the base rows, and the results must still be the same.
        for (const char* code : {"600000", "600001", "600003"}) {
            SCOPED_TRACE(code);
            EXPECT_EQ(driver->getCount("SH", code, t), expected.size());
            EXPECT_EQ(driver->getKRecordList("SH", code, qvx::KQueryByIndex(0, kOpen, t)),
                      expected);
            EXPECT_EQ(
                driver->getKRecordList(
                    "SH", code, qvx::KQueryByDate(Datetime(1990, 1, 1), qvx::Null<Datetime>(), t)),
                expected);
        }
        // Rows of the old rule are read as stored, the newest one too.
        KRecordList old;
        // The newest stored row is already dated at its period's end, so no base row follows it
        // and nothing is added or recomputed.
        for (const StoredKLine& r : oldRows[t]) old.push_back(expectedKRecord(r));
        EXPECT_EQ(driver->getKRecordList("SH", "600002", qvx::KQueryByIndex(0, kOpen, t)), old);
        EXPECT_EQ(driver->getCount("SH", "600002", t), old.size());
        // A stock with neither stored nor base rows counts zero and reads as empty.
        EXPECT_EQ(driver->getCount("SH", "999999", t), 0u);
        EXPECT_TRUE(
            driver->getKRecordList("SH", "999999", qvx::KQueryByIndex(0, kOpen, t)).empty());
    }
}

// Index ranges on both sides of the last stored row, negative ones too.
TEST_F(KDataDerived, IndexRangesSpanTheStoredRowsAndTheOpenPeriod) {
    const auto weeks = whole(KQuery::WEEK);
    const int64_t n = int64_t(weeks.size());  // 15 weeks, 14 stored
    // start and end are what the query asks; from and to are the resolved positions in weeks.
    struct Case {
        int64_t start, end;
        size_t from, to;
    };
    // Negative positions count back from the end with the open period included: with 15 weeks,
    // [-3, -1) is weeks 12 and 13, while counting only the 14 stored rows would give 11 and 12.
    // Bounds beyond either end are clamped, so -100 becomes 0 and n + 5 becomes n.
    const Case cases[] = {
        {0, 3, 0, 3},
        {2, kOpen, 2, size_t(n)},
        {n - 1, kOpen, size_t(n - 1), size_t(n)},
        {-1, kOpen, size_t(n - 1), size_t(n)},
        {-3, -1, size_t(n - 3), size_t(n - 1)},
        {n - 2, n + 5, size_t(n - 2), size_t(n)},
        {0, -1, 0, size_t(n - 1)},
        {n, kOpen, 0, 0},
        {5, 5, 0, 0},
        {-100, 2, 0, 2},
        {n - 1, n, size_t(n - 1), size_t(n)},
    };
    for (const char* code : {"600000", "600001"}) {
        for (const Case& c : cases) {
            EXPECT_EQ(driver->getKRecordList("SH", code,
                                             qvx::KQueryByIndex(c.start, c.end, KQuery::WEEK)),
                      records(weeks, c.from, c.to))
                << code << " [" << c.start << ", " << c.end << ")";
        }
    }
}

// Date windows, and the index range of a window, count the open period in.
TEST_F(KDataDerived, DateWindowsAndIndexRangesHoldTheOpenPeriod) {
    const auto weeks = whole(KQuery::WEEK);
    const size_t n = weeks.size();
    // The stamp of week i as a Datetime, so that the windows below start and end exactly on a row.
    auto at = [&](size_t i) {
        return Datetime::fromTimestampUTC(uint64_t(weeks[i].date) * 1000000);
    };
    struct Case {
        Datetime start, end;
        size_t from, to;
    };
    // The start is included and the end is not: a window ending at the open week's stamp leaves it
    // out, and one microsecond more takes it in. The years 1960 and 2200 lie outside what unsigned
    // 32-bit seconds since 1970 can hold.
    const Case cases[] = {
        {at(n - 1), qvx::Null<Datetime>(), n - 1, n},
        {at(n - 2), qvx::Null<Datetime>(), n - 2, n},
        {at(3), at(n - 1), 3, n - 1},
        {at(3), at(n - 1) + qvx::Microseconds(1), 3, n},
        {at(n - 1) + qvx::Microseconds(1), qvx::Null<Datetime>(), 0, 0},
        {Datetime(1960, 1, 1), at(2), 0, 2},
        {at(0), Datetime(2200, 1, 1), 0, n},
    };
    for (const char* code : {"600000", "600001"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(code) + " " + c.start.str() + " .. " + c.end.str());
            const KQuery q = qvx::KQueryByDate(c.start, c.end, KQuery::WEEK);
            EXPECT_EQ(driver->getKRecordList("SH", code, q), records(weeks, c.from, c.to));
            // 99 is past the 15 weeks, so a window with rows fails unless both outputs are
            // written.
            size_t s = 99, e = 99;
            ASSERT_TRUE(driver->getIndexRangeByDate("SH", code, q, s, e));
            if (c.from < c.to) {
                EXPECT_EQ(s, c.from);
                EXPECT_EQ(e, c.to);
            } else {
                // For an empty window only an empty range is required; its position is left open.
                EXPECT_EQ(s, e);
            }
        }
    }
}

// The read of many stocks and the whole-table load give each stock what it
// reads alone.
TEST_F(KDataDerived, ManyStocksAndWholeTablesGiveWhatEachStockReadsAlone) {
    const std::vector<std::pair<std::string, std::string>> stocks = {
        {"SH", "600000"}, {"SH", "600001"}, {"SH", "600002"}, {"SH", "999999"}};
    for (const KQuery::KType& t : kDerived) {
        SCOPED_TRACE(t);
        // The second window starts in the middle of a trading day and of a week, and ends inside a
        // quarter and a year, so its bounds fall within periods.
        for (const auto& window :
             {std::make_pair(Datetime(1990, 1, 1), Datetime()),
              std::make_pair(Datetime(2024, 1, 3, 13, 0), Datetime(2024, 3, 1))}) {
            const KQuery q = qvx::KQueryByDate(window.first, window.second, t);
            std::unordered_map<std::string, KRecordList> many;
            ASSERT_TRUE(driver->getKRecordListOfStocks(stocks, q, many));
            for (const auto& [market, code] : stocks) {
                // The subscript yields an empty list for a missing key, so a stock left out of the
                // map and one with an empty list both pass here.
                EXPECT_EQ(many[market + code], driver->getKRecordList(market, code, q))
                    << market << code;
            }
        }
        const std::atomic<bool> stop{false};
        // February 14 lies after the last 5-minute bar of January 4, so for the types built from
        // minutes the load finds nothing from there on.
        for (const Datetime& start : {Datetime(1990, 1, 1), Datetime(2024, 2, 14)}) {
            const auto all = driver->loadAllKRecordList(t, start, stop);
            for (const char* code : {"600000", "600001", "600002"}) {
                // A stock without rows from the start on has no entry.
                const auto it = all.find(std::string("SH") + code);
                EXPECT_EQ(it == all.end() ? KRecordList() : it->second,
                          driver->getKRecordList(
                              "SH", code, qvx::KQueryByDate(start, qvx::Null<Datetime>(), t)))
                    << code << " from " << start;
            }
        }
    }
}

// The same tables behind Distributed tables over the cluster qvx_two_shards
// (scripts/with-clickhouse.sh), each stock's rows spread over both shards:
// every read gives what the tables themselves give.
class KDataDerivedDistributed : public KDataDerived {
protected:
    // Builds the plain tables first, then copies them to the shards. Where the server or the
    // two-shard cluster is absent, dist stays null and SetUp skips the tests.
    static void SetUpTestSuite() {
        KDataDerived::SetUpTestSuite();
        if (!db) return;
        const auto shards = qvx::test::selectUInt64(
            db->conn(),
            "select toUInt64(count()) from system.clusters where cluster = 'qvx_two_shards'");
        if (shards.empty() || shards[0] != 2) return;
        dist = std::make_unique<TestDatabase>("derived_dist");
        for (const char* table : kTables) {
            // The shard databases have fixed names, so the name of the test database goes into the
            // table name to keep the tables apart.
            const std::string local = db->name() + "_" + table;
            for (int shard = 0; shard < 2; ++shard) {
                db->exec(fmt::format("CREATE DATABASE IF NOT EXISTS qvx_shard{}", shard + 1));
                db->exec(fmt::format("CREATE TABLE qvx_shard{}.{} AS {}.{}", shard + 1, local,
                                     db->name(), table));
                // The hash takes in the date, so one stock's rows are split between the shards and
                // each row lands on exactly one. A read must therefore merge both shards and put
                // the rows back in order.
                db->exec(
                    fmt::format("INSERT INTO qvx_shard{0}.{1} SELECT * FROM {2}.{3} "
                                "WHERE cityHash64(code, date) % 2 = {4}",
                                shard + 1, local, db->name(), table, shard));
            }
            // This table stores nothing itself; a select on it reads the local tables of both
            // shards.
            dist->exec(fmt::format(
                "CREATE TABLE {0}.{1} AS {2}.{1} ENGINE = Distributed(qvx_two_shards, '', '{3}')",
                dist->name(), table, db->name(), local));
        }
    }
    // The shard tables lie outside both test databases, so they are dropped by hand, and before
    // the base teardown because that needs db. When dist is null none were made, and db may be
    // null as well.
    static void TearDownTestSuite() {
        if (dist) {
            for (const char* table : kTables) {
                for (int shard = 1; shard <= 2; ++shard) {
                    db->exec(fmt::format("DROP TABLE IF EXISTS qvx_shard{}.{}_{}", shard,
                                         db->name(), table));
                }
            }
        }
        dist.reset();
        KDataDerived::TearDownTestSuite();
    }

    // A skip in the base SetUp returns only from that function, so this one goes on; without a
    // server dist is null too, and the check stops it before dist is used.
    void SetUp() override {
        KDataDerived::SetUp();
        if (!dist) GTEST_SKIP() << "the server defines no cluster qvx_two_shards";
        distDriver = newDriver(dist->name());
        ASSERT_NE(distDriver, nullptr);
    }

    // Base tables belong here as well as derived ones, since a derived read also needs the base
    // rows after the stored ones.
    static constexpr const char* kTables[] = {
        "day_k",  "week_k",  "month_k", "quarter_k", "halfyear_k", "year_k",   "min_k",
        "min5_k", "min15_k", "min30_k", "min60_k",   "hour2_k",    "timeline", "transdata"};
    static std::unique_ptr<TestDatabase> dist;
    qvx::KDataDriverPtr distDriver;
};

std::unique_ptr<TestDatabase> KDataDerivedDistributed::dist;

TEST_F(KDataDerivedDistributed, EveryReadGivesWhatTheTablesGive) {
    const std::vector<std::pair<std::string, std::string>> stocks = {
        {"SH", "600000"}, {"SH", "600001"}, {"SH", "600002"}, {"SH", "600003"}};
    const std::pair<Datetime, Datetime> windows[] = {
        {Datetime(1990, 1, 1), Datetime()},
        {Datetime(2024, 1, 3, 13, 0), Datetime(2024, 3, 1)},
        {Datetime(2024, 2, 14), Datetime()}};
    // For types with few periods some of these reach past the data: YEAR has one period, so [2, 7)
    // is empty and -5 starts at 0.
    const std::pair<int64_t, int64_t> ranges[] = {{0, kOpen}, {-5, kOpen}, {2, 7}, {-3, -1}};
    const std::atomic<bool> stop{false};
    for (const KQuery::KType& t : kDerived) {
        SCOPED_TRACE(t);
        // Makes sure the plain tables give rows, so that the comparisons below do not merely match
        // empty with empty.
        ASSERT_FALSE(
            driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, kOpen, t)).empty());
        for (const auto& [market, code] : stocks) {
            SCOPED_TRACE(code);
            EXPECT_EQ(distDriver->getCount(market, code, t), driver->getCount(market, code, t));
            for (const auto& [s, e] : ranges) {
                const KQuery q = qvx::KQueryByIndex(s, e, t);
                EXPECT_EQ(distDriver->getKRecordList(market, code, q),
                          driver->getKRecordList(market, code, q))
                    << "[" << s << ", " << e << ")";
            }
            for (const auto& [from, to] : windows) {
                const KQuery q = qvx::KQueryByDate(from, to, t);
                EXPECT_EQ(distDriver->getKRecordList(market, code, q),
                          driver->getKRecordList(market, code, q))
                    << from << " .. " << to;
                // The two pairs start from different values, so calls that leave their outputs
                // untouched cannot compare equal.
                size_t s1 = 99, e1 = 99, s2 = 98, e2 = 98;
                EXPECT_TRUE(distDriver->getIndexRangeByDate(market, code, q, s1, e1));
                EXPECT_TRUE(driver->getIndexRangeByDate(market, code, q, s2, e2));
                EXPECT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2)) << from << " .. " << to;
            }
        }
        for (const auto& [from, to] : windows) {
            const KQuery q = qvx::KQueryByDate(from, to, t);
            std::unordered_map<std::string, KRecordList> far, near;
            EXPECT_TRUE(distDriver->getKRecordListOfStocks(stocks, q, far));
            EXPECT_TRUE(driver->getKRecordListOfStocks(stocks, q, near));
            EXPECT_EQ(far, near) << from << " .. " << to;
            // The load takes only a start, so the end of the window plays no part here.
            const auto nearAll = driver->loadAllKRecordList(t, from, stop);
            EXPECT_EQ(distDriver->loadAllKRecordList(t, from, stop), nearAll) << from;
            // From 1990 on every stock has rows, so each must have an entry; later starts may
            // leave stocks out.
            if (from == windows[0].first) {
                EXPECT_EQ(nearAll.size(), stocks.size());
            }
        }
    }
}

// The base types read as before: their rows only.
TEST_F(KDataDerived, BaseTypesReadTheirRowsOnly) {
    // The 72 day rows and the 144 five-minute rows come back as they are, with no period added
    // after them.
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), days.size());
    EXPECT_EQ(driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, kOpen, KQuery::MIN5)),
              records(minutes));
}

}  // namespace
