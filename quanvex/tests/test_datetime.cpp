// Datetime: numbers, UTC stamps, period bounds and the place of Null.
#include "quanvex/Datetime.h"
#include "quanvex/KQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace qvx;

// These tests pin how Datetime converts to and from numbers, text, UTC microseconds and ptime, how
// it orders and steps through calendar periods, and how TimeDelta carries special values; a last
// test covers KQuery's types and queries. Null runs through many of them: it survives each
// conversion tried here, sorts after every real date and stays Null under calendar steps. The
// tests are independent, but the fake clock is state shared through static calls, so the test that
// sets it also clears it.
TEST(Datetime, NumbersRoundTrip) {
    struct Case {
        uint64_t number;
        Datetime expected;
    };
    // Eight digits name a day and twelve a minute, so 199012010000 is midnight of 1 December 1990.
    // No case has seconds, which the round trip through number() would lose.
    const std::vector<Case> cases = {
        {19700101, Datetime(1970, 1, 1)},         {20200229, Datetime(2020, 2, 29)},
        {199012010000ULL, Datetime(1990, 12, 1)}, {202001020931ULL, Datetime(2020, 1, 2, 9, 31)},
        {210602060000ULL, Datetime(2106, 2, 6)},
    };
    for (const auto& c : cases) {
        Datetime d(c.number);
        EXPECT_EQ(d, c.expected) << c.number;
        EXPECT_EQ(Datetime(d.number()), d) << c.number;
        EXPECT_EQ(d.ymd(), c.expected.ymd());
    }
    // number() stops at the minute: 9:31:45 gives 202001020931, the same as 9:31:00. Code that
    // needs seconds can't carry a Datetime as a number.
    EXPECT_EQ(Datetime(2020, 1, 2, 9, 31, 45).number(), 202001020931ULL);
    EXPECT_EQ(Datetime(2020, 1, 2, 9, 31, 45).ymd(), 20200102ULL);
}

TEST(Datetime, InvalidNumbersThrow) {
    // Besides zero and a number with too few digits, these hold month 13, 30 February, and hour 24
    // with minute 60. The largest uint64_t must throw as well, so it can't be the number that
    // stands for Null.
    for (uint64_t n : {uint64_t(0), uint64_t(20201301), uint64_t(20200230), uint64_t(123),
                       uint64_t(202001022460ULL), uint64_t(18446744073709551615ULL)}) {
        // The braces matter: as a statement, Datetime(n) would declare a new variable n instead of
        // converting the number.
        EXPECT_THROW(Datetime{n}, std::exception) << n;
    }
    EXPECT_THROW(Datetime(-1), std::exception);
}

// Null has a number of its own that the constructor must recognise before it checks the digits as
// a date, or storing a Null as a number would fail on reading.
TEST(Datetime, NullNumberMapsBack) {
    Datetime null;
    EXPECT_TRUE(Datetime(null.number()).isNull());
    EXPECT_EQ(Datetime(null.number()), null);
}

TEST(Datetime, TimestampUTC) {
    EXPECT_EQ(Datetime(1970, 1, 1).timestampUTC(), 0u);
    EXPECT_EQ(Datetime(1970, 1, 1, 0, 0, 0, 0, 1).timestamp(), 1u);
    // The clock fields are taken as UTC with no zone shift: 18263 days of 86400 s plus 34260 s for
    // 9:31 make 1577957460. Stamps count microseconds, hence the division.
    EXPECT_EQ(Datetime(2020, 1, 2, 9, 31).timestampUTC() / 1000000, 1577957460u);
    EXPECT_EQ(Datetime::fromTimestampUTC(1577957460ULL * 1000000), Datetime(2020, 1, 2, 9, 31));
    // A stamp of zero is a real date, the start of 1970, and must not be read as Null.
    EXPECT_FALSE(Datetime::fromTimestampUTC(0).isNull());
    EXPECT_EQ(Datetime::fromTimestampUTC(0), Datetime(1970, 1, 1));
}

// A window bound's second rounds its microseconds up, before 1970 too: the
// bar of second s lies in [start, end) exactly when windowSecond(start) <= s
// < windowSecond(end), as a search by date over the bars holds it.
TEST(Datetime, WindowSecondRoundsUp) {
    const Datetime bar(2020, 1, 2, 9, 35);
    const int64_t s = int64_t(bar.timestampUTC() / 1000000);
    struct Case {
        Datetime bound;
        int64_t second;
    };
    // The rows before 1970 catch a shortcut: adding 999999 and dividing works for positive counts,
    // but C++ division truncates toward zero, so 1.5 s before 1970 would give 0 instead of -1.
    const Case cases[] = {
        {bar, s},
        {bar + Microseconds(1), s + 1},
        {bar - Microseconds(1), s},
        {bar + Microseconds(999999), s + 1},
        {bar + Seconds(1), s + 1},
        {Datetime(1970, 1, 1), 0},
        {Datetime(1970, 1, 1) + Microseconds(1), 1},
        {Datetime(1970, 1, 1) - Microseconds(1), 0},
        {Datetime(1969, 12, 31, 23, 59, 58, 500), -1},
        {Datetime(1969, 12, 31, 23, 59, 59), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(windowSecond(c.bound), c.second) << c.bound.str();

    // The rule and the ordering of dates agree for whole-second stamps.
    const DatetimeList stamps = {bar - Seconds(1), bar, bar + Seconds(1)};
    // Every bound serves as both start and end, so windows that are empty or reversed are covered
    // too; there both sides must be false.
    for (const Case& lo : cases) {
        for (const Case& hi : cases) {
            for (const Datetime& d : stamps) {
                // The division loses nothing here because the stamps are whole seconds.
                const int64_t sd = int64_t(d.timestampUTC() / 1000000);
                EXPECT_EQ(lo.bound <= d && d < hi.bound,
                          windowSecond(lo.bound) <= sd && sd < windowSecond(hi.bound))
                    << lo.bound.str() << " " << hi.bound.str() << " " << d.str();
            }
        }
    }
}

// Since Null is greater than even Datetime::max(), a test such as d < end holds for every real
// date when the end is Null, which is what a date query without an end has.
TEST(Datetime, NullSortsLast) {
    Datetime null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null, Null<Datetime>());
    EXPECT_EQ(null, Datetime());
    EXPECT_LT(Datetime::max(), null);
    EXPECT_GT(null, Datetime(2106, 2, 6));
    std::vector<Datetime> v = {null, Datetime(2020, 1, 1), Datetime::min(), Datetime(1969, 1, 1)};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v.front(), Datetime::min());
    EXPECT_TRUE(v.back().isNull());
}

// Only endOfDay reaches the last microsecond. The other endOf* methods return midnight at the
// start of the period's last day, so 10:30 on 31 May is later than endOfMonth() of May.
TEST(Datetime, PeriodBounds) {
    Datetime d(2020, 5, 13, 10, 30);  // a Wednesday
    EXPECT_EQ(d.startOfDay(), Datetime(2020, 5, 13));
    EXPECT_EQ(d.endOfDay(), Datetime(2020, 5, 13, 23, 59, 59, 999, 999));
    EXPECT_EQ(d.startOfWeek(), Datetime(2020, 5, 11));
    EXPECT_EQ(d.endOfWeek(), Datetime(2020, 5, 15));  // Friday, the week bars' stamp
    // Sunday closes the week that began on the Monday before, so the 17th goes back to the 11th
    // and not on to the 18th.
    EXPECT_EQ(Datetime(2020, 5, 17).startOfWeek(), Datetime(2020, 5, 11));  // Sunday
    EXPECT_EQ(Datetime(2020, 5, 11).startOfWeek(), Datetime(2020, 5, 11));  // Monday
    EXPECT_EQ(d.startOfMonth(), Datetime(2020, 5, 1));
    EXPECT_EQ(d.endOfMonth(), Datetime(2020, 5, 31));
    EXPECT_EQ(Datetime(2020, 2, 3).endOfMonth(), Datetime(2020, 2, 29));
    EXPECT_EQ(d.startOfQuarter(), Datetime(2020, 4, 1));
    EXPECT_EQ(d.endOfQuarter(), Datetime(2020, 6, 30));
    EXPECT_EQ(d.startOfHalfyear(), Datetime(2020, 1, 1));
    EXPECT_EQ(d.endOfHalfyear(), Datetime(2020, 6, 30));
    EXPECT_EQ(Datetime(2020, 7, 1).endOfHalfyear(), Datetime(2020, 12, 31));
    EXPECT_EQ(d.startOfYear(), Datetime(2020, 1, 1));
    EXPECT_EQ(d.endOfYear(), Datetime(2020, 12, 31));
    EXPECT_EQ(d.nextDay(), Datetime(2020, 5, 14));
    // The week of 1 January 1970, a Thursday, starts before the epoch, so the day count goes
    // negative on the way.
    EXPECT_EQ(Datetime(1970, 1, 1).startOfWeek(), Datetime(1969, 12, 29));
}

// Milliseconds and microseconds are separate fields of up to 999 each: .123456 s reads as 123 and
// 456. The text form must keep all six digits for the round trip to hold.
TEST(Datetime, FieldsAndText) {
    Datetime d(2021, 12, 31, 23, 58, 7, 123, 456);
    EXPECT_EQ(d.year(), 2021);
    EXPECT_EQ(d.month(), 12);
    EXPECT_EQ(d.day(), 31);
    EXPECT_EQ(d.hour(), 23);
    EXPECT_EQ(d.minute(), 58);
    EXPECT_EQ(d.second(), 7);
    EXPECT_EQ(d.millisecond(), 123);
    EXPECT_EQ(d.microsecond(), 456);
    EXPECT_EQ(Datetime(d.str()), d);
    EXPECT_EQ(Datetime(Datetime(2020, 1, 2).str()), Datetime(2020, 1, 2));
    EXPECT_TRUE(Datetime(Datetime().str()).isNull());
    // One hour before 1970 is a negative count; a plain remainder would give hour -1 instead of
    // 23.
    EXPECT_EQ(Datetime(1969, 12, 31, 23, 0).hour(), 23);
    EXPECT_EQ(Datetime(d.ptime()), d);
    EXPECT_TRUE(Datetime(Datetime().ptime()).isNull());
}

TEST(Datetime, ArithmeticAndFakeClock) {
    EXPECT_EQ(Datetime(2020, 1, 31) + Days(1), Datetime(2020, 2, 1));
    EXPECT_EQ(Datetime(2020, 1, 2) - Datetime(2020, 1, 1), Days(1));
    EXPECT_EQ(TimeDelta(1, 2, 3, 4).days(), 1);
    EXPECT_EQ(Seconds(90).ticks(), 90 * 1000000LL);
    // now() returns the fixed moment until it is cleared. The check after it is an EXPECT, so a
    // mismatch doesn't skip clearFakeNow and leave later tests with a stopped clock.
    Datetime::setFakeNow(Datetime(2023, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(Datetime::now(), Datetime(2023, 3, 4, 5, 6, 7, 8));
    Datetime::clearFakeNow();
    EXPECT_GT(Datetime::now(), Datetime(2023, 3, 4));
}

// The monthly and yearly walks of the analytics: a month end's nextMonth is
// in the next month, so endOfMonth of it is the next month's end.
TEST(Datetime, NextMonthAndYear) {
    Datetime m = Datetime(2020, 1, 15).endOfMonth();
    DatetimeList ends = {m};
    // The assignment inside push_back moves m on, so each step starts from the month end just
    // stored: 31 January to 1 February to 29 February. Adding a fixed number of days would drift,
    // and 31 days would skip February.
    for (int i = 0; i < 3; ++i) ends.push_back(m = m.nextMonth().endOfMonth());
    EXPECT_EQ(ends, (DatetimeList{Datetime(2020, 1, 31), Datetime(2020, 2, 29),
                                  Datetime(2020, 3, 31), Datetime(2020, 4, 30)}));
    // nextMonth goes to midnight of the first day and drops the time of day.
    EXPECT_EQ(Datetime(2020, 1, 31, 10, 30).nextMonth(), Datetime(2020, 2, 1));
    EXPECT_EQ(Datetime(2020, 12, 31).nextMonth(), Datetime(2021, 1, 1));
    EXPECT_EQ(Datetime(2020, 12, 31).nextYear(), Datetime(2021, 1, 1));
    EXPECT_EQ(Datetime(2020, 1, 15).endOfYear().nextYear().endOfYear(), Datetime(2021, 12, 31));
    EXPECT_TRUE(Datetime().nextMonth().isNull());
    EXPECT_TRUE(Datetime().nextYear().isNull());
}

// Datetime - Datetime is the difference of the ptime values, so a Null side
// gives not-a-date-time; posix_time's infinities map to ours.
TEST(Datetime, SubtractionFollowsPosixSpecialValues) {
    namespace pt = boost::posix_time;
    const Datetime a(2020, 1, 2, 12), b(2020, 1, 1), null;
    EXPECT_EQ(a - b, TimeDelta(1, 12));
    // days() truncates toward zero: minus 36 hours is -1, not -2, and minus one hour is 0.
    EXPECT_EQ((b - a).days(), -1);
    EXPECT_EQ((Datetime(2020, 1, 1) - Datetime(2020, 1, 1, 1)).days(), 0);
    for (const TimeDelta& d : {null - a, a - null, null - null}) {
        EXPECT_TRUE(d.isNull()) << d;
        EXPECT_EQ(d, Null<TimeDelta>());
        EXPECT_EQ(d.days(), Null<int64_t>());
        EXPECT_EQ(d.str(), "not-a-date-time");
    }
    const pt::ptime inf(boost::date_time::pos_infin), ninf(boost::date_time::neg_infin);
    struct Case {
        pt::time_duration d;
        TimeDelta expected;
    };
    // Infinity minus itself has no defined value and becomes not-a-date-time, while opposite
    // infinities subtract to an infinity. Each row is also converted back through time_duration(),
    // so both directions must agree.
    const Case cases[] = {
        {inf - a.ptime(), TimeDelta::posInfinity()},  {a.ptime() - inf, TimeDelta::negInfinity()},
        {a.ptime() - ninf, TimeDelta::posInfinity()}, {inf - inf, TimeDelta::notADateTime()},
        {inf - ninf, TimeDelta::posInfinity()},       {a.ptime() - b.ptime(), TimeDelta(1, 12)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimeDelta(c.d), c.expected) << c.expected;
        EXPECT_EQ(TimeDelta(c.expected.time_duration()), c.expected) << c.expected;
    }
    // Positive infinity and not-a-date-time give the same days() value, so callers must test the
    // TimeDelta itself to tell them apart. Negative infinity gives the smallest int64_t.
    EXPECT_EQ(TimeDelta::posInfinity().days(), Null<int64_t>());
    EXPECT_EQ(TimeDelta::negInfinity().days(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(TimeDelta::negInfinity().str(), "-infinity");
    EXPECT_EQ(TimeDelta::posInfinity().hours(), 0);
}

// Infinities absorb finite amounts, opposite ones cancel to Null, and Null spreads through every
// sum. The order is negative infinity, finite values, Null, then positive infinity, so here Null
// does not come last as it does for Datetime.
TEST(Datetime, TimeDeltaArithmeticWithSpecialValues) {
    const TimeDelta nadt = TimeDelta::notADateTime(), inf = TimeDelta::posInfinity(),
                    ninf = TimeDelta::negInfinity(), day = Days(1);
    EXPECT_EQ(inf + day, inf);
    EXPECT_EQ(day - inf, ninf);
    EXPECT_EQ(-ninf, inf);
    EXPECT_EQ(inf + inf, inf);
    EXPECT_TRUE((inf + ninf).isNull());
    EXPECT_TRUE((inf - inf).isNull());
    EXPECT_TRUE((nadt + day).isNull());
    EXPECT_TRUE((-nadt).isNull());
    EXPECT_TRUE(std::isnan(nadt.totalSeconds()));
    EXPECT_EQ(day + Hours(-25), Hours(-1));
    EXPECT_LT(ninf, -Days(100000));
    EXPECT_LT(Days(100000), nadt);
    EXPECT_LT(nadt, inf);
    // A Datetime holds no infinity: adding a special value gives Null.
    EXPECT_TRUE((Datetime(2020, 1, 1) + inf).isNull());
    EXPECT_TRUE((Datetime(2020, 1, 1) - nadt).isNull());
    EXPECT_EQ(Datetime(2020, 1, 1) - Hours(1), Datetime(2019, 12, 31, 23));
}

TEST(KQuery, TypesAndQueries) {
    EXPECT_TRUE(KQuery::isValidKType("DAY"));
    EXPECT_TRUE(KQuery::isValidKType("MIN3"));
    EXPECT_FALSE(KQuery::isValidKType("FOO"));
    EXPECT_FALSE(KQuery::isValidKType("day"));
    EXPECT_EQ(KQuery::getKTypeInSeconds(KQuery::DAY), 86400);
    // Listed from shortest to longest; the loop demands strictly growing lengths, so two types
    // with the same number of seconds would fail.
    const std::vector<KQuery::KType> order = {
        KQuery::MIN,     KQuery::MIN3,     KQuery::MIN5, KQuery::MIN15, KQuery::MIN30,
        KQuery::MIN60,   KQuery::HOUR2,    KQuery::DAY,  KQuery::WEEK,  KQuery::MONTH,
        KQuery::QUARTER, KQuery::HALFYEAR, KQuery::YEAR};
    for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(KQuery::getKTypeInSeconds(order[i - 1]), KQuery::getKTypeInSeconds(order[i]));
    }
    // A negative start is kept as given, since the query alone has no bars to count back from.
    // With no end passed, the query is open to the right.
    KQuery q = KQueryByIndex(-1);
    EXPECT_EQ(q.start(), -1);
    EXPECT_TRUE(q.isRightOpening());
    EXPECT_EQ(q.queryType(), KQuery::INDEX);
    KQuery d = KQueryByDate(Datetime(2020, 1, 1), Datetime(2020, 2, 1), KQuery::MIN);
    EXPECT_EQ(d.startDatetime(), Datetime(2020, 1, 1));
    EXPECT_EQ(d.endDatetime(), Datetime(2020, 2, 1));
    EXPECT_TRUE(KQueryByDate(Datetime(2020, 1, 1)).endDatetime().isNull());
    // Two queries built separately from the same arguments must hash alike, so the hash may depend
    // only on their contents.
    EXPECT_EQ(KQueryByDate(Datetime(2020, 1, 1)).hash(), KQueryByDate(Datetime(2020, 1, 1)).hash());
}
