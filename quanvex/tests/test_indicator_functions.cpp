// Tests of the host's indicator functions, ALIGN above all.

#include "indicator_fixture.h"

#include "quanvex/indicator/Factor.h"
#include "quanvex/indicator/imp/IContext.h"
#include "quanvex/indicator/imp/IPriceList.h"

#include <random>

using namespace qvx;
using namespace qvx_test;

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();

Datetime day(int y, int m, int d) { return Datetime(y, m, d); }

class IndicatorFunctions : public MarketTest {};

struct AlignCase {
    const char* what;
    PriceList values;
    DatetimeList source;  // empty: a source without dates
    DatetimeList dates;
    bool fill_null;
    std::vector<double> expected;
    size_t discard;
};

TEST_F(IndicatorFunctions, AlignLaysValuesOnDates) {
    // Weeks stamped on their Friday; the days of two weeks.
    const DatetimeList weeks{day(2024, 1, 5), day(2024, 1, 12)};
    DatetimeList days;
    for (int d : {1, 2, 3, 4, 5, 8, 9, 10, 11, 12}) days.push_back(day(2024, 1, d));
    // Minute bars of two days on the end of each day.
    const DatetimeList minutes{Datetime(2024, 1, 2, 9, 31), Datetime(2024, 1, 2, 15, 0),
                               Datetime(2024, 1, 3, 10, 0), Datetime(2024, 1, 3, 14, 59)};
    const DatetimeList ends{day(2024, 1, 2).endOfDay(), day(2024, 1, 3).endOfDay(),
                            day(2024, 1, 4).endOfDay()};

    const AlignCase cases[] = {
        {"coarse on fine, fill_null",
         {1, 2},
         weeks,
         days,
         true,
         {NaN, NaN, NaN, NaN, 1, NaN, NaN, NaN, NaN, 2},
         4},
        {"coarse on fine, carried",
         {1, 2},
         weeks,
         days,
         false,
         {NaN, NaN, NaN, NaN, 1, 1, 1, 1, 1, 2},
         4},
        {"fine on end-of-day dates, fill_null", {1, 2, 3, 4}, minutes, ends, true, {2, 4, NaN}, 0},
        {"fine on end-of-day dates, carried", {1, 2, 3, 4}, minutes, ends, false, {2, 4, 4}, 0},
        {"fine on coarse, fill_null",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         days,
         weeks,
         true,
         {5, 10},
         0},
        {"same dates",
         {1, NaN, 3},
         {days[0], days[1], days[2]},
         {days[0], days[1], days[2]},
         true,
         {1, NaN, 3},
         0},
        {"dateless and shorter: from the tail",
         {1, 2, 3},
         {},
         {days.begin(), days.begin() + 5},
         true,
         {NaN, NaN, 1, 2, 3},
         2},
        {"dateless and longer: the last values",
         {1, 2, 3, 4, 5, 6},
         {},
         {days.begin(), days.begin() + 3},
         false,
         {4, 5, 6},
         0},
        {"dateless, equal length: the identity", {7, 8}, {}, {days[0], days[1]}, true, {7, 8}, 0},
    };
    for (const auto& c : cases) {
        Indicator src = c.source.empty() ? PRICELIST(c.values) : PRICELIST(c.values, c.source);
        Indicator a = ALIGN(c.dates, c.fill_null)(src);
        EXPECT_TRUE(sameValues(values(a), c.expected)) << c.what;
        EXPECT_EQ(a.discard(), c.discard) << c.what;
        EXPECT_EQ(a.getDatetimeList(), c.dates) << c.what;
    }
}

TEST_F(IndicatorFunctions, AlignCoversEveryResultAndAnEmptyInput) {
    const KRecordList bars = dayBars(day(2024, 1, 1), 4, [](size_t i) { return 10.0 + i; });
    Stock s = addDayStock("SZ", "000001", bars);
    const KData k = s.getKData(KQueryByIndex(0));
    DatetimeList later = datesOf(bars);
    later.push_back(later.back() + Days(1));
    Indicator a = ALIGN(later, false)(KDATA()(k));
    ASSERT_EQ(a.getResultNumber(), 6u);
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(a.get(4, 3), 13.0);  // the close carried to a date after the last bar
    EXPECT_EQ(a.get(4, 5), 4000.0);

    // Unapplied, or bound to K data without bars: NaN on every date.
    Indicator none = ALIGN(later)(CLOSE()(s.getKData(KQueryByIndex(0, 0))));
    EXPECT_EQ(none.size(), 5u);
    EXPECT_EQ(none.discard(), 5u);
}

// The factor store and the views align a stock's values to a market calendar
// that holds every date the stock trades on. There "a value dated after the
// previous calendar date" is "a value at this date", so the indicator rule
// above gives their reading: with fill_null NaN where the stock has no value
// at the date, without it the last earlier value.
TEST_F(IndicatorFunctions, AlignGivesTheFactorStoreAndViewReadingOnACalendar) {
    const KRecordList market = dayBars(day(2024, 3, 4), 8, [](size_t i) { return 3000.0 + i; });
    addMarketSH(market);
    KRecordList traded;
    for (size_t i : {0, 1, 2, 5, 6}) {  // suspended on bars 3, 4 and 7
        traded.push_back(market[i]);
        traded.back().closePrice = 10.0 + double(i);
    }
    Stock s = addDayStock("SZ", "000002", traded);
    const KQuery q = KQueryByDate(market.front().datetime, market.back().datetime + Days(1));
    const DatetimeList calendar = StockManager::instance().getTradingCalendar(q, "SH");
    ASSERT_EQ(calendar.size(), 8u);
    const KData k = s.getKData(q);

    // The view's recipe: ALIGN(calendar, true)(ind)(kdata), result 0.
    Indicator view = ALIGN(calendar, true)(CLOSE())(k).getResult(0);
    EXPECT_TRUE(sameValues(values(view), {10, 11, 12, NaN, NaN, 15, 16, NaN}));
    // The factor store's, with and without fill_null.
    Factor f("CLOSE_F", CLOSE());
    auto filled = f.getValues({s}, q, true, true, true);
    auto carried = f.getValues({s}, q, true, false, false);
    EXPECT_TRUE(sameValues(values(filled[0]), values(view)));
    EXPECT_TRUE(sameValues(values(carried[0]), {10, 11, 12, 12, 12, 15, 16, 16}));
    EXPECT_EQ(carried[0].getDatetimeList(), calendar);
}

// Result 0 of an ALIGN (the "to value" form of the factor store and the
// views) stands on the aligned dates, not on the bars it was calculated on:
// fewer dates than bars, and more.
TEST_F(IndicatorFunctions, AResultOfAlignKeepsTheAlignedDates) {
    const KRecordList market = dayBars(day(2024, 3, 4), 12, [](size_t i) { return 3000.0 + i; });
    addMarketSH(market);
    Stock s = addDayStock("SZ", "000003", market);
    const KData k = s.getKData(KQueryByIndex(0));
    ASSERT_EQ(k.size(), 12u);
    const DatetimeList all = datesOf(market);
    const DatetimeList few = {all[2], all[5], all[9]};
    DatetimeList more = all;
    more.push_back(all.back() + Days(3));
    for (const DatetimeList& dates : {few, more}) {
        SCOPED_TRACE(dates.size());
        const Indicator aligned = ALIGN(dates, true)(CLOSE())(k);
        EXPECT_EQ(aligned.getDatetimeList(), dates);
        const Indicator value = aligned.getResult(0);
        EXPECT_EQ(value.size(), dates.size());
        EXPECT_EQ(value.getDatetimeList(), dates);
        EXPECT_TRUE(sameValues(values(value), values(aligned)));

        Factor f("CLOSE_A", CLOSE());
        const auto got = f.getValues({s}, KQueryByIndex(0), true, true, true, false, dates);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), dates.size());
        EXPECT_EQ(got[0].getDatetimeList(), dates);
    }
}

TEST_F(IndicatorFunctions, PriceListInItsThreeForms) {
    Indicator plain = PRICELIST({1, 2, 3, 4}, 2);
    EXPECT_TRUE(sameValues(values(plain), {NaN, NaN, 3, 4}));
    EXPECT_EQ(plain.discard(), 2u);
    EXPECT_NE(dynamic_cast<IPriceList*>(plain.getImp().get()), nullptr);
    EXPECT_EQ(dynamic_cast<IPriceList*>(MA(CLOSE(), 2).getImp().get()), nullptr);

    const DatetimeList d{day(2024, 1, 2), day(2024, 1, 3), day(2024, 1, 5)};
    Indicator dated = PRICELIST({NaN, 2, 3}, d, 0);
    EXPECT_EQ(dated.discard(), 1u);  // a leading NaN counts as missing too
    EXPECT_EQ(dated.getDatetimeList(), d);

    Indicator bare = PRICELIST();
    bare.setParam<DatetimeList>("align_date_list", d);
    bare.setParam<PriceList>("data", PriceList{5, 6, 7});
    EXPECT_TRUE(sameValues(values(bare.getImp()->calculate()), {5, 6, 7}));

    // Bound to K data: by date, or from the tail without dates.
    const KRecordList bars = dayBars(day(2024, 1, 2), 4, [](size_t i) { return 1.0 + i; });
    Stock s = addDayStock("SZ", "000001", bars);  // bars on 2, 3, 4 and 5 January
    const KData k = s.getKData(KQueryByIndex(0));
    EXPECT_TRUE(sameValues(values(dated(k)), {NaN, 2, NaN, 3}));
    EXPECT_TRUE(sameValues(values(PRICELIST({8, 9})(k)), {NaN, NaN, 8, 9}));
    EXPECT_EQ(PRICELIST({8, 9})(k).getDatetimeList(), k.getDatetimeList());
}

TEST_F(IndicatorFunctions, SliceCvalAndQuantile) {
    Indicator five = PRICELIST({1, 2, 3, 4, 5}, 1);
    EXPECT_TRUE(sameValues(values(SLICE(-3, Null<int64_t>())(five)), {3, 4, 5}));
    Indicator head = SLICE(0, 2)(five);
    EXPECT_TRUE(sameValues(values(head), {NaN, 2}));
    EXPECT_EQ(head.discard(), 1u);
    EXPECT_EQ(SLICE(4, 99)(five).size(), 1u);
    EXPECT_EQ(SLICE(3, 1)(five).size(), 0u);

    const KRecordList bars = dayBars(day(2024, 1, 2), 4, [](size_t i) { return 1.0 + i; });
    Stock s = addDayStock("SZ", "000001", bars);
    const KData k = s.getKData(KQueryByIndex(0));
    Indicator high = SLICE(1, 3, 1)(KDATA()(k));
    EXPECT_EQ(high.getResultNumber(), 1u);
    EXPECT_TRUE(sameValues(values(high), {bars[1].highPrice, bars[2].highPrice}));
    EXPECT_THROW(SLICE(0, 1, 2)(CLOSE()(k)), qvx::exception);  // CLOSE has one result

    Indicator c = CVAL(2.5, 2)(k);
    EXPECT_TRUE(sameValues(values(c), {NaN, NaN, 2.5, 2.5}));
    EXPECT_EQ(c.discard(), 2u);
    EXPECT_EQ(CVAL(1.0)(five).size(), 5u);
    // The padding IWithKType builds: a constant over the context plus a shorter series.
    EXPECT_TRUE(sameValues(values(CVAL(0.0)(k) + PRICELIST({7, 8})), {NaN, NaN, 7, 8}));

    EXPECT_DOUBLE_EQ(get_quantile({1, 2, 3, 4}, 0.5), 2.5);
    EXPECT_DOUBLE_EQ(get_quantile({1, 2, 3, 4}, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(get_quantile({1, 2, 3, 4, 5}, 0.9), 4.6);
    EXPECT_DOUBLE_EQ(get_quantile({5}, 0.3), 5.0);
    EXPECT_TRUE(std::isnan(get_quantile({}, 0.5)));
}

TEST_F(IndicatorFunctions, KDataPartsAndTheirMultiResultForm) {
    const KRecordList bars = dayBars(day(2024, 1, 2), 3, [](size_t i) { return 5.0 + i; });
    Stock s = addDayStock("SZ", "000001", bars);
    const KData k = s.getKData(KQueryByIndex(0));
    Indicator all = KDATA(k);
    ASSERT_EQ(all.getResultNumber(), 6u);
    const std::vector<Indicator> parts{OPEN(k), HIGH(k), LOW(k), CLOSE(k), AMO(k), VOL(k)};
    for (size_t r = 0; r < 6; ++r) {
        EXPECT_TRUE(sameValues(values(all, r), values(parts[r]))) << r;
        EXPECT_EQ(parts[r].name(),
                  std::vector<std::string>({"OPEN", "HIGH", "LOW", "CLOSE", "AMO", "VOL"})[r]);
    }
    EXPECT_EQ(values(VOL(k)), (std::vector<double>{1000, 2000, 3000}));
    EXPECT_EQ(CLOSE().formula(), "CLOSE()");
    EXPECT_TRUE(sameValues(values(all.getResult(2)), values(LOW(k))));
    EXPECT_EQ(all.getResult(2).getDatetimeList(), k.getDatetimeList());
    EXPECT_THROW(all.getResult(6), qvx::exception);
}

// Sum of x[i-n+1..i] in plain arithmetic, NaN while the window is short.
std::vector<double> naiveMa(const std::vector<double>& x, size_t n) {
    std::vector<double> out(x.size(), NaN);
    for (size_t i = n - 1; i < x.size(); ++i) {
        double s = 0;
        for (size_t j = i + 1 - n; j <= i; ++j) s += x[j];
        out[i] = s / double(n);
    }
    return out;
}

TEST_F(IndicatorFunctions, MovingAverageMatchesThePlainSumAndSurvivesNaNAndInfinity) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<double> x(5000);
    double level = 1e6;  // large and wandering, where a drifting sum shows
    for (auto& v : x) v = (level += step(rng));
    x[100] = NaN;
    x[2000] = Inf;
    x[2001] = -Inf;
    x[3000] = Inf;
    const auto got = values(MA(PRICELIST(x), 20));
    const auto want = naiveMa(x, 20);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(want[i]) || std::isinf(want[i])) {
            EXPECT_TRUE(sameValues({got[i]}, {want[i]})) << i;
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-9 * std::fabs(want[i])) << i;
        }
    }
    EXPECT_FALSE(std::isnan(got[120]));   // the NaN left the window
    EXPECT_FALSE(std::isnan(got[3020]));  // the infinity too

    Indicator short_one = MA(PRICELIST({1, 2}), 3);
    EXPECT_EQ(short_one.discard(), 2u);
    EXPECT_EQ(MA(PRICELIST({1, 2, 3, 4}, 1), 2).discard(), 2u);
    EXPECT_THROW(MA(0), qvx::exception);
}

TEST_F(IndicatorFunctions, MovingAverageWithAnIndicatorParameter) {
    Indicator x = PRICELIST({1, 2, 3, 4, 5, 6});
    Indicator n = PRICELIST({1, 1, 2, 3, 6, NaN});
    Indicator dyn = MA(x, n);
    EXPECT_TRUE(sameValues(values(dyn), {1, 2, 2.5, 3, NaN, NaN}));
    EXPECT_TRUE(dyn.getImp()->haveIndParam("n"));
    EXPECT_EQ(dyn.discard(), 0u);
    // The parameter follows the context like the input.
    const KRecordList bars = dayBars(day(2024, 1, 2), 4, [](size_t i) { return 1.0 + i; });
    Stock s = addDayStock("SZ", "000001", bars);
    Indicator bound = MA(CLOSE(), CVAL(2.0))(s.getKData(KQueryByIndex(0)));
    EXPECT_TRUE(sameValues(values(bound), {NaN, 1.5, 2.5, 3.5}));
}

// MDD over a series with NaN: a NaN is a gap that sets no peak and no trough;
// the figure is the drawdown of the valued points, carried over a gap, and
// NaN where no value came yet (or, with n, none lies in the window).
TEST_F(IndicatorFunctions, MddTreatsNaNAsGaps) {
    struct Case {
        const char* what;
        PriceList x;
        int n;
        std::vector<double> expected;
        size_t discard;
    };
    const Case cases[] = {
        {"leading gaps", {NaN, NaN, 100, 80, 120}, 0, {NaN, NaN, 0, 20, 20}, 2},
        {"a gap at the trough hides it", {100, NaN, 90}, 0, {0, 0, 10}, 0},
        {"a gap at the peak does not set it", {100, NaN, 80, 100}, 0, {0, 0, 20, 20}, 0},
        {"trailing gaps carry the figure", {100, 50, NaN, NaN}, 0, {0, 50, 50, 50}, 0},
        {"only gaps", {NaN, NaN, NaN}, 0, {NaN, NaN, NaN}, 3},
        {"a window of gaps", {100, 50, NaN, NaN, 40}, 2, {0, 50, 0, NaN, 0}, 0},
        {"a window across a gap", {100, NaN, 60, 90}, 3, {0, 0, 40, 0}, 0},
    };
    for (const Case& c : cases) {
        const Indicator mdd = MDD(PRICELIST(c.x), c.n);
        EXPECT_TRUE(sameValues(values(mdd), c.expected)) << c.what;
        EXPECT_EQ(mdd.discard(), c.discard) << c.what;
    }
    // The drawdown of the valued points equals that of the series without
    // its gaps, position for position.
    const PriceList withGaps = {10, 12, NaN, 9, 11, NaN, NaN, 6, 13, 8};
    PriceList dense;
    for (double v : withGaps) {
        if (!std::isnan(v)) dense.push_back(v);
    }
    const std::vector<double> a = values(MDD(PRICELIST(withGaps)));
    const std::vector<double> b = values(MDD(PRICELIST(dense)));
    size_t j = 0;
    for (size_t i = 0; i < withGaps.size(); ++i) {
        if (std::isnan(withGaps[i])) continue;
        EXPECT_EQ(a[i], b[j++]) << i;
    }
    EXPECT_DOUBLE_EQ(a.back(), 50.0);  // 12 down to 6
}

TEST_F(IndicatorFunctions, AnalyticsFunctions) {
    Indicator mdd = MDD(PRICELIST({100, 120, 90, NaN, 130, 65}));
    EXPECT_TRUE(sameValues(values(mdd), {0, 0, 25, 25, 25, 50}));
    EXPECT_DOUBLE_EQ(mdd.back(0), 50.0);
    EXPECT_TRUE(sameValues(values(MDD(PRICELIST({100, 50, 60, 30}), 2)), {0, 50, 0, 50}));
    EXPECT_THROW(MDD(PRICELIST({})).back(), qvx::exception);

    EXPECT_TRUE(
        sameValues(values(ROCP(PRICELIST({1, 2, 4, 8, 0, 3}), 2)), {NaN, NaN, 3, 3, -1, -0.625}));

    const std::vector<double> x{2, 4, NaN, 4, 5, 5, 7, 9};
    auto sampleStd = [](std::vector<double> v) {
        double m = 0;
        for (double a : v) m += a;
        m /= double(v.size());
        double ss = 0;
        for (double a : v) ss += (a - m) * (a - m);
        return std::sqrt(ss / double(v.size() - 1));
    };
    Indicator expanding = STDEV(PRICELIST(x), 0);
    EXPECT_TRUE(std::isnan(expanding[0]));
    EXPECT_NEAR(expanding[1], sampleStd({2, 4}), 1e-12);
    EXPECT_NEAR(expanding[2], sampleStd({2, 4}), 1e-12);  // the NaN is skipped
    EXPECT_NEAR(expanding[7], sampleStd({2, 4, 4, 5, 5, 7, 9}), 1e-12);
    Indicator rolling = STDEV(PRICELIST(x), 3);
    EXPECT_TRUE(std::isnan(rolling[3]));  // the window holds the NaN
    EXPECT_NEAR(rolling[7], sampleStd({5, 7, 9}), 1e-12);
    EXPECT_THROW(STDEV(1), qvx::exception);

    // ZHBOND10: the rate in effect, or the default before the first one.
    StockManager::instance().setZhBond10List(
        {ZhBond10(day(2020, 1, 1), 3.0), ZhBond10(day(2020, 6, 1), 2.5)});
    const DatetimeList d{day(2019, 12, 31), day(2020, 3, 1), day(2020, 6, 1), day(2021, 1, 4)};
    Indicator bond = ZHBOND10(d);
    EXPECT_TRUE(sameValues(values(bond), {4.0, 3.0, 2.5, 2.5}));
    EXPECT_EQ(bond.getDatetimeList(), d);
    EXPECT_DOUBLE_EQ(ZHBOND10(d, 5.5)[0], 5.5);
}

TEST_F(IndicatorFunctions, FinanceAndShareCapitalFromTheStocksRecords) {
    // Bars from 2020-04-28 to 2020-05-05 and on 2020-09-01.
    KRecordList bars = dayBars(day(2020, 4, 28), 6, [](size_t i) { return 10.0; });
    bars.push_back(KRecord(day(2020, 9, 1), 11, 12, 10, 12, 1200, 4000));
    Stock s = addDayStock("SZ", "000001", bars);
    HistoryFinanceInfo q1, h1;
    q1.fileDate = day(2020, 4, 30);
    q1.reportDate = day(2020, 3, 31);
    q1.values = {0.5f, 0, 0, 8.0f};
    h1.fileDate = day(2020, 8, 31);
    h1.reportDate = day(2020, 6, 30);
    h1.values = {1.25f, 0, 0, 9.0f};
    s.setHistoryFinance({h1, q1});  // any order
    const KData k = s.getKData(KQueryByIndex(0));

    EXPECT_TRUE(sameValues(values(FINANCE(0)(k)), {NaN, NaN, 0.5, 0.5, 0.5, 0.5, 1.25}));
    Indicator fin0 = FINANCE(0);
    fin0.setParam<bool>("dynamic", true);
    EXPECT_TRUE(sameValues(values(fin0(k)), {NaN, NaN, 2.0, 2.0, 2.0, 2.0, 2.5}));
    Indicator pe = CLOSE() / fin0;
    EXPECT_DOUBLE_EQ(pe(k)[6], 12.0 / 2.5);
    EXPECT_DOUBLE_EQ((CLOSE() / FINANCE(3))(k)[6], 12.0 / 9.0);
    EXPECT_TRUE(std::isnan(FINANCE(7)(k)[6]));  // a field the reports lack

    // Weights: counts from 2020-04-29, a dividend record without counts, new counts.
    s.setWeightList({StockWeight(day(2020, 4, 29), 0, 0, 0, 0, 0, 1000000, 500000, 0),
                     StockWeight(day(2020, 5, 1), 0, 0, 0, 0.3, 0, 0, 0, 0),
                     StockWeight(day(2020, 5, 4), 0, 0, 0, 0, 0, 2000000, 1000000, 0)});
    EXPECT_TRUE(sameValues(values(ZONGGUBEN(k)), {NaN, 1e6, 1e6, 1e6, 2e6, 2e6, 2e6}));
    EXPECT_TRUE(sameValues(values(LIUTONGPAN(k)), {NaN, 5e5, 5e5, 5e5, 1e6, 1e6, 1e6}));
    Indicator hsl = HSL(k);
    EXPECT_TRUE(std::isnan(hsl[0]));
    EXPECT_DOUBLE_EQ(hsl[1], bars[1].transCount / 5e5);
    EXPECT_DOUBLE_EQ(hsl[6], 4000.0 / 1e6);
    EXPECT_EQ(hsl.discard(), 1u);
}

TEST_F(IndicatorFunctions, ContextBindsAFormulaToItsOwnStock) {
    const KRecordList index = dayBars(day(2024, 3, 4), 6, [](size_t i) { return 100.0 + i; });
    Stock sh = addMarketSH(index);
    KRecordList xs = dayBars(day(2024, 3, 4), 6, [](size_t i) { return 5.0 + i; });
    xs.erase(xs.begin() + 2);  // X misses the third day
    Stock x = addDayStock("SZ", "000002", xs);
    KRecordList ys = dayBars(day(2024, 3, 4), 6, [](size_t i) { return 50.0 + i; });
    ys.erase(ys.begin() + 2, ys.begin() + 4);  // Y misses the third and fourth days
    Stock y = addDayStock("SZ", "000003", ys);

    Indicator inner = MA(CLOSE(), 2)(sh.getKData(KQueryByIndex(0)));
    Indicator ctx = CONTEXT(inner);
    EXPECT_TRUE(is_standalone_context(ctx));
    EXPECT_FALSE(is_standalone_context(inner));
    EXPECT_FALSE(is_standalone_context(Indicator()));
    EXPECT_EQ(ctx.formula(), "CONTEXT(MA(CLOSE()))");
    EXPECT_TRUE(sameValues(values(ctx), values(inner)));  // its own context: the inner values
    EXPECT_EQ(ctx.getDatetimeList(), inner.getDatetimeList());

    const KData kx = x.getKData(KQueryByIndex(0));
    Indicator onX = ctx(kx);
    EXPECT_TRUE(sameValues(values(onX), {NaN, 100.5, 102.5, 103.5, 104.5}));
    EXPECT_EQ(onX.getDatetimeList(), kx.getDatetimeList());

    // The factor store rebinds the wrapped formula to another stock with an
    // empty K data that only carries the stock.
    auto* ic = dynamic_cast<IContext*>(ctx.getImp().get());
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->getIndicator().getContext().getStock(), sh);
    Indicator wrapped = ic->getIndicator();
    wrapped.setContext(y.getKData(KQuery(0, 0, KQuery::DAY, 0, 0)));
    EXPECT_EQ(ic->getIndicator().getContext().getStock(), y);
    // On X's dates: Y's values, NaN where Y has no bar since X's previous one.
    EXPECT_TRUE(sameValues(values(ctx(kx)), {NaN, 50.5, NaN, 52.5, 54.5}));

    // A wrapped formula without a stock is the formula on X itself.
    EXPECT_TRUE(sameValues(values(CONTEXT(MA(CLOSE(), 2))(kx)), values(MA(CLOSE(), 2)(kx))));
}

}  // namespace
