// The period functions of the derived tables and the grouping of base rows,
// without a server.
#include "quanvex/KLinePeriods.h"

#include "quanvex/Log.h"

#include <gtest/gtest.h>

namespace {

using namespace qvx;

// timestampUTC is divided by 1,000,000 to give whole seconds, and the cast keeps the low 32 bits,
// so only dates from 1970 into 2106 come through unchanged.
uint32_t secondsOf(const Datetime& d) { return static_cast<uint32_t>(d.timestampUTC() / 1000000); }

// Amount comes before volume, in the order the returned braces fill ChKLineRow. Tests that look
// only at dates or prices leave both at 1.
ChKLineRow row(const Datetime& d, uint32_t open, uint32_t high, uint32_t low, uint32_t close,
               uint64_t amount = 1, uint64_t volume = 1) {
    return {secondsOf(d), open, high, low, close, amount, volume};
}

// The numbers are written as YYYYMMDDhhmm. Both start and end belong to the period, so a quarter
// of an hour runs from 0931 to 0945 and the next begins at 0946.
struct PeriodCase {
    const char* ktype;
    uint64_t n;
    uint64_t start;
    uint64_t end;
};

TEST(Periods, TablesOfTheDerivedTypes) {
    // Times outside trading are moved to a neighbouring period: 09:00 goes to the first one of the
    // day, 12:00 to the first after lunch and 15:05 to the last. Sunday 7 January stays in the
    // week begun on 1 January, although that week ends on the 5th.
    const PeriodCase cases[] = {
        // 2024-01-03 is a Wednesday; weeks end four days after Monday.
        {"WEEK", 202401031000ULL, 202401010000ULL, 202401050000ULL},
        {"WEEK", 202401070000ULL, 202401010000ULL, 202401050000ULL},
        {"MONTH", 202402101500ULL, 202402010000ULL, 202402290000ULL},
        {"QUARTER", 202405051200ULL, 202404010000ULL, 202406300000ULL},
        {"HALFYEAR", 202409010000ULL, 202407010000ULL, 202412310000ULL},
        {"YEAR", 202403030000ULL, 202401010000ULL, 202412310000ULL},
        {"MIN15", 202401020935ULL, 202401020931ULL, 202401020945ULL},
        {"MIN15", 202401020900ULL, 202401020931ULL, 202401020945ULL},
        {"MIN15", 202401021130ULL, 202401021116ULL, 202401021130ULL},
        {"MIN15", 202401021200ULL, 202401021301ULL, 202401021315ULL},
        {"MIN15", 202401021305ULL, 202401021301ULL, 202401021315ULL},
        {"MIN15", 202401021446ULL, 202401021446ULL, 202401021500ULL},
        {"MIN15", 202401021505ULL, 202401021446ULL, 202401021500ULL},
        {"MIN30", 202401020945ULL, 202401020931ULL, 202401021000ULL},
        {"MIN30", 202401021431ULL, 202401021431ULL, 202401021500ULL},
        {"MIN60", 202401020945ULL, 202401020931ULL, 202401021030ULL},
        {"MIN60", 202401021301ULL, 202401021301ULL, 202401021400ULL},
        {"HOUR2", 202401020945ULL, 202401020931ULL, 202401021130ULL},
        {"HOUR2", 202401021131ULL, 202401021301ULL, 202401021500ULL},
    };
    for (const auto& c : cases) {
        const Period p = get_new_date(c.ktype, c.n);
        EXPECT_EQ(p.first, Datetime(c.start)) << c.ktype << " " << c.n;
        EXPECT_EQ(p.second, Datetime(c.end)) << c.ktype << " " << c.n;
    }
}

TEST(Periods, UnknownTypeIsLoggedAndNull) {
    // The capture must exist before the call, or the message would be logged with nothing to catch
    // it.
    LogCapture log;
    const Period p = get_new_date("DAY", 202401020000ULL);
    EXPECT_TRUE(p.first.isNull());
    EXPECT_TRUE(p.second.isNull());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Can't know KQuery::KType! DAY"));
}

TEST(Periods, GroupsOneRowPerPeriod) {
    // The first three rows share the week of 1 to 5 January: open 100 is from the first, high 150
    // and low 80 from the second, close 135 from the third, and the amounts add up to 60. The last
    // row falls in the next week and has a low of 0, which must be kept as a price.
    const std::vector<ChKLineRow> base = {
        row(Datetime(2024, 1, 1), 100, 120, 90, 110, 10, 1),
        row(Datetime(2024, 1, 3), 110, 150, 80, 140, 20, 2),
        row(Datetime(2024, 1, 5), 140, 141, 130, 135, 30, 3),
        row(Datetime(2024, 1, 8), 135, 136, 0, 120, 40, 4),
    };
    const DerivedRows d = groupIntoPeriods("WEEK", base, false, Datetime());
    // An ASSERT, since the rows are indexed below and a shorter list must end the test here.
    ASSERT_EQ(d.rows.size(), 2u);
    EXPECT_EQ(d.rows[0].date, secondsOf(Datetime(2024, 1, 5)));
    EXPECT_EQ(d.rows[0].open, 100u);
    EXPECT_EQ(d.rows[0].high, 150u);
    EXPECT_EQ(d.rows[0].low, 80u);
    EXPECT_EQ(d.rows[0].close, 135u);
    EXPECT_EQ(d.rows[0].amount, 60u);
    EXPECT_EQ(d.rows[0].volume, 6u);
    // The row carries the end of its period, 12 January, not the date of its only base row, the
    // 8th.
    EXPECT_EQ(d.rows[1].date, secondsOf(Datetime(2024, 1, 12)));
    EXPECT_EQ(d.rows[1].low, 0u);
    EXPECT_EQ(d.outside, 0u);
}

TEST(Periods, StoredPeriodIsNotWrittenAgain) {
    const std::vector<ChKLineRow> base = {
        row(Datetime(2024, 1, 4), 1, 1, 1, 1),
        row(Datetime(2024, 1, 9), 2, 2, 2, 2),
    };
    // The true flag goes with the end of the last stored period, 5 January. The base row of the
    // 4th falls in that week and yields nothing; the row of the 9th yields the week ending on the
    // 12th.
    const DerivedRows d = groupIntoPeriods("WEEK", base, true, Datetime(2024, 1, 5));
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0].date, secondsOf(Datetime(2024, 1, 12)));
}

TEST(Periods, RowsUpToDecember1990AreLeftOut) {
    const std::vector<ChKLineRow> base = {
        row(Datetime(1990, 11, 30), 1, 1, 1, 1),
        row(Datetime(1990, 12, 1), 2, 2, 2, 2),
        row(Datetime(1990, 12, 3), 3, 3, 3, 3),
    };
    const DerivedRows d = groupIntoPeriods("MONTH", base, false, Datetime());
    ASSERT_EQ(d.rows.size(), 1u);
    // The cut is made on base rows, not on whole months: 1 December is dropped while 3 December
    // stays, so the December row opens at 3 and not at 2.
    EXPECT_EQ(d.rows[0].open, 3u);
}

// Rows outside the bounds of their own period (weekend days, minutes before
// 09:31, at lunch or after 15:00) join that period; the walk ends and no
// other row of the period is lost.
TEST(Periods, RowsOutsideTheirPeriodJoinIt) {
    struct Case {
        const char* ktype;
        std::vector<Datetime> dates;
        size_t rows;
        // Base rows that lie outside the bounds of the period they join, not rows left out of the
        // result.
        size_t outside;
        Datetime lastEnd;
    };
    // In the HOUR2 case 11:30 closes the morning period, while 12:00 joins 13:05 in the one from
    // 13:01 to 15:00: two rows, one base row outside.
    const Case cases[] = {
        {"WEEK",
         {Datetime(2024, 1, 5), Datetime(2024, 1, 6), Datetime(2024, 1, 8)},
         2,
         1,
         Datetime(2024, 1, 12)},
        {"MIN15",
         {Datetime(2024, 1, 2, 14, 55), Datetime(2024, 1, 2, 15, 5)},
         1,
         1,
         Datetime(2024, 1, 2, 15, 0)},
        {"MIN15",
         {Datetime(2024, 1, 2, 9, 30), Datetime(2024, 1, 2, 9, 35)},
         1,
         1,
         Datetime(2024, 1, 2, 9, 45)},
        {"HOUR2",
         {Datetime(2024, 1, 2, 11, 30), Datetime(2024, 1, 2, 12, 0), Datetime(2024, 1, 2, 13, 5)},
         2,
         1,
         Datetime(2024, 1, 2, 15, 0)},
    };
    for (const Case& c : cases) {
        std::vector<ChKLineRow> base;
        uint32_t v = 1;
        // The volumes run 1, 2, 3 and so on, so n base rows must add up to n(n+1)/2, which is 6
        // for three rows. A single row lost or counted twice changes that total.
        for (const Datetime& d : c.dates) base.push_back(row(d, v, v, v, v, v, v)), ++v;
        const DerivedRows d = groupIntoPeriods(c.ktype, base, false, Datetime());
        ASSERT_EQ(d.rows.size(), c.rows) << c.ktype;
        EXPECT_EQ(d.outside, c.outside) << c.ktype;
        EXPECT_EQ(d.rows.back().date, secondsOf(c.lastEnd)) << c.ktype;
        uint64_t total = 0;
        for (const auto& r : d.rows) total += r.volume;
        EXPECT_EQ(total, uint64_t(c.dates.size() * (c.dates.size() + 1) / 2)) << c.ktype;
    }
}

}  // namespace
