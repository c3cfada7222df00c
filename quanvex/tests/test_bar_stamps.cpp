// Bar stamps and spans of every K-line type, and Datetime's endOf* against
// the importer's period ends.
#include "quanvex/KLinePeriods.h"

#include <gtest/gtest.h>

using namespace qvx;

namespace {

// These tests pair a moment with the bar stamp or time span expected for it, and compare three
// ways of finding a period's end. The intraday cases share one day, Thursday 2 January 2020, which
// at() fills in, so a row needs only a clock time. Stamps come from getBarDatetime and spans from
// getBarSpan; the last test sets Datetime's own endOf* methods against both get_new_date and
// getBarDatetime. The tests keep no shared state and can run in any order.
Datetime at(int hh, int mm, int ss = 0) { return Datetime(2020, 1, 2, hh, mm, ss); }

}  // namespace

// A minute that is itself a stamp belongs to the bar ending there: with MIN5, 9:35 stays 9:35
// while 9:36 moves on to 9:40. Times outside the session still get a bar: 9:00 goes to the first
// one (9:35), 12:00 to the first after lunch (13:05) and 15:04 back to 15:00.
TEST(BarStamps, StampOfTheBarThatHoldsAMoment) {
    struct Case {
        KQuery::KType ktype;
        Datetime moment;
        Datetime stamp;
    };
    // A stamp can lie before its moment: Sunday 5 January belongs to the week stamped Friday the
    // 3rd, and Monday the 6th starts the week stamped the 10th. Months and longer periods take the
    // last calendar day even on a weekend, as Saturday 29 February 2020 shows. An unknown type,
    // TIMELINE and a Null moment give Null.
    const Case cases[] = {
        {KQuery::MIN, at(9, 31), at(9, 31)},
        {KQuery::MIN, at(13, 7, 30), at(13, 7)},
        {KQuery::MIN3, at(9, 31), at(9, 33)},
        {KQuery::MIN5, at(9, 31), at(9, 35)},
        {KQuery::MIN5, at(9, 35), at(9, 35)},
        {KQuery::MIN5, at(9, 36), at(9, 40)},
        {KQuery::MIN5, at(9, 0), at(9, 35)},
        {KQuery::MIN5, at(11, 30), at(11, 30)},
        {KQuery::MIN5, at(12, 0), at(13, 5)},
        {KQuery::MIN5, at(13, 1), at(13, 5)},
        {KQuery::MIN5, at(15, 0), at(15, 0)},
        {KQuery::MIN5, at(15, 4), at(15, 0)},
        {KQuery::MIN15, at(9, 31), at(9, 45)},
        {KQuery::MIN30, at(13, 1), at(13, 30)},
        {KQuery::MIN60, at(9, 31), at(10, 30)},
        {KQuery::MIN60, at(10, 31), at(11, 30)},
        {KQuery::MIN60, at(13, 1), at(14, 0)},
        {KQuery::MIN60, at(14, 1), at(15, 0)},
        {KQuery::HOUR2, at(11, 30), at(11, 30)},
        {KQuery::HOUR2, at(13, 1), at(15, 0)},
        {KQuery::DAY, at(10, 0), Datetime(2020, 1, 2)},
        {KQuery::WEEK, Datetime(2020, 1, 1), Datetime(2020, 1, 3)},   // Wednesday
        {KQuery::WEEK, Datetime(2020, 1, 5), Datetime(2020, 1, 3)},   // Sunday
        {KQuery::WEEK, Datetime(2020, 1, 6), Datetime(2020, 1, 10)},  // Monday
        {KQuery::MONTH, Datetime(2020, 2, 3, 9, 31), Datetime(2020, 2, 29)},
        {KQuery::QUARTER, Datetime(2020, 5, 3), Datetime(2020, 6, 30)},
        {KQuery::HALFYEAR, Datetime(2020, 7, 1), Datetime(2020, 12, 31)},
        {KQuery::YEAR, Datetime(2020, 3, 3), Datetime(2020, 12, 31)},
        {"FOO", at(10, 0), Datetime()},
        {KQuery::TIMELINE, at(10, 0), Datetime()},
        {KQuery::DAY, Datetime(), Datetime()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getBarDatetime(c.ktype, c.moment), c.stamp) << c.ktype << " " << c.moment;
    }
}

// Both ends of a span are inclusive, so neighbours must meet without overlap: the 9:35 bar of MIN5
// ends one microsecond before 9:36, where the 9:40 bar starts.
TEST(BarStamps, SpansHoldTheFinerBars) {
    struct Case {
        KQuery::KType ktype;
        Datetime moment;
        Period span;
    };
    const Datetime eod = Datetime(2020, 1, 2).endOfDay();
    const Datetime day = Datetime(2020, 1, 2);
    // The last microsecond of a minute.
    auto upTo = [](const Datetime& minute) { return minute + Minutes(1) - Microseconds(1); };
    // A week spans Monday to the end of Sunday although its stamp is the Friday, so the week of 3
    // January 2020 starts in 2019. An unknown type gives a span of just the moment, not Null as
    // the stamp does.
    const Case cases[] = {
        // Intraday spans hold every moment that the stamp rule puts in the
        // bar: the seconds of its minutes, the time before the session's
        // first bar, the lunch break in the afternoon's first bar, the rest
        // of the day in the 15:00 bar.
        {KQuery::MIN, at(9, 31), {at(9, 31), upTo(at(9, 31))}},
        {KQuery::MIN, at(9, 31, 30), {at(9, 31), upTo(at(9, 31))}},
        {KQuery::MIN5, at(9, 35), {day, upTo(at(9, 35))}},
        {KQuery::MIN5, at(9, 25), {day, upTo(at(9, 35))}},
        {KQuery::MIN5, at(9, 30, 59), {day, upTo(at(9, 35))}},
        {KQuery::MIN5, at(9, 40), {at(9, 36), upTo(at(9, 40))}},
        {KQuery::MIN5, at(11, 30, 30), {at(11, 26), upTo(at(11, 30))}},
        {KQuery::MIN5, at(13, 2), {at(11, 31), upTo(at(13, 5))}},
        {KQuery::MIN5, at(15, 0, 30), {at(14, 56), eod}},
        {KQuery::MIN15, at(9, 25), {day, upTo(at(9, 45))}},
        {KQuery::MIN30, at(10, 0, 30), {day, upTo(at(10, 0))}},
        {KQuery::MIN60, at(10, 30), {day, upTo(at(10, 30))}},
        {KQuery::MIN60, at(11, 0), {at(10, 31), upTo(at(11, 30))}},
        {KQuery::HOUR2, at(14, 0), {at(11, 31), eod}},
        {KQuery::DAY, at(15, 0), {Datetime(2020, 1, 2), eod}},
        {KQuery::WEEK,
         Datetime(2020, 1, 3),
         {Datetime(2019, 12, 30), Datetime(2020, 1, 5).endOfDay()}},
        {KQuery::MONTH,
         Datetime(2020, 2, 29),
         {Datetime(2020, 2, 1), Datetime(2020, 2, 29).endOfDay()}},
        {KQuery::YEAR,
         Datetime(2020, 12, 31),
         {Datetime(2020, 1, 1), Datetime(2020, 12, 31).endOfDay()}},
        {"FOO", at(10, 0), {at(10, 0), at(10, 0)}},
    };
    for (const Case& c : cases) {
        const Period p = getBarSpan(c.ktype, c.moment);
        EXPECT_EQ(p.first, c.span.first) << c.ktype << " " << c.moment;
        EXPECT_EQ(p.second, c.span.second) << c.ktype << " " << c.moment;
    }
}

// The ends that aggregation keys use (Datetime::endOf*) are the importer's
// period ends and the bar stamps, for every day of a leap year.
TEST(BarStamps, EndOfEqualsTheImportersStamps) {
    struct Rule {
        KQuery::KType ktype;
        Datetime (Datetime::*end)() const;
    };
    const Rule rules[] = {
        {KQuery::WEEK, &Datetime::endOfWeek},       {KQuery::MONTH, &Datetime::endOfMonth},
        {KQuery::QUARTER, &Datetime::endOfQuarter}, {KQuery::HALFYEAR, &Datetime::endOfHalfyear},
        {KQuery::YEAR, &Datetime::endOfYear},
    };
    // Stepping over every day also reaches weeks that cross the year: Thursday 31 December 2020
    // has its week end on 1 January 2021.
    for (Datetime d(2020, 1, 1); d < Datetime(2021, 1, 1); d = d.nextDay()) {
        for (const Rule& r : rules) {
            // The inner parentheses are needed because a call binds tighter than the member
            // pointer operator.
            const Datetime end = (d.*r.end)();
            EXPECT_EQ(end, get_new_date(r.ktype, d.number()).second) << r.ktype << " " << d;
            // Ten hours are added to show that the time of day does not move the stamp.
            EXPECT_EQ(end, getBarDatetime(r.ktype, d + Hours(10))) << r.ktype << " " << d;
        }
        // Weeks start on Monday, so four days later is Friday, day 5 when Sunday counts as 0. This
        // holds for Sundays too: 5 January goes back to 30 December and forward to the 3rd.
        EXPECT_EQ(d.endOfWeek(), d.startOfWeek() + Days(4)) << d;
        EXPECT_EQ(d.endOfWeek().dayOfWeek(), 5) << d;
    }
}
