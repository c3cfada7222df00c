// Windows over whole-second rows: a host date that bounds a read may carry
// microseconds (the host asks for "up to the last bar plus one
// microsecond"), and every reader of the K-data driver must then hold the
// rows an in-memory search holds — the row of second s exactly when
// ceil(start) <= s < ceil(end). Checked for the K-line date reader, the
// index-range count, the time-line and transaction readers (as their own
// records and as K-line records) and the bulk loads, over one table of
// windows.
#include "kdata_fixture.h"

#include "quanvex/Stock.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>

using namespace kdata_test;
using qvx::Datetime;
using qvx::KQuery;
using qvx::KRecordList;
using qvx::Microseconds;
using qvx::Minutes;

namespace {

// Five-minute bars 10:00 .. 10:20 of SH600000 on 2021-03-01, and a time
// line and transactions at the same stamps.
Datetime bar(int i) { return Datetime(2021, 3, 1, 10, 0) + Minutes(5 * i); }
constexpr int kBars = 5;

KQuery dateQuery(const Datetime& start, const Datetime& end, const KQuery::KType& ktype) {
    return KQuery(start.ticks(), end.ticks(), ktype, KQuery::NO_RECOVER, KQuery::DATE);
}

struct Window {
    const char* name;
    Datetime start, end;
};

// Every bound on a stamp, a microsecond before or after it, or just short of
// the next second.
const Window kWindows[] = {
    {"whole seconds", bar(1), bar(3)},
    {"up to the last bar plus one microsecond", bar(1), bar(3) + Microseconds(1)},
    {"up to a microsecond before a bar", bar(1), bar(3) - Microseconds(1)},
    {"up to just short of the second after a bar", bar(1), bar(3) + Microseconds(999999)},
    {"one bar: its stamp to one microsecond after", bar(2), bar(2) + Microseconds(1)},
    {"from one microsecond after a bar", bar(1) + Microseconds(1), bar(4)},
    {"from one microsecond before a bar", bar(1) - Microseconds(1), bar(4)},
    {"within one second, after a bar", bar(2) + Microseconds(3), bar(2) + Microseconds(900000)},
    {"the last bar plus one microsecond, open start", Datetime(1971, 1, 1),
     bar(kBars - 1) + Microseconds(1)},
};

// The positions of the bars that lie in the window, by the rule on seconds.
std::pair<size_t, size_t> expectedRange(const Window& w) {
    size_t first = kBars, last = 0;
    for (size_t i = 0; i < kBars; ++i) {
        const int64_t s = int64_t(secondsOf(bar(int(i))));
        if (qvx::windowSecond(w.start) <= s && s < qvx::windowSecond(w.end)) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    return first < last ? std::make_pair(first, last) : std::make_pair(size_t(0), size_t(0));
}

class KDataWindows : public ::testing::TestWithParam<Window> {
protected:
    static void SetUpTestSuite() {
        if (!testServer()) return;
        db = std::make_unique<TestDatabase>("windows");
        db->createKDataTables();
        for (int i = 0; i < kBars; ++i) {
            const uint32_t p = uint32_t(10000 + 10 * i);
            klines.push_back({secondsOf(bar(i)), p, p + 20, p - 20, p + 5, 1000000ull * (i + 1),
                              100000ull * (i + 1)});
            ticks.push_back({secondsOf(bar(i)), p, uint32_t(100 * (i + 1)), uint8_t(i % 3)});
        }
        db->insertKLines("min5_k", "SH", "600000", klines);
        db->insertTimeLine("SH", "600000", ticks);
        db->insertTrans("SH", "600000", ticks);
    }
    static void TearDownTestSuite() { db.reset(); }

    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        driver = newDriver(db->name());
        ASSERT_NE(driver, nullptr);
    }

    static std::unique_ptr<TestDatabase> db;
    static std::vector<StoredKLine> klines;
    static std::vector<StoredTick> ticks;
    qvx::KDataDriverPtr driver;
};

std::unique_ptr<TestDatabase> KDataWindows::db;
std::vector<StoredKLine> KDataWindows::klines;
std::vector<StoredTick> KDataWindows::ticks;

template <typename Rec, typename Row, typename Make>
std::vector<Rec> slice(const std::vector<Row>& rows, std::pair<size_t, size_t> r, Make make) {
    std::vector<Rec> out;
    for (size_t i = r.first; i < r.second; ++i) out.push_back(make(rows[i]));
    return out;
}

}  // namespace

TEST_P(KDataWindows, EveryReaderHoldsTheRowsOfTheWindowAsInMemory) {
    const Window& w = GetParam();
    const auto range = expectedRange(w);
    const KRecordList bars = slice<qvx::KRecord>(klines, range, expectedKRecord);

    // The in-memory road, as the host searches its own bars.
    qvx::Stock memory("SH", "600000", "memory");
    memory.setKRecordList(KQuery::MIN5, slice<qvx::KRecord>(klines, {0, kBars}, expectedKRecord));
    const KQuery q = dateQuery(w.start, w.end, KQuery::MIN5);
    ASSERT_EQ(memory.getKRecordList(q), bars) << "the rule and the in-memory search differ";

    EXPECT_EQ(driver->getKRecordList("SH", "600000", q), bars);
    size_t start = 99, end = 99;
    ASSERT_TRUE(driver->getIndexRangeByDate("SH", "600000", q, start, end));
    EXPECT_EQ(end - start, range.second - range.first);
    if (range.second > range.first) {
        EXPECT_EQ(start, range.first);
    }

    const KQuery tl = dateQuery(w.start, w.end, KQuery::TIMELINE);
    const KQuery tr = dateQuery(w.start, w.end, KQuery::TRANS);
    EXPECT_EQ(driver->getTimeLineList("SH", "600000", tl),
              slice<qvx::TimeLineRecord>(ticks, range, expectedTimeLine));
    EXPECT_EQ(driver->getKRecordList("SH", "600000", tl),
              slice<qvx::KRecord>(ticks, range, expectedTimeLineAsK));
    EXPECT_EQ(driver->getTransList("SH", "600000", tr),
              slice<qvx::TransRecord>(ticks, range, expectedTrans));
    EXPECT_EQ(driver->getKRecordList("SH", "600000", tr),
              slice<qvx::KRecord>(ticks, range, expectedTransAsK));
}

TEST_P(KDataWindows, BulkLoadsStartWhereTheWindowStarts) {
    const Window& w = GetParam();
    const std::pair<size_t, size_t> from{expectedRange({"", w.start, Datetime::max()}).first,
                                         kBars};
    std::atomic<bool> stop{false};
    EXPECT_EQ(driver->loadAllKRecordList(KQuery::MIN5, w.start, stop)["SH600000"],
              slice<qvx::KRecord>(klines, from, expectedKRecord));
    EXPECT_EQ(driver->loadAllKRecordList(KQuery::TIMELINE, w.start, stop)["SH600000"],
              slice<qvx::KRecord>(ticks, from, expectedTimeLineAsK));
    EXPECT_EQ(driver->loadAllKRecordList(KQuery::TRANS, w.start, stop)["SH600000"],
              slice<qvx::KRecord>(ticks, from, expectedTransAsK));
}

INSTANTIATE_TEST_SUITE_P(Windows, KDataWindows, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<Window>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });
