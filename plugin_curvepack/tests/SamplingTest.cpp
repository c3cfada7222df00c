// The sampling aggregations: the value at a time of day and the extremes and
// mean of a time-of-day window, per day and per window of days.
#include "curvepack_fixture.h"

namespace cp_test {
namespace {

Indicator sample(const std::string& name, const KData& ctx, const Parameter& p = Parameter()) {
    return plugin().getIndicator(name, CLOSE()(ctx), p);
}

// The value of a day's minute bars at minute of day t: the bar at t when its
// value is a number, else the last number before the first bar at or after
// t, else the day's first value.
double sampleAt(const std::vector<std::pair<int, double>>& bars, int t) {
    if (bars.empty()) return NaN;
    double out = bars.front().second;
    for (const auto& [m, v] : bars) {
        if (m == t && !std::isnan(v)) return v;
        if (m >= t) break;
        if (!std::isnan(v)) out = v;
    }
    return out;
}

std::vector<std::pair<int, double>> dayBars(const Datetime& day) {
    std::vector<std::pair<int, double>> out;
    for (const KRecord& r : market().minutes) {
        if (sameDay(r.datetime, day)) out.emplace_back(minuteOf(r.datetime), r.closePrice);
    }
    return out;
}

std::vector<double> windowValues(const Datetime& day, int from, int last) {
    std::vector<double> out;
    for (const auto& [m, v] : dayBars(day)) {
        if (from <= m && m <= last && !std::isnan(v)) out.push_back(v);
    }
    return out;
}

TEST(Sampling, TheValueAtATimeOfDay) {
    const KData days = kdata(KQuery::DAY);
    struct Case {
        const char* time;
        int minute;
    };
    for (const Case& c :
         {Case{"9:35", 9 * 60 + 35}, Case{"15:30", 15 * 60 + 30}, Case{"9:00", 9 * 60},
          Case{"9:5", 9 * 60 + 5}, Case{"13:01", 13 * 60 + 1}, Case{"11:45", 11 * 60 + 45}}) {
        SCOPED_TRACE(c.time);
        std::vector<double> expected;
        for (const Datetime& d : market().days) expected.push_back(sampleAt(dayBars(d), c.minute));
        EXPECT_TRUE(near(values(sample("AGG_SAMPLE", days, params("time", c.time))), expected));
    }
    // By hand: 01-15 has NaN at 09:34 and 09:35, so it takes 09:33; 01-12 has
    // no number before 09:41, so it takes its first bar, NaN.
    const std::vector<double> v = values(sample("AGG_SAMPLE", days));
    EXPECT_EQ(v[5], dayBars(Datetime(2024, 1, 15))[2].second);
    EXPECT_TRUE(std::isnan(v[4]));
    EXPECT_TRUE(std::isnan(v[3]));  // all NaN
    EXPECT_TRUE(std::isnan(v[8]));  // no bars
    EXPECT_EQ(v[0], dayBars(Datetime(2024, 1, 8))[4].second);
}

TEST(Sampling, ExtremesAndMeanOfATimeWindow) {
    const KData days = kdata(KQuery::DAY);
    struct Case {
        const char* start;
        const char* last;
        int from, to;
    };
    for (const Case& c : {Case{"9:30", "10:00", 570, 600}, Case{"10:00", "10:00", 600, 600},
                          Case{"11:00", "13:30", 660, 810}, Case{"14:00", "9:30", 840, 570}}) {
        SCOPED_TRACE(std::string(c.start) + "-" + c.last);
        const Parameter p = params("start_time", c.start, "last_time", c.last);
        std::vector<std::vector<double>> groups;
        for (const Datetime& d : market().days) groups.push_back(windowValues(d, c.from, c.to));
        EXPECT_TRUE(near(values(sample("AGG_SAMPLE_MAX", days, p)), each(groups, stat::max)));
        EXPECT_TRUE(near(values(sample("AGG_SAMPLE_MIN", days, p)), each(groups, stat::min)));
        EXPECT_TRUE(
            near(values(sample("AGG_SAMPLE_MEAN", days, p)), each(groups, stat::mean), 1e-14));
    }
    // A start after the end takes nothing at all.
    const std::vector<double> none =
        values(sample("AGG_SAMPLE_MAX", days, params("start_time", "14:00", "last_time", "9:30")));
    EXPECT_TRUE(near(none, std::vector<double>(12, NaN)));
}

TEST(Sampling, BarsStampedWithSecondsCountByTheirMinute) {
    Stock s("SH", "600102", "seconds");
    KRecordList minutes;
    double c = 1.0;
    for (const Datetime& t : minuteStamps(Datetime(2024, 1, 8), true)) {
        minutes.push_back(bar(t + Seconds(30) - Minutes(1), c, 1.0));
        c += 1.0;
    }
    // 09:30:30 .. 11:29:30 with closes 1, 2, ...; the 09:35:30 bar has close 6.
    s.setKRecordList(KQuery::MIN, minutes);
    s.setKRecordList(KQuery::DAY, {bar(Datetime(2024, 1, 8), 1.0, 1.0)});
    const KData day = s.getKData(KQueryByIndex(0, 1, KQuery::DAY));
    EXPECT_TRUE(near(values(sample("AGG_SAMPLE", day)), {6.0}));
    EXPECT_TRUE(near(values(sample("AGG_SAMPLE_MAX", day)), {31.0}));  // 10:00:30
    EXPECT_TRUE(near(values(sample("AGG_SAMPLE_MIN", day)), {1.0}));   // 09:30:30
}

TEST(Sampling, WindowsOfTwoDays) {
    const KData days = kdata(KQuery::DAY);
    const std::vector<double> at = values(sample("AGG_SAMPLE", days, params("unit", 2)));
    const std::vector<double> max = values(sample("AGG_SAMPLE_MAX", days, params("unit", 2)));
    for (size_t i = 1; i < market().days.size(); ++i) {
        SCOPED_TRACE(i);
        // The scan stops within the earlier day when it reaches 09:35 there.
        auto bars = dayBars(market().days[i - 1]);
        const auto later = dayBars(market().days[i]);
        bars.insert(bars.end(), later.begin(), later.end());
        double expected = bars.empty() ? NaN : bars.front().second;
        for (const auto& [m, v] : bars) {
            if (m == 575 && !std::isnan(v)) {
                expected = v;
                break;
            }
            if (m >= 575) break;
            if (!std::isnan(v)) expected = v;
        }
        EXPECT_TRUE(near({at[i]}, {expected}));
        // The window pools both days.
        std::vector<double> both = windowValues(market().days[i - 1], 570, 600);
        for (double x : windowValues(market().days[i], 570, 600)) both.push_back(x);
        EXPECT_TRUE(near({max[i]}, {stat::max(both)}));
    }
}

}  // namespace
}  // namespace cp_test
