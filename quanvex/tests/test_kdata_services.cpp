// The generated market and the K-data services over it: bar stamps of every
// type, derivation of the coarser types, whole-period getKData, queries,
// index ranges, market values and the trading calendar.
#include "quanvex/KData.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/StockManager.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/testing/SecondsDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <set>

using namespace qvx;

namespace {

// 2020-01-02 is a Thursday; 2020-01-07 is a holiday and 2020-01-03 a half day.
MarketSpec minuteSpec() {
    // Two stocks besides the index, thirty trading days with minute bars. The thirty days skip
    // weekends and the holiday, so they run from January 2 to Thursday, February 13, and the
    // tests' counts and positions rest on that.
    MarketSpec spec{2, Datetime(2020, 1, 2), 30, true};
    spec.holidays = {Datetime(2020, 1, 7)};
    spec.halfDays = {Datetime(2020, 1, 3)};
    return spec;
}

// The market is built once and shared by the tests of this suite, which GoogleTest runs together
// even though other suites stand between them in the source. A test here must therefore leave the
// StockManager as it found it, since a changed or reset market would reach the tests that follow.
class MinuteMarket : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new MarketFixture(MarketFixture::build(minuteSpec()));
    }
    static void TearDownTestSuite() {
        delete fixture;
        StockManager::instance().reset();
    }
    static MarketFixture* fixture;
    // The first generated stock, SH600000, looked up in the fixture on each call and not kept in
    // the test object.
    Stock stock() const { return fixture->stocks().front(); }
};
MarketFixture* MinuteMarket::fixture = nullptr;

// Packs each time of day into one number, hour times 100 plus minute, so 9:31 becomes 931 and
// 15:00 becomes 1500. The set drops repeats across days and sorts, which makes its first element
// the earliest bar time.
std::set<long> timesOfDay(const KRecordList& bars) {
    std::set<long> out;
    for (const KRecord& k : bars) out.insert(k.datetime.hour() * 100 + k.datetime.minute());
    return out;
}

// The null end leaves the range open, so the query runs from the first bar to the last of the
// given type.
KRecordList all(const Stock& s, const KQuery::KType& k) {
    return s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
}

}  // namespace

TEST_F(MinuteMarket, TheIndexStockAndTheCalendarExist) {
    StockManager& sm = StockManager::instance();
    const Stock index = getStock("SH000001");
    ASSERT_FALSE(index.isNull());
    EXPECT_EQ(sm.getMarketStock("SH"), index);
    EXPECT_TRUE(getStock("SH999999").isNull());
    // The two stocks of the spec plus the index, which is a stock in the list like the others.
    EXPECT_EQ(sm.getStockList().size(), 3u);
    EXPECT_EQ(stock().market_code(), "SH600000");
    EXPECT_TRUE(sm.dataReady());
    EXPECT_TRUE(sm.isHoliday(Datetime(2020, 1, 7)));

    const DatetimeList days = fixture->tradingDays();
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(sm.getTradingCalendar(KQueryByIndex(0), "SH"), days);
    EXPECT_EQ(std::count(days.begin(), days.end(), Datetime(2020, 1, 7)), 0);
    for (const Datetime& d : days) EXPECT_TRUE(d.dayOfWeek() >= 1 && d.dayOfWeek() <= 5) << d;
    struct Case {
        KQuery q;
        DatetimeList expected;
    };
    // Index ends are exclusive and negative positions count from the end: with thirty days, -3 to
    // -1 means 27 to 29 and gives days 27 and 28. A start before the first day is cut to 0, as
    // -100 shows. Date ends are exclusive too, so January 6 to 9 gives the 6th and the 8th, the
    // 7th being a holiday. A range over a weekend or past the data is empty, not an error.
    const Case cases[] = {
        {KQueryByIndex(-1, Null<int64_t>()), {days.back()}},
        {KQueryByIndex(-3, -1), {days[27], days[28]}},
        {KQueryByIndex(-100, 2), {days[0], days[1]}},
        {KQueryByDate(Datetime(2020, 1, 6), Datetime(2020, 1, 9)),
         {Datetime(2020, 1, 6), Datetime(2020, 1, 8)}},
        {KQueryByDate(Datetime(2020, 1, 4), Datetime(2020, 1, 6)), {}},
        {KQueryByDate(Datetime(2021, 1, 1)), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(sm.getTradingCalendar(c.q, "SH"), c.expected) << c.q;
    // Asking for another exchange must not fall back on the Shanghai days.
    EXPECT_TRUE(sm.getTradingCalendar(KQueryByIndex(0), "SZ").empty());
    // The calendar also answers for intraday types, with bar stamps in place of days: the last two
    // 60-minute bars of a full day end at 14:00 and 15:00.
    EXPECT_EQ(sm.getTradingCalendar(KQueryByIndex(-2, Null<int64_t>(), KQuery::MIN60), "SH"),
              (DatetimeList{days.back() + Hours(14), days.back() + Hours(15)}));
}

TEST_F(MinuteMarket, BarsAreStampedAsTheImporterStampsThem) {
    const Stock s = stock();
    const KRecordList day = all(s, KQuery::DAY);
    ASSERT_EQ(day.size(), 30u);
    const Datetime full = Datetime(2020, 1, 2), half = Datetime(2020, 1, 3);
    // Takes the half-open span from midnight to the next midnight, so an intraday query yields the
    // bars of that one day.
    auto onDay = [&s](const KQuery::KType& k, const Datetime& d) {
        return s.getKRecordList(KQueryByDate(d, d + Days(1), k));
    };
    struct Case {
        KQuery::KType ktype;
        size_t perDay, perHalfDay;
        std::set<long> some;  // times of day every full day has
    };
    // Bars are stamped with the end of their span, so the first minute bar is 9:31 and the first
    // after lunch 13:01. A full day has 240 minutes, and a half day keeps the 120 of the morning.
    // Each perDay is 240 divided by the length of the bar, for example 240 / 15 = 16.
    const Case cases[] = {
        {KQuery::MIN, 240, 120, {931, 1130, 1301, 1500}},
        {KQuery::MIN5, 48, 24, {935, 1130, 1305, 1500}},
        {KQuery::MIN15, 16, 8, {945, 1130, 1315, 1500}},
        {KQuery::MIN30, 8, 4, {1000, 1130, 1330, 1500}},
        {KQuery::MIN60, 4, 2, {1030, 1130, 1400, 1500}},
        {KQuery::HOUR2, 2, 1, {1130, 1500}},
    };
    for (const Case& c : cases) {
        const KRecordList f = onDay(c.ktype, full), h = onDay(c.ktype, half);
        EXPECT_EQ(f.size(), c.perDay) << c.ktype;
        EXPECT_EQ(h.size(), c.perHalfDay) << c.ktype;
        // A half day stops at the morning close, so its last bar is stamped 11:30 for every type
        // in the table.
        EXPECT_EQ(h.back().datetime, half + Hours(11) + Minutes(30)) << c.ktype;
        const std::set<long> t = timesOfDay(f);
        for (long hhmm : c.some) EXPECT_EQ(t.count(hhmm), 1u) << c.ktype << " " << hhmm;
        // Both sets are sorted, so this compares the earliest times. The count check above would
        // miss an additional bar standing before the first listed one.
        EXPECT_EQ(*t.begin(), *c.some.begin()) << c.ktype;
        // One of the thirty days is the half day. For minute bars that makes 29 * 240 + 120 =
        // 7080.
        EXPECT_EQ(all(s, c.ktype).size(), 29 * c.perDay + c.perHalfDay) << c.ktype;
    }
    EXPECT_EQ(timesOfDay(onDay(KQuery::MIN60, full)), (std::set<long>{1030, 1130, 1400, 1500}));
    EXPECT_EQ(timesOfDay(onDay(KQuery::HOUR2, full)), (std::set<long>{1130, 1500}));

    // Every bar carries the stamp of its own type, and the coarse types'
    // stamps are the days' Fridays and period ends.
    for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
        for (const KRecord& r : all(s, k)) {
            // A bar's stamp must map to itself. Grouping relies on this, because a finer bar
            // belongs to the coarse bar whose stamp getBarDatetime returns for it.
            ASSERT_EQ(getBarDatetime(k, r.datetime), r.datetime) << k << " " << r.datetime;
        }
    }
    // The last trading day is a Thursday, so the last week bar carries the stamp of a Friday that
    // has no day bar of its own.
    for (const KRecord& r : all(s, KQuery::WEEK)) EXPECT_EQ(r.datetime.dayOfWeek(), 5);
    EXPECT_EQ(all(s, KQuery::MONTH).front().datetime, Datetime(2020, 1, 31));
    // Stamps are calendar period ends, not last trading days: the year bar is dated December 31
    // although the data stop in February.
    EXPECT_EQ(all(s, KQuery::YEAR).front().datetime, Datetime(2020, 12, 31));
    // Day bars are stamped at midnight, without a time of day. Date queries and market values on
    // daily data depend on it.
    for (const KRecord& r : day) EXPECT_EQ(r.datetime, r.datetime.startOfDay());
}

// Each coarse bar aggregates exactly the finer bars stamped into it:
// computed here from the stamps alone, independently of the grouping code.
TEST_F(MinuteMarket, CoarserTypesAggregateTheFinerOnes) {
    // Each pair names the finer type to sum and the coarser type to check. Types longer than a day
    // are checked against day bars, and day bars in turn against minutes, so the pairs link every
    // type back to the minute bars.
    const std::pair<KQuery::KType, KQuery::KType> derivations[] = {
        {KQuery::MIN, KQuery::MIN5},    {KQuery::MIN5, KQuery::MIN15},
        {KQuery::MIN5, KQuery::MIN30},  {KQuery::MIN5, KQuery::MIN60},
        {KQuery::MIN5, KQuery::HOUR2},  {KQuery::MIN, KQuery::DAY},
        {KQuery::DAY, KQuery::WEEK},    {KQuery::DAY, KQuery::MONTH},
        {KQuery::DAY, KQuery::QUARTER}, {KQuery::DAY, KQuery::HALFYEAR},
        {KQuery::DAY, KQuery::YEAR},
    };
    for (const Stock& s : {fixture->index(), stock()}) {
        for (const auto& [fine, coarse] : derivations) {
            const KRecordList f = all(s, fine), c = all(s, coarse);
            // This position is kept across the coarse bars and not reset, so both lists are walked
            // once in step and a finer bar can be counted in one coarse bar only.
            size_t i = 0;
            for (const KRecord& bar : c) {
                KRecord agg(bar.datetime);
                size_t n = 0;
                // Takes finer bars as long as they are stamped into the current coarse bar. It
                // relies on both lists being in ascending time order: a finer bar out of place
                // would end the run early and leave the walk stuck there.
                for (; i < f.size() && getBarDatetime(coarse, f[i].datetime) == bar.datetime;
                     ++i, ++n) {
                    const KRecord& x = f[i];
                    // The first finer bar supplies the open and the starting high and low. Amount
                    // and count start at 0 because the lines below add this same bar as well;
                    // seeding them here would count it twice.
                    if (n == 0)
                        agg = KRecord(bar.datetime, x.openPrice, x.highPrice, x.lowPrice, 0, 0, 0);
                    agg.highPrice = std::max(agg.highPrice, x.highPrice);
                    agg.lowPrice = std::min(agg.lowPrice, x.lowPrice);
                    agg.closePrice = x.closePrice;
                    agg.transAmount += x.transAmount;
                    agg.transCount += x.transCount;
                }
                // A coarse bar without finer bars must not exist, so a week or month with no
                // trading may not leave an empty bar behind.
                ASSERT_GT(n, 0u) << fine << "->" << coarse << " " << bar.datetime;
                EXPECT_EQ(agg.openPrice, bar.openPrice);
                EXPECT_EQ(agg.highPrice, bar.highPrice);
                EXPECT_EQ(agg.lowPrice, bar.lowPrice);
                EXPECT_EQ(agg.closePrice, bar.closePrice);
                // Amounts are sums of floating-point numbers, whose last digits depend on the
                // order of adding, so a relative error of one millionth is allowed: 1 on an amount
                // of 1,000,000. Prices are picked and not summed, hence the exact comparisons
                // above.
                EXPECT_NEAR(agg.transAmount, bar.transAmount, 1e-6 * bar.transAmount);
                EXPECT_EQ(agg.transCount, bar.transCount);
            }
            // Finer bars left over would belong to no coarse bar. The loop over the coarse bars
            // alone would not notice them.
            EXPECT_EQ(i, f.size()) << fine << "->" << coarse;
            // The same result is asked of the fixture's own derivation, this time with exact
            // equality of whole lists, amounts included.
            EXPECT_EQ(MarketFixture::derive(f, coarse), c) << fine << "->" << coarse;
        }
    }
}

TEST(MarketFixture, SameSeedSameMarket) {
    // Builds a market and reads it back through the StockManager, so the comparison covers the
    // index and the registered stocks, not just what the fixture object holds. The lists are
    // gathered before the next build changes the global market.
    auto bars = [](const MarketSpec& spec) {
        MarketFixture m = MarketFixture::build(spec);
        std::vector<KRecordList> out;
        for (const Stock& s : StockManager::instance().getStockList()) {
            for (const KQuery::KType& k : MarketFixture::kTypes(spec.withMinutes))
                out.push_back(all(s, k));
        }
        return out;
    };
    MarketSpec spec{3, Datetime(2021, 3, 1), 25, false, 7};
    const auto a = bars(spec);
    EXPECT_EQ(a, bars(spec));
    spec.seed = 8;
    // Only the seed differs from the first market, so a generator that ignored it would fail here
    // while passing the equality check above.
    EXPECT_NE(a, bars(spec));
    // Prices on the 0.01 grid, whole lots, high and low around open and close.
    for (const KRecordList& list : a) {
        for (const KRecord& k : list) {
            for (double p : {k.openPrice, k.highPrice, k.lowPrice, k.closePrice}) {
                // Rounding to cents and back must give the same price: 12.34 stays 12.34, while
                // 12.345 would move. The comparison allows a few units in the last place, as most
                // cent values have no exact binary form.
                ASSERT_DOUBLE_EQ(std::round(p * 100) / 100, p);
            }
            ASSERT_LE(k.lowPrice, std::min(k.openPrice, k.closePrice));
            ASSERT_GE(k.highPrice, std::max(k.openPrice, k.closePrice));
            // A lot is 100, so the remainder of each count after division by 100 must be zero.
            ASSERT_EQ(std::fmod(k.transCount, 100.0), 0.0);
            ASSERT_GT(k.transAmount, 0.0);
        }
    }
    // No days: the market, its index and stocks exist, with no bars.
    MarketFixture empty = MarketFixture::build({1, Datetime(2020, 1, 2), 0});
    EXPECT_FALSE(getStock("SH000001").isNull());
    EXPECT_TRUE(StockManager::instance().getTradingCalendar(KQueryByIndex(0)).empty());
    // This test has no suite teardown to rely on, so it clears the global market itself.
    StockManager::instance().reset();
}

// A KData's getKData covers whole periods of both types.
TEST_F(MinuteMarket, GetKDataCoversWholePeriods) {
    const Stock s = stock();
    struct Case {
        const char* what;
        KQuery context;
        KQuery::KType ktype;
        Datetime first, last;
        size_t count;
    };
    // Each row gives the context, the type asked of it, and the first stamp, last stamp and number
    // of bars expected. The weekly row selects the week bars of January 10 and 17, hence the days
    // from Monday the 6th to the 17th: nine, without the holiday. The monthly row has 22 weekdays
    // from January 2 on, less the holiday, which makes 21. The 14:00 bar of 60 minutes covers
    // 13:01 to 14:00, so its twelve 5-minute bars begin at 13:05.
    const Case cases[] = {
        {"a daily context gets every minute of its last day", KQueryByIndex(0, 3), KQuery::MIN,
         Datetime(2020, 1, 2, 9, 31), Datetime(2020, 1, 6, 15, 0), 240 + 120 + 240},
        {"and every 60-minute bar", KQueryByIndex(0, 3), KQuery::MIN60,
         Datetime(2020, 1, 2, 10, 30), Datetime(2020, 1, 6, 15, 0), 4 + 2 + 4},
        {"a weekly context gets the days from its week's Monday",
         KQueryByDate(Datetime(2020, 1, 9), Datetime(2020, 1, 18), KQuery::WEEK), KQuery::DAY,
         Datetime(2020, 1, 6), Datetime(2020, 1, 17), 9},
        {"the first week holds Thursday and Friday", KQueryByIndex(0, 1, KQuery::WEEK), KQuery::DAY,
         Datetime(2020, 1, 2), Datetime(2020, 1, 3), 2},
        {"and their minutes", KQueryByIndex(0, 1, KQuery::WEEK), KQuery::MIN5,
         Datetime(2020, 1, 2, 9, 35), Datetime(2020, 1, 3, 11, 30), 48 + 24},
        {"a monthly context gets its month's days", KQueryByIndex(0, 1, KQuery::MONTH), KQuery::DAY,
         Datetime(2020, 1, 2), Datetime(2020, 1, 31), 21},
        {"a minute context gets the day bars of its days",
         KQueryByDate(Datetime(2020, 1, 3, 10, 0), Datetime(2020, 1, 6, 10, 0), KQuery::MIN),
         KQuery::DAY, Datetime(2020, 1, 3), Datetime(2020, 1, 6), 2},
        {"a minute context gets the week bar of its week",
         KQueryByDate(Datetime(2020, 1, 6, 10, 0), Datetime(2020, 1, 6, 11, 0), KQuery::MIN),
         KQuery::WEEK, Datetime(2020, 1, 10), Datetime(2020, 1, 10), 1},
        {"a 5-minute bar gets its five minutes",
         KQueryByDate(Datetime(2020, 1, 2, 9, 35), Datetime(2020, 1, 2, 9, 36), KQuery::MIN5),
         KQuery::MIN, Datetime(2020, 1, 2, 9, 31), Datetime(2020, 1, 2, 9, 35), 5},
        {"a 60-minute bar gets its 5-minute bars",
         KQueryByDate(Datetime(2020, 1, 2, 14, 0), Datetime(2020, 1, 2, 14, 1), KQuery::MIN60),
         KQuery::MIN5, Datetime(2020, 1, 2, 13, 5), Datetime(2020, 1, 2, 14, 0), 12},
    };
    for (const Case& c : cases) {
        const KData ctx = s.getKData(c.context);
        // Without this check, an empty context would make the calls to front and back below
        // invalid.
        ASSERT_FALSE(ctx.empty()) << c.what;
        const KData k = ctx.getKData(c.ktype);
        ASSERT_EQ(k.size(), c.count) << c.what;
        EXPECT_EQ(k.front().datetime, c.first) << c.what;
        EXPECT_EQ(k.back().datetime, c.last) << c.what;
        EXPECT_EQ(k.getStock(), s) << c.what;
        EXPECT_EQ(k.getQuery().kType(), c.ktype) << c.what;
        // The result carries a date query even when the context was asked by index, because
        // positions in one bar type mean nothing in another.
        EXPECT_EQ(k.getQuery().queryType(), KQuery::DATE) << c.what;
        // The same span as the query getOtherQueryByDate gives.
        EXPECT_EQ(k.getQuery(),
                  ctx.getOtherQueryByDate(ctx.front().datetime, ctx.back().datetime, c.ktype))
            << c.what;
    }
    const KData days = s.getKData(KQueryByIndex(3, 5));
    // Asking for the context's own type gives back an equal KData, and the query is part of that:
    // the index query stays and does not become a date query.
    EXPECT_EQ(days.getKData(KQuery::DAY), days);
    EXPECT_EQ(KData().getKData(KQuery::MIN), KData());
    // Contexts that hold no bars, be it an index range past the thirty days or a weekend, give an
    // empty result, as does an unknown type name.
    EXPECT_TRUE(s.getKData(KQueryByIndex(100, 200)).getKData(KQuery::MIN).empty());
    EXPECT_EQ(s.getKData(KQueryByDate(Datetime(2020, 1, 4), Datetime(2020, 1, 6)))
                  .getKData(KQuery::MIN)
                  .size(),
              0u);
    EXPECT_TRUE(days.getKData("FOO").empty());
    // Incremental steps ask for the query from one bar to the last.
    const KQuery q = days.getOtherQueryByDate(days[1].datetime, days.back().datetime, KQuery::MIN);
    EXPECT_EQ(q.startDatetime(), days[1].datetime);
    // Ends are exclusive, so the query must reach midnight after the last day, or it would lose
    // that day's minutes. The days here are positions 3 and 4, January 8 and 9, so the end is
    // January 10.
    EXPECT_EQ(q.endDatetime(), days.back().datetime + Days(1));
    EXPECT_EQ(q.recoverType(), KQuery::NO_RECOVER);
    // A null end date leaves the query open on the right instead of ending it at some last bar.
    EXPECT_TRUE(
        days.getOtherQueryByDate(days[1].datetime, Datetime(), KQuery::MIN).isRightOpening());
}

TEST_F(MinuteMarket, QueriesPositionsAndRanges) {
    const Stock s = stock();
    const KRecordList day = all(s, KQuery::DAY);
    struct Case {
        KQuery q;
        size_t first;  // position in the whole list
        size_t count;
    };
    // The start is rounded up to the next bar: January 6 at 10:00 lies after that day's midnight
    // stamp, so the first bar is January 8, position 3, with 27 bars left. An end of 1000 is cut
    // to the list size, giving positions 28 and 29. Reversed ranges, a start at the list size and
    // an invalid query type give nothing.
    const Case cases[] = {
        {KQueryByIndex(-1, Null<int64_t>()), 29, 1},
        {KQueryByIndex(-1), 29, 1},
        {KQueryByIndex(-5, -2), 25, 3},
        {KQueryByIndex(-100), 0, 30},
        {KQueryByIndex(28, 1000), 28, 2},
        {KQueryByIndex(5, 3), 0, 0},
        {KQueryByIndex(30), 0, 0},
        {KQueryByDate(Datetime(2020, 1, 6), Datetime(2020, 1, 9)), 2,
         2},  // end exclusive, 7th a holiday
        {KQueryByDate(Datetime(2020, 1, 6, 10)), 3, 27},
        {KQueryByDate(Datetime(), Datetime(2020, 1, 3)), 0, 1},
        {KQueryByDate(Datetime(2020, 1, 4), Datetime(2020, 1, 6)), 0, 0},
        {KQuery(0, 10, KQuery::DAY, KQuery::NO_RECOVER, KQuery::INVALID), 0, 0},
    };
    for (const Case& c : cases) {
        const KData k = s.getKData(c.q);
        ASSERT_EQ(k.size(), c.count) << c.q;
        size_t start = 99, end = 99;
        EXPECT_EQ(s.getIndexRange(c.q, start, end), c.count > 0) << c.q;
        // Positions are compared only for ranges that hold bars; the first value of an empty row
        // is a filler.
        if (!c.count) continue;
        EXPECT_EQ(k.startPos(), c.first) << c.q;
        EXPECT_EQ(k.lastPos(), c.first + c.count - 1) << c.q;
        EXPECT_EQ(start, c.first) << c.q;
        // getIndexRange gives an exclusive end while lastPos is the last bar itself: for -5 to -2
        // the range is 25 to 28 and lastPos is 27.
        EXPECT_EQ(end, c.first + c.count) << c.q;
        EXPECT_EQ(k.front(), day[c.first]) << c.q;
        EXPECT_EQ(k.back(), day[c.first + c.count - 1]) << c.q;
        // The bars must lie contiguously in memory, as callers may step through them from data().
        EXPECT_EQ(k.data() + c.count - 1, &k.back());
        EXPECT_EQ(s.getDatetimeList(c.q), k.getDatetimeList()) << c.q;
    }
    // A KData keeps its bars when the stock's list is replaced.
    Stock other("SH", "900001", "other");
    // This stock is built by hand and not registered, so replacing its list leaves the shared
    // market alone.
    other.setKRecordList(KQuery::DAY, day);
    const KData before = other.getKData(KQueryByIndex(-3));
    other.setKRecordList(KQuery::DAY, {});
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before.back(), day.back());
    EXPECT_TRUE(other.getKData(KQueryByIndex(-3)).empty());
}

TEST_F(MinuteMarket, MarketValueIsTheLastCloseAtOrBeforeTheDate) {
    const Stock s = stock();
    const KRecordList day = all(s, KQuery::DAY);
    const KRecordList min = all(s, KQuery::MIN);
    struct Case {
        Datetime date;
        KQuery::KType ktype;
        double expected;
    };
    // The value is the close of the latest bar stamped at or before the date. Minute bar 29 is the
    // one of 10:00, so 10:00:30 still takes its close, the 10:01 bar being later. Dates before the
    // first bar, a null date and an unknown type give 0.0.
    const Case cases[] = {
        {day[3].datetime, KQuery::DAY, day[3].closePrice},
        {day[3].datetime + Hours(10), KQuery::DAY, day[3].closePrice},
        {Datetime(2020, 1, 7, 12), KQuery::DAY, day[2].closePrice},  // the holiday after day 2
        {day.back().datetime + Days(30), KQuery::DAY, day.back().closePrice},
        {Datetime(2020, 1, 1), KQuery::DAY, 0.0},
        {Datetime(), KQuery::DAY, 0.0},
        {min[29].datetime + Seconds(30), KQuery::MIN, min[29].closePrice},
        {day[1].datetime, "FOO", 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.getMarketValue(c.date, c.ktype), c.expected) << c.date << " " << c.ktype;
    }
    EXPECT_EQ(Stock().getMarketValue(day[1].datetime, KQuery::DAY), 0.0);
}

// The same stock read through a driver of whole-second stamps answers every
// range and market value as with its bars in memory: an empty range is no
// range (although the driver counts it true), and a date at a bar's own time
// values the position at that bar's close.
TEST(DriverRoad, RangesAndMarketValuesAsInMemory) {
    MarketFixture::build(minuteSpec());
    // Taken before the driver stocks are set up below, because the same code then looks up the
    // stock read through the driver.
    const Stock memory = getStock("SH600000");
    const KRecordList day = all(memory, KQuery::DAY);
    const KRecordList min5 = all(memory, KQuery::MIN5);
    SecondsDriver::servingCopiesOf(StockManager::instance().getStockList());
    const Stock driver = getStock("SH600000");
    // Confirms that the driver delivers bars at all; otherwise many comparisons below could not
    // tell a failing driver from an empty range.
    ASSERT_TRUE(driver.getKRecordList(KQueryByIndex(0, 1)).size() == 1);

    const Datetime holiday(2020, 1, 7), saturday(2020, 1, 4), after = day.back().datetime + Days(3);
    // The microsecond bounds fall between whole seconds. From day 3's stamp to one microsecond
    // later holds that bar, while from one microsecond after it to day 4 holds none. Bounds simply
    // cut to seconds would turn the first into an empty range and let the second include day 3.
    const std::vector<KQuery> queries = {
        KQueryByDate(holiday, holiday.nextDay()),
        KQueryByDate(saturday, saturday.nextDay()),
        KQueryByDate(after, after.nextDay()),
        KQueryByDate(Datetime(2019, 12, 1), Datetime(2020, 1, 2)),
        KQueryByDate(day[3].datetime, day[3].datetime.nextDay()),
        KQueryByDate(day[3].datetime, day[3].datetime + Microseconds(1)),
        KQueryByDate(day[3].datetime + Microseconds(1), day[4].datetime),
        KQueryByDate(day[3].datetime - Microseconds(1), day[3].datetime),
        KQueryByDate(Datetime::min(), day[5].datetime + Microseconds(1)),
        KQueryByDate(day[28].datetime),
        KQueryByDate(min5[7].datetime, min5[9].datetime, KQuery::MIN5),
        KQueryByDate(min5[7].datetime + Seconds(1), min5[7].datetime + Seconds(2), KQuery::MIN5),
        KQueryByIndex(-1),
        KQueryByIndex(30),
        KQueryByIndex(5, 3),
    };
    for (const KQuery& q : queries) {
        // Both sides start from the same value, which no real position here equals by design of
        // the check: if one road wrote to its outputs and the other did not, the comparison below
        // would show it.
        size_t ms = 77, me = 77, ds = 77, de = 77;
        const bool inMemory = memory.getIndexRange(q, ms, me);
        EXPECT_EQ(driver.getIndexRange(q, ds, de), inMemory) << q;
        EXPECT_EQ(ds, ms) << q;  // untouched (77) when there is no range
        EXPECT_EQ(de, me) << q;
        const KData km = memory.getKData(q), kd = driver.getKData(q);
        ASSERT_EQ(kd.size(), km.size()) << q;
        // An empty KData has no first position to compare.
        if (!km.empty()) {
            EXPECT_EQ(kd.startPos(), km.startPos()) << q;
            EXPECT_TRUE(std::equal(km.begin(), km.end(), kd.begin())) << q;
        }
    }

    struct Value {
        Datetime date;
        KQuery::KType ktype;
        double expected;
    };
    // One microsecond before a bar's stamp must still give the previous close, and one after it
    // the bar's own. The 5-minute rows do the same a full second before the stamp.
    const Value values[] = {
        {day[3].datetime, KQuery::DAY, day[3].closePrice},
        {day[3].datetime - Microseconds(1), KQuery::DAY, day[2].closePrice},
        {day[3].datetime + Microseconds(1), KQuery::DAY, day[3].closePrice},
        {day[0].datetime, KQuery::DAY, day[0].closePrice},
        {day.back().datetime, KQuery::DAY, day.back().closePrice},
        {holiday + Hours(12), KQuery::DAY, day[2].closePrice},
        {min5[9].datetime, KQuery::MIN5, min5[9].closePrice},
        {min5[9].datetime - Seconds(1), KQuery::MIN5, min5[8].closePrice},
        {Datetime(2020, 1, 1), KQuery::DAY, 0.0},
    };
    for (const Value& v : values) {
        EXPECT_EQ(memory.getMarketValue(v.date, v.ktype), v.expected) << v.date << " " << v.ktype;
        EXPECT_EQ(driver.getMarketValue(v.date, v.ktype), v.expected) << v.date << " " << v.ktype;
    }
    StockManager::instance().reset();
}

namespace {

// Counts the position look-ups that all its clones are asked for (not the
// ones its own reads make).
class CountingDriver : public SecondsDriver {
public:
    // The base class gets its own shared pointer first and the member takes over the argument
    // afterwards, so the move does not empty what the base receives. The member is kept for clone.
    CountingDriver(std::shared_ptr<const Bars> bars, std::shared_ptr<std::atomic<int>> asked)
        : SecondsDriver(bars), m_bars(std::move(bars)), m_asked(std::move(asked)) {}
    // Clones share the counter but start with their own reading flag. The counter is atomic
    // because clones may be asked from different threads.
    KDataDriverPtr clone() override { return std::make_shared<CountingDriver>(m_bars, m_asked); }
    bool getIndexRangeByDate(const std::string& market, const std::string& code,
                             const KQuery& query, size_t& start, size_t& end) override {
        if (!m_reading) ++*m_asked;
        return SecondsDriver::getIndexRangeByDate(market, code, query, start, end);
    }
    KRecordList getKRecordList(const std::string& market, const std::string& code,
                               const KQuery& query) override {
        // The look-up is virtual, so one made by the base class during this read arrives in the
        // override above. The flag keeps it out of the count. It is a plain bool, which relies on
        // one driver object serving one thread at a time.
        m_reading = true;
        KRecordList bars = SecondsDriver::getKRecordList(market, code, query);
        m_reading = false;
        return bars;
    }

private:
    std::shared_ptr<const Bars> m_bars;
    std::shared_ptr<std::atomic<int>> m_asked;
    bool m_reading = false;
};

}  // namespace

// A read through a driver asks for no position: the first bar's position is
// asked when first needed, once for a KData and all its copies, from many
// threads at once, and equals the position in memory.
TEST(DriverRoad, PositionAskedOnceWhenFirstNeeded) {
    MarketFixture::build(minuteSpec());
    const Stock memory = getStock("SH600000");
    auto bars = std::make_shared<SecondsDriver::Bars>();
    (*bars)["SH600000"][KQuery::DAY] = all(memory, KQuery::DAY);
    auto asked = std::make_shared<std::atomic<int>>(0);
    Stock driver(memory.info());
    driver.setKDataDriver(std::make_shared<CountingDriver>(bars, asked));

    // The start is later than the midnight stamp of January 6, so the first bar is January 8, at
    // position 3. A position wrongly left at 0 would be noticed.
    const KQuery q = KQueryByDate(Datetime(2020, 1, 6, 10));
    const KData k = driver.getKData(q);
    ASSERT_EQ(k.size(), memory.getKData(q).size());
    // Knowing the number of bars needs no position, so neither the read nor size may have asked.
    EXPECT_EQ(*asked, 0);
    // Copied while the position is still unknown: the single look-up expected below is possible
    // only if the copy and the original share the answer.
    const KData copy = k;
    std::vector<std::future<size_t>> readers;
    for (int t = 0; t < 4; ++t) {
        readers.push_back(std::async(std::launch::async, [&] { return copy.lastPos(); }));
    }
    // Runs while the four readers may still be asking through the copy, so the original competes
    // with them for the first look-up.
    EXPECT_EQ(k.startPos(), memory.getKData(q).startPos());
    for (auto& r : readers) EXPECT_EQ(r.get(), memory.getKData(q).lastPos());
    // Read after every future has finished, so late look-ups would be included.
    EXPECT_EQ(*asked, 1);
    StockManager::instance().reset();
}

namespace {

// Notes every read and count that it and its clones are asked for.
class NotingDriver : public SecondsDriver {
public:
    // Shared by a driver and its clones, which may run in different threads. The mutex guards both
    // the list and the count.
    struct Asked {
        std::mutex mutex;
        std::vector<KQuery> reads;
        int counts = 0;
    };
    NotingDriver(std::shared_ptr<const Bars> bars, std::shared_ptr<Asked> asked)
        : SecondsDriver(bars), m_bars(std::move(bars)), m_asked(std::move(asked)) {}
    KDataDriverPtr clone() override { return std::make_shared<NotingDriver>(m_bars, m_asked); }
    size_t getCount(const std::string& market, const std::string& code,
                    const KQuery::KType& ktype) override {
        {
            // The lock ends before the base class is called. Were it held, a base method calling
            // back into another override of this object would wait for a mutex its own thread
            // already holds.
            std::lock_guard<std::mutex> lock(m_asked->mutex);
            ++m_asked->counts;
        }
        return SecondsDriver::getCount(market, code, ktype);
    }
    KRecordList getKRecordList(const std::string& market, const std::string& code,
                               const KQuery& query) override {
        {
            std::lock_guard<std::mutex> lock(m_asked->mutex);
            m_asked->reads.push_back(query);
        }
        return SecondsDriver::getKRecordList(market, code, query);
    }

private:
    std::shared_ptr<const Bars> m_bars;
    std::shared_ptr<Asked> m_asked;
};

}  // namespace

// The calendar through a driver is the one in memory. Every bar of a type
// (index 0 with an open end, under any recover type) is one read of the date
// query open on both sides, without a count; any other query is read as
// asked, without its recover type.
TEST(DriverRoad, AWholeCalendarIsOneDateReadWithoutACount) {
    MarketFixture::build(minuteSpec());
    StockManager& sm = StockManager::instance();
    const Stock memory = sm.getMarketStock("SH");
    ASSERT_FALSE(memory.isNull());
    auto bars = std::make_shared<SecondsDriver::Bars>();
    for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
        (*bars)[memory.market_code()][k] = all(memory, k);
    }
    const Datetime first = memory.getDatetimeList(KQueryByIndex(0)).front();
    struct Case {
        KQuery q;
        bool whole;
    };
    const Case cases[] = {
        {KQueryByIndex(0), true},
        {KQueryByIndex(0, Null<int64_t>(), KQuery::MIN60), true},
        {KQueryByIndex(0, Null<int64_t>(), KQuery::DAY, KQuery::FORWARD), true},
        {KQueryByIndex(1), false},
        {KQueryByIndex(-3), false},
        {KQueryByIndex(0, 5), false},
        {KQueryByIndex(0, -1, KQuery::MIN60), false},
        {KQueryByDate(first + Days(3)), false},
    };
    std::vector<DatetimeList> expected;
    // The expected calendars come from the index in memory, so they must be gathered before
    // addStock puts the driver-backed index in its place.
    for (const Case& c : cases) expected.push_back(sm.getTradingCalendar(c.q, "SH"));

    auto asked = std::make_shared<NotingDriver::Asked>();
    Stock index(memory.info());
    index.setKDataDriver(std::make_shared<NotingDriver>(bars, asked));
    sm.addStock(index);
    ASSERT_TRUE(sm.getMarketStock("SH").getCount(KQuery::DAY) > 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Starts each case from nothing, which also drops whatever the check before the loop made
        // the driver note.
        asked->reads.clear();
        asked->counts = 0;
        const DatetimeList got = sm.getTradingCalendar(c.q, "SH");
        // Equality of two empty calendars would prove nothing, so each case must have days.
        ASSERT_FALSE(expected[i].empty()) << c.q;
        EXPECT_EQ(got, expected[i]) << c.q;
        EXPECT_EQ(asked->counts, 0) << c.q;
        ASSERT_EQ(asked->reads.size(), 1u) << c.q;
        KQuery plain = c.q;
        // The recover type adjusts prices and has no bearing on dates, so the read is expected
        // without it.
        plain.recoverType(KQuery::NO_RECOVER);
        // A whole calendar is expected as a date query from the smallest datetime to a null end.
        // An end of -1, as in the 60-minute case, leaves out the last bar and so goes through as
        // asked.
        const KQuery want =
            c.whole ? KQueryByDate(Datetime::min(), Null<Datetime>(), c.q.kType()) : plain;
        EXPECT_EQ(asked->reads.front(), want) << c.q;
    }
    StockManager::instance().reset();
}

// Reads from many threads at once see the same bars.
TEST_F(MinuteMarket, ConcurrentReads) {
    const Stock s = stock();
    // Ten full days of 48 bars, 480 in all, read once before the threads start. The half day lies
    // too early to be among them.
    const KData ref = s.getKData(KQueryByIndex(-10)).getKData(KQuery::MIN5);
    std::vector<std::future<bool>> readers;
    for (int t = 0; t < 8; ++t) {
        readers.push_back(std::async(std::launch::async, [&] {
            bool same = true;
            for (int i = 0; i < 50; ++i) {
                const KData k =
                    getStock("SH600000").getKData(KQueryByIndex(-10)).getKData(KQuery::MIN5);
                // One mismatch keeps the result false for the rest of the loop. The size is
                // compared first because std::equal with three iterators would run past the end of
                // a shorter reference.
                same =
                    same && k.size() == ref.size() && std::equal(k.begin(), k.end(), ref.begin());
            }
            return same;
        }));
    }
    for (auto& r : readers) EXPECT_TRUE(r.get());
}

namespace {

// A driver that notes when two threads use one driver object at once.
class OneThreadDriver : public KDataDriver {
public:
    // Shared by the first driver and its clones, so the totals cover all of them, whereas the
    // in-use flag further down belongs to one object.
    struct Counts {
        std::atomic<int> clones{0};
        std::atomic<int> inits{0};
        std::atomic<bool> overlap{false};
    };
    explicit OneThreadDriver(std::shared_ptr<Counts> counts)
        : KDataDriver("one-thread"), m_counts(std::move(counts)) {}
    // The clone receives the counters but not the parameters, so it has to be initialised with
    // them afterwards.
    KDataDriverPtr clone() override {
        ++m_counts->clones;
        return std::make_shared<OneThreadDriver>(m_counts);
    }
    bool _init() override {
        ++m_counts->inits;
        // Succeeds only with the host the test sets, so a clone initialised with other parameters
        // would be refused.
        return getParam<std::string>("host") == "h";
    }
    size_t getCount(const std::string&, const std::string&, const KQuery::KType&) override {
        Use use(*this);
        return 3;
    }
    KRecordList getKRecordList(const std::string&, const std::string&, const KQuery& q) override {
        Use use(*this);
        KRecordList out;
        // The query is ignored: every read returns three bars, in line with getCount, and the
        // expected totals below are computed from that.
        for (long d = 1; d <= 3; ++d) out.emplace_back(Datetime(2020, 1, d), d, d, d, d, d, d);
        return out;
    }

private:
    struct Use {
        explicit Use(OneThreadDriver& d) : d(d) {
            // The exchange sets the flag and returns its former value in one step. If it was
            // already set, another thread is inside this same object, and the overlap is recorded
            // for good, whatever the destructor clears later.
            if (d.m_inUse.exchange(true)) d.m_counts->overlap = true;
            // Stretches the time spent inside so that overlapping calls are likely to meet. The
            // volatile counter keeps the compiler from removing the empty loop.
            for (volatile int i = 0; i < 2000; ++i) {}
        }
        ~Use() { d.m_inUse = false; }
        OneThreadDriver& d;
    };
    std::shared_ptr<Counts> m_counts;
    std::atomic<bool> m_inUse{false};
};

}  // namespace

// Stocks read through one driver from many threads: each read has a driver
// of its own (the one set, or a clone initialised with its parameters).
TEST(StockDriver, ConcurrentReadsNeverShareADriver) {
    auto counts = std::make_shared<OneThreadDriver::Counts>();
    auto driver = std::make_shared<OneThreadDriver>(counts);
    Parameter p;
    p.set<std::string>("host", "h");
    ASSERT_TRUE(driver->init(p));
    StockList stocks;
    for (int i = 0; i < 4; ++i) {
        stocks.emplace_back("SZ", fmt::format("00000{}", i));
        // All four stocks are given the same driver object, so threads reading different stocks
        // compete for it too.
        stocks.back().setKDataDriver(driver);
    }
    std::vector<std::future<size_t>> readers;
    for (int t = 0; t < 8; ++t) {
        readers.push_back(std::async(std::launch::async, [&stocks, t] {
            size_t bars = 0;
            for (int i = 0; i < 100; ++i) {
                // Each thread starts at a different stock and steps through all four. With eight
                // threads, t and t + 4 follow the same sequence, so single stocks are read in
                // parallel as well.
                bars += stocks[size_t(t + i) % stocks.size()].getKData(KQueryByIndex(-2)).size();
            }
            return bars;
        }));
    }
    // 100 reads of three bars each. The query asks for the last two, but this driver returns its
    // three whatever is asked.
    for (auto& r : readers) EXPECT_EQ(r.get(), 300u);
    EXPECT_FALSE(counts->overlap);
    // Eight threads need at most eight drivers at a time, the one set and seven clones. More would
    // mean that clones are made anew for reads instead of being used again.
    EXPECT_LE(counts->clones.load(), 7);
    // One initialisation for each clone and the one made by the test itself.
    EXPECT_EQ(counts->inits.load(), counts->clones.load() + 1);
    // Single-threaded reads use the driver that was set.
    const int clones = counts->clones;
    EXPECT_EQ(stocks[0].getKRecordList(KQueryByIndex(0)).size(), 3u);
    EXPECT_EQ(counts->clones.load(), clones);
}
