// The group indicators: running values of a reference within days, weeks and
// hours of the context, against plain running loops over the raw bars; the
// serial/pooled split, the user function and the incremental calculation.
#include "curvepack_fixture.h"

#include <thread>

namespace cp_test {
namespace {

Indicator group(const std::string& name, const Indicator& ref, const KData& ctx,
                const Parameter& p = Parameter()) {
    return plugin().getIndicator(name, ref(ctx), p);
}

// The running values of one leaf over the bars of ctx, groups being the runs
// of bars for which sameGroup holds with the run's first bar.
std::vector<double> running(const std::string& name, const std::vector<double>& x,
                            const DatetimeList& dates,
                            const std::function<bool(const Datetime&, const Datetime&)>& same) {
    std::vector<double> out(x.size(), NaN);
    size_t a = 0;
    while (a < x.size()) {
        size_t b = a;
        while (b < x.size() && same(dates[a], dates[b])) ++b;
        size_t s = a;
        while (s < b && std::isnan(x[s])) ++s;
        if (s == b) s = a;
        double sum = 0.0, prod = 1.0, n = 0.0, mx = -Inf, mn = Inf;
        for (size_t j = name == "GROUP_COUNT" ? a : s; j < b; ++j) {
            const bool v = !std::isnan(x[j]);
            if (v) {
                sum += x[j];
                prod *= x[j];
                n += 1.0;
                mx = std::max(mx, x[j]);
                mn = std::min(mn, x[j]);
            }
            if (name == "GROUP_COUNT") out[j] = n;
            if (name == "GROUP_SUM") out[j] = sum;
            if (name == "GROUP_PROD") out[j] = prod;
            if (name == "GROUP_MEAN") out[j] = n > 0 ? sum / n : NaN;
            if (name == "GROUP_MAX" && v) out[j] = mx;
            if (name == "GROUP_MIN" && v) out[j] = mn;
        }
        a = b;
    }
    return out;
}

const std::vector<std::string> kLeaves = {"GROUP_COUNT", "GROUP_SUM", "GROUP_MEAN",
                                          "GROUP_PROD",  "GROUP_MIN", "GROUP_MAX"};

TEST(Group, RunningValuesWithinEachDay) {
    // Minute context, groups of days: 01-11 is all NaN, 01-12 starts with
    // NaN, a NaN sits inside 01-15.
    const KData minutes = kdata(KQuery::MIN);
    const Indicator ratio = CLOSE() / CVAL(100.0);
    const std::vector<double> x = values(ratio(minutes));
    for (const std::string& name : kLeaves) {
        SCOPED_TRACE(name);
        Indicator ind = group(name, ratio, minutes);
        EXPECT_TRUE(near(values(ind), running(name, x, minutes.getDatetimeList(), sameDay), 1e-13));
        EXPECT_EQ(ind.discard(), 0u);
    }
    // A group of NaN only: count 0, sum 0, product 1, no mean, max or min.
    const size_t firstOf11 = 240 + 239 + 120;
    EXPECT_EQ(values(group("GROUP_COUNT", ratio, minutes))[firstOf11], 0.0);
    EXPECT_EQ(values(group("GROUP_SUM", ratio, minutes))[firstOf11 + 7], 0.0);
    EXPECT_EQ(values(group("GROUP_PROD", ratio, minutes))[firstOf11 + 7], 1.0);
    EXPECT_TRUE(std::isnan(values(group("GROUP_MAX", ratio, minutes))[firstOf11 + 7]));
    // 01-12 starts with ten NaN closes: the sum starts at its first number,
    // the count at the day's first bar.
    const size_t firstOf12 = firstOf11 + 240;
    EXPECT_TRUE(std::isnan(values(group("GROUP_SUM", ratio, minutes))[firstOf12 + 9]));
    EXPECT_EQ(values(group("GROUP_COUNT", ratio, minutes))[firstOf12 + 9], 0.0);
    EXPECT_EQ(values(group("GROUP_SUM", ratio, minutes))[firstOf12 + 10], x[firstOf12 + 10]);
}

TEST(Group, WeeksAndHoursOfTheContext) {
    // Days grouped by week.
    const KData days = kdata(KQuery::DAY);
    const std::vector<double> x = values(CLOSE()(days));
    auto sameWeek = [](const Datetime& a, const Datetime& b) {
        return a.startOfWeek() == b.startOfWeek();
    };
    for (const std::string& name : kLeaves) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(near(values(group(name, CLOSE(), days, params("ktype", "WEEK"))),
                         running(name, x, days.getDatetimeList(), sameWeek), 1e-13));
    }
    // 5-minute bars grouped by hour bars: 09:35 .. 10:30, 10:35 .. 11:30,
    // 13:05 .. 14:00, 14:05 .. 15:00.
    const KData min5 = kdata(KQuery::MIN5);
    auto sameHour = [](const Datetime& a, const Datetime& b) {
        auto hourBar = [](const Datetime& d) {
            const int m = minuteOf(d);
            return m <= 630 ? 0 : m <= 690 ? 1 : m <= 840 ? 2 : 3;
        };
        return sameDay(a, b) && hourBar(a) == hourBar(b);
    };
    // Volumes, which are never NaN.
    const std::vector<double> y = values(VOL()(min5));
    const std::vector<double> counts =
        values(group("GROUP_COUNT", VOL(), min5, params("ktype", "MIN60")));
    EXPECT_TRUE(near(counts, running("GROUP_COUNT", y, min5.getDatetimeList(), sameHour)));
    EXPECT_EQ(std::vector<double>(counts.begin() + 10, counts.begin() + 14),
              (std::vector<double>{11, 12, 1, 2}));
    EXPECT_EQ(counts[24], 1.0);  // 13:05 starts the 14:00 bar
}

TEST(Group, KTypeInLowerCaseIsKeptAsGiven) {
    Indicator ind = group("GROUP_SUM", CLOSE(), kdata(KQuery::DAY), params("ktype", "week"));
    EXPECT_EQ(ind.getParam<std::string>("ktype"), "week");
    EXPECT_EQ(ind.size(), 12u);
    EXPECT_EQ(ind.formula(), "GROUP_SUM(" + CLOSE().formula() + ")[ktype=week]");
}

TEST(Group, InfiniteValuesGiveTheInfinity) {
    Stock s("SH", "600103", "inf");
    KRecordList minutes;
    int k = 0;
    for (const Datetime& t : minuteStamps(Datetime(2024, 1, 8), true)) {
        minutes.push_back(bar(t, ++k % 2 ? -Inf : NaN, 1.0));
    }
    s.setKRecordList(KQuery::MIN, minutes);
    s.setKRecordList(KQuery::DAY, {bar(Datetime(2024, 1, 8), 1.0, 1.0)});
    const KData ctx = s.getKData(KQueryByIndex(0, Null<int64_t>(), KQuery::MIN));
    const std::vector<double> mx = values(group("GROUP_MAX", CLOSE(), ctx));
    EXPECT_EQ(mx[0], -Inf);
    EXPECT_TRUE(std::isnan(mx[1]));
    EXPECT_EQ(values(group("GROUP_MIN", CLOSE(), ctx))[2], -Inf);
}

TEST(Group, TheUserFunctionGetsEachGroupOnTheCallingThread) {
    const KData minutes = kdata(KQuery::MIN);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<size_t, size_t>> seen;
    bool elsewhere = false;
    const GroupFunc last = [&](double* dst, const DatetimeList& dates, const double* src,
                               size_t start, size_t end) {
        seen.emplace_back(start, end);
        elsewhere |= std::this_thread::get_id() != caller;
        for (size_t i = start; i <= end; ++i) dst[i] = double(dates[end].ymd()) + (src ? 0 : 1);
    };
    Indicator ind = plugin().getGroupFuncIndicator(CLOSE()(minutes), last, Parameter());
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(seen.size(), 11u);  // 01-18 has no minute bars
    // 01-11 is all NaN: it starts at its first bar; 01-12 at its eleventh.
    const size_t firstOf11 = 240 + 239 + 120;
    EXPECT_EQ(seen[3], std::make_pair(firstOf11, firstOf11 + 239));
    EXPECT_EQ(seen[4], std::make_pair(firstOf11 + 240 + 10, firstOf11 + 479));
    EXPECT_EQ(values(ind)[firstOf11], 20240111.0);
}

TEST(Group, FiveThousandGroupsOnThePoolGiveTheSerialValues) {
    const Stock& s = bigStock();
    const KData serial = s.getKData(KQueryByIndex(0, 4999 * 5, KQuery::MIN));
    const KData pooled = s.getKData(KQueryByIndex(0, 5000 * 5, KQuery::MIN));
    const Parameter p = params("ktype", "MIN5");
    std::vector<std::vector<double>> serialValues;
    for (const std::string& name : kLeaves) {
        serialValues.push_back(values(group(name, CLOSE(), serial, p)));
        EXPECT_THROW(group(name, CLOSE(), pooled, p), qvx::exception) << name;
    }
    GlobalPoolScope pool(4);
    for (size_t k = 0; k < kLeaves.size(); ++k) {
        SCOPED_TRACE(kLeaves[k]);
        std::vector<double> v = values(group(kLeaves[k], CLOSE(), pooled, p));
        ASSERT_EQ(v.size(), 25000u);
        EXPECT_TRUE(near(std::vector<double>(v.begin(), v.end() - 5), serialValues[k]));
        auto sameBar = [](const Datetime& a, const Datetime& b) {
            return sameDay(a, b) && (minuteOf(a) - 571) / 5 == (minuteOf(b) - 571) / 5 &&
                   (minuteOf(a) > 690) == (minuteOf(b) > 690);
        };
        const std::vector<double> x = values(CLOSE()(pooled));
        EXPECT_TRUE(near(v, running(kLeaves[k], x, pooled.getDatetimeList(), sameBar), 1e-14));
    }
    // The user function stays on the calling thread however many groups.
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    const GroupFunc f = [&](double*, const DatetimeList&, const double*, size_t, size_t) {
        elsewhere |= std::this_thread::get_id() != caller;
    };
    plugin().getGroupFuncIndicator(CLOSE()(pooled), f, p);
    EXPECT_FALSE(elsewhere);
}

TEST(Group, IncrementalCalculationEqualsTheFullOne) {
    // Grown within a day (the group that holds the new bars is computed again
    // whole) and over new days; the reference has a memory.
    const Indicator ref = MA(CLOSE(), 3);
    for (int64_t firstBars : {10, 48 + 13, 200}) {
        for (const std::string& name : kLeaves) {
            SCOPED_TRACE(name + " from " + std::to_string(firstBars));
            Indicator grown = group(name, ref, kdata(KQuery::MIN5, 0, firstBars));
            grown.setContext(kdata(KQuery::MIN5));
            Indicator full = group(name, ref, kdata(KQuery::MIN5));
            EXPECT_TRUE(near(values(grown), values(full)));
            EXPECT_EQ(grown.discard(), full.discard());
        }
    }
    // A day that starts with NaN: the running sum of the grown day starts at
    // its first number, not at the old bars' zeros.
    const KData minutes = kdata(KQuery::MIN);
    const int64_t into12 = 240 + 239 + 120 + 240 + 5;  // 01-12 09:36, all NaN so far
    Indicator grown = group("GROUP_SUM", CLOSE(), kdata(KQuery::MIN, 0, into12));
    grown.setContext(minutes);
    EXPECT_TRUE(near(values(grown), values(group("GROUP_SUM", CLOSE(), minutes))));
}

TEST(Group, FormulaAndLikeness) {
    const Indicator ref = MA(CLOSE(), 5);
    Indicator a = plugin().getIndicator("GROUP_MAX", ref, params("ktype", "MONTH"));
    EXPECT_EQ(a.formula(), "GROUP_MAX(" + ref.formula() + ")[ktype=MONTH]");
    EXPECT_TRUE(a.getImp()->alike(*a.clone().getImp()));
    Indicator other = plugin().getIndicator("GROUP_MAX", MA(OPEN(), 5), params("ktype", "MONTH"));
    EXPECT_FALSE(a.getImp()->alike(*other.getImp()));
    const GroupFunc f = [](double*, const DatetimeList&, const double*, size_t, size_t) {};
    Indicator func = plugin().getGroupFuncIndicator(ref, f, Parameter());
    EXPECT_FALSE(func.getImp()->alike(*func.clone().getImp()));
}

}  // namespace
}  // namespace cp_test
