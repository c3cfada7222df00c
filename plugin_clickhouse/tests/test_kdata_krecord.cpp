// K-line reading of the K-data driver against a real server: counting, the
// date-to-index search, index and date ranges, scaling, column checks, the
// fixed list of K-line tables, and a host Stock reading through the driver.
#include "kdata_fixture.h"

#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/Stock.h"

#include <limits>

using namespace kdata_test;
using qvx::Datetime;
using qvx::KQuery;
using qvx::KRecordList;

namespace {

constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();

Datetime day(int i) { return Datetime(2020, 1, 1) + qvx::Days(i); }

// A date query as the host hands it over; unlike KQueryByDate, a Null start
// stays Null.
KQuery dateQuery(const Datetime& start, const Datetime& end,
                 const KQuery::KType& ktype = KQuery::DAY) {
    return KQuery(start.ticks(), end.ticks(), ktype, KQuery::NO_RECOVER, KQuery::DATE);
}

// Ten day rows of SH600000 dated 2020-01-01 to 2020-01-10; the first one has
// open, amount and volume 500 to show the scaling.
std::vector<StoredKLine> tenDays() {
    std::vector<StoredKLine> rows;
    for (int i = 0; i < 10; ++i) {
        uint32_t p = 10000 + 100 * i;
        rows.push_back({secondsOf(day(i)), p, p + 50, p - 50, p + 10, 123456789ull * (i + 1),
                        1000ull * (i + 7)});
    }
    rows[0].open = 500;
    rows[0].amount = 500;
    rows[0].volume = 500;
    return rows;
}

KRecordList expected(const std::vector<StoredKLine>& rows, size_t from, size_t to) {
    KRecordList out;
    for (size_t i = from; i < to; ++i) out.push_back(expectedKRecord(rows[i]));
    return out;
}

class KDataKRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testServer()) return;
        db = std::make_unique<TestDatabase>("krec");
        db->createKDataTables();
        rows = tenDays();
        db->insertKLines("day_k", "SH", "600000", rows);
        // Neighbours that must not leak into SH600000's results.
        db->insertKLines("day_k", "SH", "600001", {rows[3], rows[4]});
        db->insertKLines("day_k", "SZ", "600000", {rows[5]});
        db->insertKLines("min5_k", "SH", "600000", {rows[1], rows[2]});
    }
    static void TearDownTestSuite() { db.reset(); }

    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        driver = newDriver(db->name());
        ASSERT_NE(driver, nullptr);
    }

    static std::unique_ptr<TestDatabase> db;
    static std::vector<StoredKLine> rows;
    qvx::KDataDriverPtr driver;
};

std::unique_ptr<TestDatabase> KDataKRecord::db;
std::vector<StoredKLine> KDataKRecord::rows;

}  // namespace

TEST_F(KDataKRecord, StoredNumbersAreScaled) {
    KRecordList got = driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, 1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].datetime, Datetime(2020, 1, 1));
    EXPECT_DOUBLE_EQ(got[0].openPrice, 0.5);
    EXPECT_DOUBLE_EQ(got[0].highPrice, 10.05);
    EXPECT_DOUBLE_EQ(got[0].lowPrice, 9.95);
    EXPECT_DOUBLE_EQ(got[0].closePrice, 10.01);
    EXPECT_DOUBLE_EQ(got[0].transAmount, 0.05);
    EXPECT_DOUBLE_EQ(got[0].transCount, 0.5);
}

TEST_F(KDataKRecord, CountsTheRowsOfOneStock) {
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), 10u);
    EXPECT_EQ(driver->getCount("SH", "600001", KQuery::DAY), 2u);
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::MIN5), 2u);
    EXPECT_EQ(driver->getCount("SH", "999999", KQuery::DAY), 0u);
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::MIN), 0u);
    // No week row is stored: the two weeks come from the day rows.
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::WEEK), 2u);
    EXPECT_EQ(driver->getCount("SH", "999999", KQuery::WEEK), 0u);
}

TEST_F(KDataKRecord, ReadsIndexRanges) {
    struct Case {
        int64_t start, end;
        size_t from, to;  // expected rows [from, to) of the ten
    };
    const Case cases[] = {
        {0, kOpen, 0, 10},                          // whole series, from the front
        {2, 5, 2, 5},                               // front: offset 2, count 3
        {6, kOpen, 6, 10},                          // second half: from the end
        {5, 7, 5, 7},                               // exactly half: from the end
        {8, 100, 8, 10},                            // end past the last row
        {2, kOpen - 1, 2, 10},                      // huge end that is not the open end
        {0, kOpen - 1, 0, 10}, {-3, kOpen, 7, 10},  // negative positions count from the end
        {0, -1, 0, 9},         {-4, -2, 6, 8},
        {-20, 3, 0, 3},        {3, 3, 0, 0},       // empty and inverted ranges
        {4, 2, 0, 0},          {10, kOpen, 0, 0},  // past the end
        {12, 15, 0, 0},        {0, -10, 0, 0},
        {-12, kOpen, 0, 10},   {-20, -5, 0, 5},  // from the end, beyond the first row
        {-3, -20, 0, 0},       {2, -20, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(c.start, c.end)),
                  expected(rows, c.from, c.to))
            << "[" << c.start << ", " << c.end << ")";
    }
}

TEST_F(KDataKRecord, ReadsDateRanges) {
    struct Case {
        Datetime start, end;
        size_t from, to;
    };
    const Datetime null;
    const Case cases[] = {
        {day(2), day(5), 2, 5},
        {day(7), null, 7, 10},
        {day(2) + qvx::Hours(1), day(4), 3, 4},
        {Datetime(1970, 1, 1), null, 0, 10},  // no date condition
        {Datetime(1960, 1, 1), null, 0, 10},  // before the epoch
        {Datetime(1960, 1, 1), day(3), 0, 3},
        {day(0), Datetime(2200, 1, 1), 0, 10},  // end lowered to 2106-02-06
        {Datetime(1970, 1, 1), Datetime(2200, 1, 1), 0, 10},
        {Datetime(1960, 1, 1), Datetime(1965, 1, 1), 0, 0},  // end before the epoch
        {Datetime(1960, 1, 1), Datetime(1970, 1, 1), 0, 0},
        {Datetime::min(), day(1), 0, 1},
        {day(5), day(5), 0, 0},
        {day(6), day(3), 0, 0},
        {day(11), null, 0, 0},
        {null, null, 0, 0},  // no start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver->getKRecordList("SH", "600000", dateQuery(c.start, c.end)),
                  expected(rows, c.from, c.to))
            << c.start << " .. " << c.end;
    }
}

TEST_F(KDataKRecord, EachKLineTypeReadsItsOwnTable) {
    EXPECT_EQ(driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, kOpen, KQuery::MIN5)),
              expected(rows, 1, 3));
    EXPECT_TRUE(
        driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, kOpen, KQuery::MIN)).empty());
    // The type name is matched whatever its case, as the table name is its
    // lower-case form.
    EXPECT_EQ(driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, kOpen, "day")),
              expected(rows, 0, 10));
}

TEST_F(KDataKRecord, UnknownKLineTypesNeverReachTheServer) {
    const std::string types[] = {KQuery::MIN3, "FOO", "day_k where 1=1 --", "DAY' or '1'='1", ""};
    for (const auto& ktype : types) {
        qvx::LogCapture log;
        EXPECT_TRUE(
            driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, kOpen, ktype)).empty());
        EXPECT_TRUE(
            driver->getKRecordList("SH", "600000", qvx::KQueryByDate(day(0), Datetime(), ktype))
                .empty());
        EXPECT_EQ(driver->getCount("SH", "600000", ktype), 0u);
        size_t s = 7, e = 7;
        EXPECT_FALSE(driver->getIndexRangeByDate("SH", "600000",
                                                 qvx::KQueryByDate(day(0), day(3), ktype), s, e));
        EXPECT_EQ(s, 0u);
        EXPECT_EQ(e, 0u);
        std::atomic<bool> stop{false};
        EXPECT_TRUE(driver->loadAllKRecordList(ktype, day(0), stop).empty());
        EXPECT_EQ(log.count(spdlog::level::err, "No K-data table for the K-line type"), 5u)
            << ktype;
    }
}

TEST_F(KDataKRecord, FindsTheIndexRangeOfADateRange) {
    struct Case {
        Datetime start, end;
        bool ok;
        size_t s, e;
    };
    const Datetime null;
    const Case cases[] = {
        {day(1), day(3), true, 1, 3},
        {day(0), null, true, 0, 10},
        {day(8), Datetime(2200, 1, 1), true, 8, 10},
        {Datetime(1960, 1, 1), day(3), true, 0, 3},  // start raised to 1970-01-02
        {Datetime::min(), null, true, 0, 10},
        {day(20), day(30), true, 10, 10},
        {Datetime(1960, 1, 1), Datetime(1965, 1, 1), false, 0, 0},  // end before the epoch
        {day(3), day(3), false, 0, 0},
        {day(4), day(2), false, 0, 0},
    };
    for (const auto& c : cases) {
        size_t s = 99, e = 99;
        EXPECT_EQ(
            driver->getIndexRangeByDate("SH", "600000", qvx::KQueryByDate(c.start, c.end), s, e),
            c.ok)
            << c.start << " .. " << c.end;
        EXPECT_EQ(s, c.s) << c.start << " .. " << c.end;
        EXPECT_EQ(e, c.e) << c.start << " .. " << c.end;
    }
}

TEST_F(KDataKRecord, IndexRangeSearchNeedsADateQuery) {
    qvx::LogCapture log;
    size_t s = 5, e = 5;
    EXPECT_FALSE(driver->getIndexRangeByDate("SH", "600000", qvx::KQueryByIndex(0, 3), s, e));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "queryType must be  KQuery::DATE "));
    for (const auto& r : log.records()) {
        if (r.message.find("queryType must be") == std::string::npos) continue;
        EXPECT_EQ(r.function, "virtual qvx::ClickHouseKDataDriver::getIndexRangeByDate");
    }
}

TEST_F(KDataKRecord, HostStockReadsThroughTheDriver) {
    qvx::Stock stock("SH", "600000");
    stock.setKDataDriver(driver);

    qvx::KData all = stock.getKData(qvx::KQueryByIndex());
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(KRecordList(all.data(), all.data() + all.size()), expected(rows, 0, 10));

    qvx::KData part = stock.getKData(qvx::KQueryByIndex(2, 5));
    EXPECT_EQ(part.startPos(), 2u);
    EXPECT_EQ(KRecordList(part.data(), part.data() + part.size()), expected(rows, 2, 5));

    // The host's default date query starts long before 1970.
    qvx::KData byDate = stock.getKData(qvx::KQueryByDate());
    EXPECT_EQ(byDate.startPos(), 0u);
    EXPECT_EQ(KRecordList(byDate.data(), byDate.data() + byDate.size()), expected(rows, 0, 10));

    qvx::KData window = stock.getKData(qvx::KQueryByDate(day(3), day(6)));
    EXPECT_EQ(window.startPos(), 3u);
    EXPECT_EQ(KRecordList(window.data(), window.data() + window.size()), expected(rows, 3, 6));

    EXPECT_EQ(stock.getCount(KQuery::DAY), 10u);
}

TEST_F(KDataKRecord, AColumnOfAnotherTypeGivesAnEmptyList) {
    TestDatabase bad("krec_bad");
    bad.exec(fmt::format(
        "CREATE TABLE {}.day_k (market String, code String, date DateTime, open Int32, high "
        "UInt32, low UInt32, close UInt32, amount UInt64, volume UInt64) ENGINE = MergeTree() "
        "ORDER BY (market, code, date)",
        bad.name()));
    bad.exec(
        fmt::format("INSERT INTO {}.day_k SELECT 'SH', '600000', toDateTime(1577836800 + "
                    "number * 86400), 1, 2, 3, 4, 5, 6 FROM numbers(5)",
                    bad.name()));
    auto d = newDriver(bad.name());
    EXPECT_EQ(d->getCount("SH", "600000", KQuery::DAY), 5u);
    EXPECT_TRUE(d->getKRecordList("SH", "600000", qvx::KQueryByIndex()).empty());
    EXPECT_TRUE(d->getKRecordList("SH", "600000", qvx::KQueryByDate(day(0))).empty());
    // The driver still works afterwards.
    EXPECT_EQ(d->getCount("SH", "600000", KQuery::DAY), 5u);
}

// Results of several blocks (the server sends at most 65,536 rows a block):
// every path gives the stored rows in order, and an index range, whose size
// the count tells, takes exactly its room.
TEST_F(KDataKRecord, ReadsOfManyBlocksKeepEveryRowInOrder) {
    std::vector<StoredKLine> many;
    const uint32_t first = secondsOf(Datetime(2021, 1, 4, 9, 31));
    for (uint32_t i = 0; i < 200003; ++i) {
        const uint32_t p = 10000 + i % 777;
        many.push_back({first + 60 * i, p, p + 5, p - 5, p + 1, 1000ull + i, 7ull * i});
    }
    // Three inserts: rows of several parts, which the server merges in order.
    for (size_t b = 0; b < many.size(); b += 70000) {
        const std::vector<StoredKLine> part(many.begin() + b,
                                            many.begin() + std::min(b + 70000, many.size()));
        db->insertKLines("min_k", "SH", "600002", part);
    }
    auto check = [&](const KRecordList& got, size_t from, size_t to) {
        ASSERT_EQ(got.size(), to - from);
        for (size_t i = from; i < to; ++i) {
            if (got[i - from] != expectedKRecord(many[i])) FAIL() << "row " << i;
        }
    };

    check(driver->getKRecordList("SH", "600002",
                                 dateQuery(Datetime(1970, 1, 1), Datetime(), KQuery::MIN)),
          0, many.size());
    check(driver->getKRecordList(
              "SH", "600002",
              dateQuery(Datetime::fromTimestampUTC(uint64_t(many[1000].date) * 1000000),
                        Datetime::fromTimestampUTC(uint64_t(many[190000].date) * 1000000),
                        KQuery::MIN)),
          1000, 190000);
    // An index read is one statement, without the count: a range closed at
    // both ends takes no more room than its length, an open one no more
    // than the rows the server reports it reads (whole granules of 8,192
    // rows, of each of the three parts at most).
    for (const auto& [from, to] :
         {std::pair<int64_t, int64_t>{0, kOpen}, {150000, kOpen}, {1, 140001}, {-50003, kOpen}}) {
        SCOPED_TRACE(from);
        const KRecordList got =
            driver->getKRecordList("SH", "600002", qvx::KQueryByIndex(from, to, KQuery::MIN));
        const size_t begin = from >= 0 ? size_t(from) : many.size() - size_t(-from);
        check(got, begin, std::min(size_t(to), many.size()));
        if (to != kOpen) {
            EXPECT_EQ(got.capacity(), got.size());
        } else {
            EXPECT_LE(got.capacity(), (many.size() / 8192 + 3) * 8192);
        }
    }
}
