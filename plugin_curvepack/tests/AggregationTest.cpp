// The statistical aggregations and the aggregation base: values per day,
// week, 5- and 60-minute bar and window against plain computations over the
// raw minute bars, the edges of the base, the serial/pooled split and the
// incremental calculation.
#include "curvepack_fixture.h"

#include <thread>

namespace cp_test {
namespace {

Indicator agg(const std::string& name, const Indicator& ref, const KData& ctx,
              const Parameter& p = Parameter()) {
    return plugin().getIndicator(name, ref(ctx), p);
}

// Groups of the market's minute closes per day bar.
std::vector<std::vector<double>> dayCloses(size_t unit = 1) {
    return windows(market().minutes, closesOf(market().minutes), market().daysK, inDay, unit);
}

TEST(Aggregation, StatisticsPerDayEqualPlainComputations) {
    using F = std::function<double(const std::vector<double>&)>;
    struct Case {
        std::string name;
        Parameter params;
        F expected;
    };
    const std::vector<Case> cases = {
        {"AGG_COUNT", Parameter(), stat::count},
        {"AGG_SUM", Parameter(), stat::sum},
        {"AGG_MEAN", Parameter(), stat::mean},
        {"AGG_MAX", Parameter(), stat::max},
        {"AGG_MIN", Parameter(), stat::min},
        {"AGG_MAD", Parameter(), stat::mad},
        {"AGG_VAR", Parameter(), [](const auto& v) { return stat::var(v, 1); }},
        {"AGG_VAR", params("ddof", 0), [](const auto& v) { return stat::var(v, 0); }},
        {"AGG_STD", Parameter(), stat::stdev},
        {"AGG_STD", params("ddof", 0), [](const auto& v) { return std::sqrt(stat::var(v, 0)); }},
        {"AGG_MEDIAN", Parameter(), stat::median},
        {"AGG_QUANTILE", Parameter(), [](const auto& v) { return stat::quantile(v, 0.25); }},
        {"AGG_QUANTILE", params("quantile", 0.9),
         [](const auto& v) { return stat::quantile(v, 0.9); }},
    };
    const KData day = kdata(KQuery::DAY);
    const auto groups = dayCloses();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Indicator ind = agg(c.name, CLOSE(), day, c.params);
        EXPECT_TRUE(near(values(ind), each(groups, c.expected), 1e-13));
        EXPECT_EQ(ind.discard(), 0u);
    }
    // The count of a day without minute bars (01-18) and of a day whose closes
    // are all NaN (01-11) is 0; the other statistics have no value there.
    const std::vector<double> count = values(agg("AGG_COUNT", CLOSE(), day));
    EXPECT_EQ(count[3], 0.0);
    EXPECT_EQ(count[8], 0.0);
    EXPECT_EQ(count[1], 239.0);  // the missing 10:07 bar
    EXPECT_EQ(count[2], 120.0);  // the half day
    EXPECT_EQ(count[4], 229.0);  // eleven NaN closes
    EXPECT_TRUE(std::isnan(values(agg("AGG_MEAN", CLOSE(), day))[3]));

    // Products over values near 1, which stay finite.
    const Indicator ratio = CLOSE() / CVAL(100.0);
    const auto ratios =
        windows(market().minutes, values(ratio(kdata(KQuery::MIN))), market().daysK, inDay);
    EXPECT_TRUE(near(values(agg("AGG_PROD", ratio, day)), each(ratios, stat::prod), 1e-12));
}

TEST(Aggregation, HandWorkedValues) {
    // The minute bars 2024-01-09 09:31 .. 09:35, read off the raw list.
    std::vector<double> c;
    for (const KRecord& r : market().minutes) {
        if (r.datetime >= Datetime(2024, 1, 9, 9, 31) && r.datetime <= Datetime(2024, 1, 9, 9, 35))
            c.push_back(r.closePrice);
    }
    ASSERT_EQ(c.size(), 5u);
    // The 09:35 MIN5 bar of that day takes exactly the minutes 09:31 .. 09:35.
    const KData min5 = market().stock.getKData(
        KQueryByDate(Datetime(2024, 1, 9, 9, 35), Datetime(2024, 1, 9, 9, 41), KQuery::MIN5));
    ASSERT_EQ(min5.size(), 2u);
    const std::vector<double> sum = values(agg("AGG_SUM", CLOSE(), min5));
    EXPECT_DOUBLE_EQ(sum[0], c[0] + c[1] + c[2] + c[3] + c[4]);
    EXPECT_EQ(values(agg("AGG_COUNT", CLOSE(), min5)), (std::vector<double>{5, 5}));
    const std::vector<double> median = values(agg("AGG_MEDIAN", CLOSE(), min5));
    std::vector<double> sorted = c;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(median[0], sorted[2]);
}

TEST(Aggregation, MinuteBarsBelongToTheBarStampedAtTheirPeriodsEnd) {
    const Rule rule5 = inBarOf(5);
    const KData min5 = kdata(KQuery::MIN5);
    const auto groups5 =
        windows(market().minutes, closesOf(market().minutes), market().min5, rule5);
    EXPECT_TRUE(near(values(agg("AGG_MEAN", CLOSE(), min5)), each(groups5, stat::mean), 1e-13));
    EXPECT_TRUE(near(
        values(agg("AGG_COUNT", OPEN(), min5)),
        each(windows(market().minutes, values(OPEN()(kdata(KQuery::MIN))), market().min5, rule5),
             stat::count)));

    // 60-minute bars: 10:30 holds 09:31 .. 10:30, 11:30 holds 10:31 .. 11:30,
    // 14:00 holds 13:01 .. 14:00 and 15:00 holds 14:01 .. 15:00.
    const std::vector<double> counts = values(agg("AGG_COUNT", OPEN(), kdata(KQuery::MIN60)));
    ASSERT_EQ(counts.size(), market().min60.size());
    EXPECT_EQ(std::vector<double>(counts.begin(), counts.begin() + 10),
              (std::vector<double>{60, 60, 60, 60, 59, 60, 60, 60, 60, 60}));
    EXPECT_TRUE(near(counts, each(windows(market().minutes, values(OPEN()(kdata(KQuery::MIN))),
                                          market().min60, inHour),
                                  stat::count)));
}

TEST(Aggregation, WeeksAreGroupedByTheirPeriodWhateverTheirStamp) {
    const KData weeks = kdata(KQuery::WEEK);
    const auto groups =
        windows(market().minutes, closesOf(market().minutes), market().weeks, inWeek);
    const std::vector<double> sums = values(agg("AGG_SUM", CLOSE(), weeks));
    EXPECT_TRUE(near(sums, each(groups, stat::sum), 1e-13));
    EXPECT_EQ(values(agg("AGG_COUNT", CLOSE(), weeks)),
              (std::vector<double>{240 + 239 + 120 + 229, 238 + 240 * 3, 480}));

    // The same weeks stamped on other weekdays (the last trading day) group alike.
    KRecordList other = market().weeks;
    other[0].datetime = Datetime(2024, 1, 11);
    other[1].datetime = Datetime(2024, 1, 16);
    other[2].datetime = Datetime(2024, 1, 23);
    const KData restamped(market().stock, KQueryByIndex(0, 3, KQuery::WEEK), other);
    EXPECT_TRUE(near(values(agg("AGG_SUM", CLOSE(), restamped)), sums));
}

TEST(Aggregation, WindowsOfSeveralBars) {
    const KData day = kdata(KQuery::DAY);
    for (int unit : {2, 3}) {
        SCOPED_TRACE(unit);
        const auto groups = dayCloses(unit);
        Indicator mean = agg("AGG_MEAN", CLOSE(), day, params("unit", unit));
        EXPECT_TRUE(near(values(mean), each(groups, stat::mean), 1e-13));
        // The first unit - 1 positions hold values of shortened windows, and
        // the discard stays unit - 1.
        EXPECT_EQ(mean.discard(), size_t(unit - 1));
        EXPECT_FALSE(std::isnan(values(mean)[0]));
        EXPECT_TRUE(near(values(agg("AGG_COUNT", CLOSE(), day, params("unit", unit))),
                         each(groups, stat::count)));
    }
}

TEST(Aggregation, EdgesOfTheContext) {
    const auto groups = dayCloses();
    // A single bar.
    Indicator one = agg("AGG_MEAN", CLOSE(), kdata(KQuery::DAY, 0, 1));
    EXPECT_TRUE(near(values(one), {stat::mean(groups[0])}));

    // Fewer bars than unit - 1: no value, the discard is the context's length.
    Indicator shorter = agg("AGG_MEAN", CLOSE(), kdata(KQuery::DAY, 0, 1), params("unit", 3));
    EXPECT_TRUE(near(values(shorter), {NaN}));
    EXPECT_EQ(shorter.discard(), 1u);
    // Exactly unit - 1 bars: no group, the discard stays unit - 1.
    Indicator exact = agg("AGG_MEAN", CLOSE(), kdata(KQuery::DAY, 0, 2), params("unit", 3));
    EXPECT_TRUE(near(values(exact), {NaN, NaN}));
    EXPECT_EQ(exact.discard(), 2u);

    // A context of one 5-minute bar: shorter than the day, still its own minutes.
    const KData firstMin5 = kdata(KQuery::MIN5, 0, 1);
    EXPECT_TRUE(near(values(agg("AGG_COUNT", OPEN(), firstMin5)), {5}));

    // A reference with a single value, at its last position: it goes to the
    // last context bar.
    const KData two = kdata(KQuery::DAY, 0, 2);
    const KData fine = two.getKData(KQuery::MIN);
    ASSERT_EQ(fine.size(), 479u);
    Indicator single = agg("AGG_SUM", MA(OPEN(), 479), two);
    double sum = 0.0;
    for (const KRecord& r : fine) sum += r.openPrice;
    EXPECT_TRUE(near(values(single), {NaN, sum / 479.0}, 1e-13));
    EXPECT_EQ(single.discard(), 1u);

    // A reference without any value.
    Indicator none = agg("AGG_COUNT", MA(OPEN(), 100000), kdata(KQuery::DAY));
    EXPECT_EQ(none.size(), 12u);
    EXPECT_EQ(none.discard(), 12u);
    EXPECT_TRUE(near(values(none), std::vector<double>(12, NaN)));

    // An empty context.
    const KData empty = market().stock.getKData(
        KQueryByDate(Datetime(2030, 1, 1), Datetime(2030, 2, 1), KQuery::DAY));
    EXPECT_EQ(agg("AGG_MEAN", CLOSE(), empty).size(), 0u);
}

TEST(Aggregation, ContextsOfOtherKTypesTakeTheFirstDateAtOrAfterABar) {
    // A context whose K type is no K-line type ("day" in lower case): a
    // minute bar belongs to the first context date at or after it, so the
    // minutes of 01-16 go to 01-17 and those of 01-17 to 01-18 (which has no
    // minutes of its own); nothing is left for 01-19.
    KRecordList bars;
    for (int d : {16, 17, 18, 19}) bars.push_back(bar(Datetime(2024, 1, d), 1.0, 1.0));
    const KData ctx(market().stock, KQueryByIndex(0, 4, "day"), bars);
    EXPECT_EQ(values(agg("AGG_COUNT", OPEN(), ctx)), (std::vector<double>{0, 240, 240, 0}));
}

// A stock of two days: -inf closes and zero volumes on the first day, +inf
// and NaN closes on the second.
Stock infiniteStock() {
    Stock s("SH", "600101", "inf");
    KRecordList minutes, days;
    for (int d : {8, 9}) {
        const Datetime day(2024, 1, d);
        days.push_back(bar(day, 1.0, 1.0));
        int k = 0;
        for (const Datetime& t : minuteStamps(day, true)) {
            const double c = d == 8 ? -Inf : (++k % 3 ? Inf : NaN);
            minutes.push_back(KRecord(t, 1.0, 1.0, 1.0, c, 0.0, d == 8 ? 0.0 : 10.0));
        }
    }
    s.setKRecordList(KQuery::MIN, minutes);
    s.setKRecordList(KQuery::DAY, days);
    return s;
}

TEST(Aggregation, InfiniteValuesGiveTheInfinityAndVwapItsPrice) {
    const KData day = infiniteStock().getKData(KQueryByIndex(0, 2, KQuery::DAY));
    EXPECT_TRUE(near(values(agg("AGG_MAX", CLOSE(), day)), {-Inf, Inf}));
    EXPECT_TRUE(near(values(agg("AGG_MIN", CLOSE(), day)), {-Inf, Inf}));
    EXPECT_TRUE(near(values(agg("AGG_SUM", CLOSE(), day)), {-Inf, Inf}));
    // Zero volume gives no price; a NaN close makes it NaN.
    EXPECT_TRUE(near(values(agg("AGG_VWAP", CLOSE(), day)), {NaN, NaN}));

    // VWAP over the market's minute bars: every bar of the day, NaN closes
    // included.
    const KData days = kdata(KQuery::DAY);
    std::vector<double> expected;
    for (const KRecord& d : market().daysK) {
        double amount = 0.0, volume = 0.0;
        bool any = false;
        for (const KRecord& m : market().minutes) {
            if (!sameDay(m.datetime, d.datetime)) continue;
            any = true;
            amount += m.closePrice * m.transCount;
            volume += m.transCount;
        }
        expected.push_back(any ? amount / volume : NaN);
    }
    EXPECT_TRUE(near(values(agg("AGG_VWAP", CLOSE(), days)), expected, 1e-13));
    EXPECT_FALSE(std::isnan(expected[0]));
    EXPECT_TRUE(std::isnan(expected[3]));  // 01-11: NaN closes
}

TEST(Aggregation, TheUserFunctionRunsOnTheCallingThreadForGroupsWithBars) {
    const KData day = kdata(KQuery::DAY);
    const std::thread::id caller = std::this_thread::get_id();
    size_t calls = 0;
    bool elsewhere = false;
    const AggFunc span = [&](const DatetimeList& dates, const double* src, size_t first,
                             size_t last) {
        ++calls;
        elsewhere |= std::this_thread::get_id() != caller;
        // The dates are the finer bars'.
        return src ? double(dates[last].ymd()) : 0.0;
    };
    Indicator ind = plugin().getAggFuncIndicator(CLOSE()(day), span, Parameter());
    EXPECT_EQ(calls, 11u);  // not the day without minute bars
    EXPECT_FALSE(elsewhere);
    const std::vector<double> v = values(ind);
    for (size_t i = 0; i < v.size(); ++i) {
        if (i == 8) {
            EXPECT_TRUE(std::isnan(v[i]));
        } else {
            EXPECT_EQ(v[i], double(market().days[i].ymd()));
        }
    }
}

// ---- the serial/pooled split ------------------------------------------------------

TEST(Aggregation, FiveThousandGroupsOnThePoolGiveTheSerialValues) {
    const KData serial = bigStock().getKData(KQueryByIndex(0, 4999, KQuery::MIN5));
    const KData pooled = bigStock().getKData(KQueryByIndex(0, 5000, KQuery::MIN5));
    const std::vector<std::string> names = {
        "AGG_COUNT",  "AGG_SUM",        "AGG_MEAN",       "AGG_MAX",
        "AGG_MIN",    "AGG_MAD",        "AGG_VAR",        "AGG_STD",
        "AGG_MEDIAN", "AGG_PROD",       "AGG_QUANTILE",   "AGG_VWAP",
        "AGG_SAMPLE", "AGG_SAMPLE_MAX", "AGG_SAMPLE_MIN", "AGG_SAMPLE_MEAN"};
    const Indicator ref = CLOSE() / CVAL(10.0);
    std::vector<std::vector<double>> serialValues;
    {
        // Without a pool the serial side works and the pooled side cannot run.
        for (const std::string& name : names) {
            serialValues.push_back(values(agg(name, ref, serial)));
            const std::string text = [&] {
                try {
                    agg(name, ref, pooled);
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
                return std::string();
            }();
            EXPECT_NE(text.find("QVX_ASSERT(tg)"), std::string::npos) << name << ": " << text;
        }
    }
    GlobalPoolScope pool(4);
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        std::vector<double> v = values(agg(names[k], ref, pooled));
        ASSERT_EQ(v.size(), 5000u);
        const double last = v.back();
        v.pop_back();
        EXPECT_TRUE(near(v, serialValues[k]));
        if (names[k] == "AGG_COUNT") {
            EXPECT_EQ(last, 5.0);
        }
    }
    // The mean of the last group: its five minute bars.
    const KData fine = pooled.getKData(KQuery::MIN);
    std::vector<double> lastBars;
    for (size_t p = fine.size() - 5; p < fine.size(); ++p)
        lastBars.push_back(fine[p].closePrice / 10.0);
    EXPECT_TRUE(near({values(agg("AGG_MEAN", ref, pooled)).back()}, {stat::mean(lastBars)}, 1e-15));
}

// ---- incremental calculation -----------------------------------------------------

TEST(Aggregation, IncrementalCalculationEqualsTheFullOne) {
    const KData first = kdata(KQuery::DAY, 0, 7);
    const KData all = kdata(KQuery::DAY);
    const std::vector<std::string> names = {
        "AGG_COUNT", "AGG_SUM",    "AGG_MEAN",       "AGG_MAX",        "AGG_MIN",
        "AGG_MAD",   "AGG_VAR",    "AGG_STD",        "AGG_MEDIAN",     "AGG_QUANTILE",
        "AGG_VWAP",  "AGG_SAMPLE", "AGG_SAMPLE_MAX", "AGG_SAMPLE_MIN", "AGG_SAMPLE_MEAN"};
    // A reference with a memory: its values near the first new bars depend
    // on the bars before them.
    const Indicator ref = MA(CLOSE(), 7);
    for (int unit : {1, 3}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name + " unit " + std::to_string(unit));
            Indicator grown = plugin().getIndicator(name, ref(first), params("unit", unit));
            ASSERT_EQ(grown.size(), 7u);
            grown.setContext(all);
            Indicator full = plugin().getIndicator(name, ref(all), params("unit", unit));
            EXPECT_TRUE(near(values(grown), values(full)));
            EXPECT_EQ(grown.discard(), full.discard());
        }
    }

    // The increment computes only the new groups.
    size_t calls = 0;
    const AggFunc count = [&](const DatetimeList&, const double*, size_t f, size_t l) {
        ++calls;
        return double(l - f + 1);
    };
    Indicator grown = plugin().getAggFuncIndicator(ref(first), count, Parameter());
    EXPECT_EQ(calls, 7u);
    grown.setContext(all);
    EXPECT_EQ(calls, 7u + 4u);  // 01-17, 01-19, 01-22, 01-23; 01-18 has no bars
    EXPECT_TRUE(
        near(values(grown), values(plugin().getAggFuncIndicator(ref(all), count, Parameter()))));
}

TEST(Aggregation, IncrementFromAReferenceWithAtMostOneValue) {
    // On two days the reference MA(OPEN, 479) has one value; on more days it
    // has many, and the grown indicator must equal the full calculation.
    const Indicator ref = MA(OPEN(), 479);
    Indicator grown = plugin().getIndicator("AGG_MEAN", ref(kdata(KQuery::DAY, 0, 2)), Parameter());
    EXPECT_EQ(grown.discard(), 1u);
    grown.setContext(kdata(KQuery::DAY, 0, 5));
    Indicator full = plugin().getIndicator("AGG_MEAN", ref(kdata(KQuery::DAY, 0, 5)), Parameter());
    EXPECT_TRUE(near(values(grown), values(full)));
    EXPECT_EQ(grown.discard(), full.discard());
}

TEST(Aggregation, FormulaLikenessAndNodes) {
    const Indicator ref = MA(CLOSE(), 5);
    Indicator a = plugin().getIndicator("AGG_MEAN", ref, params("ktype", "MIN5"));
    Indicator b = plugin().getIndicator("AGG_MEAN", ref, params("ktype", "MIN5"));
    Indicator c = plugin().getIndicator("AGG_MEAN", MA(CLOSE(), 6), params("ktype", "MIN5"));
    EXPECT_EQ(a.formula(), "AGG_MEAN(" + ref.formula() + ")[ktype=MIN5]");
    EXPECT_TRUE(a.getImp()->alike(*b.getImp()));
    EXPECT_FALSE(a.getImp()->alike(*c.getImp()));
    const AggFunc f = [](const DatetimeList&, const double*, size_t, size_t) { return 0.0; };
    Indicator func = plugin().getAggFuncIndicator(ref, f, Parameter());
    EXPECT_FALSE(func.getImp()->alike(*func.clone().getImp()));

    std::vector<IndicatorImpPtr> nodes;
    a.getImp()->getSeparateKTypeLeafSubNodes(nodes);
    std::vector<IndicatorImpPtr> refNodes;
    ref.getImp()->getAllSubNodes(refNodes);
    ASSERT_EQ(nodes.size(), refNodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]->name(), refNodes[i]->name());

    // A clone is an independent copy of the same class and settings.
    Indicator day = a(kdata(KQuery::DAY));
    Indicator copy = day.clone();
    EXPECT_EQ(copy.name(), "AGG_MEAN");
    EXPECT_TRUE(near(values(copy), values(day)));
    copy.setContext(kdata(KQuery::DAY, 0, 3));
    EXPECT_EQ(day.size(), 12u);
}

}  // namespace
}  // namespace cp_test
