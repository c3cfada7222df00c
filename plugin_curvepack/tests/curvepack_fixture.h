// The small market of the curvepack tests and the plug-in as the host loads
// it. The stock's minute bars span three weeks with a half day, a day without
// minute bars, a missing bar and NaN closes; its coarser bars carry the
// stamps the importer gives them. Expected values are computed here from the
// raw bars by plain loops, independently of the plug-in's grouping.
#pragma once

#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/tests/pool_testing.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace cp_test {

using namespace qvx;

// Stands for "no value" throughout the expected values. It compares unequal to itself, so the code
// below tests for it with std::isnan and never with ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The plug-in object, loaded by name once per test program.
inline ExtendIndicatorsPluginInterface& plugin() {
    static PluginManager manager;
    // Initialised after the manager it is fetched from, and both last until the program ends. If
    // loading fails the pointer stays null and later calls throw as well.
    static ExtendIndicatorsPluginInterface* p =
        manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
    if (!p) throw std::runtime_error("curvepack did not load");
    return *p;
}

// Ends the recursion of the template below. It has to be declared first: a call without arguments
// gets no argument-dependent lookup, so the template could not find it later.
inline Parameter params() { return Parameter(); }

template <typename T, typename... Rest>
Parameter params(const std::string& name, const T& value, Rest&&... rest) {
    // Handles the remaining pairs first and then sets this one, so params("a", 1, "b", 2) sets b
    // before a. An odd number of arguments does not compile.
    Parameter p = params(std::forward<Rest>(rest)...);
    p.set(name, value);
    return p;
}

inline std::vector<double> values(const Indicator& ind, size_t r = 0) {
    const double* x = ind.data(r);
    // A null data pointer gives an empty vector, which near() then reports as a size mismatch
    // instead of crashing the test.
    return x ? std::vector<double>(x, x + ind.size()) : std::vector<double>();
}

// Element-wise equality within a relative tolerance; NaN equals NaN and an
// infinity only itself.
inline ::testing::AssertionResult near(const std::vector<double>& actual,
                                       const std::vector<double>& expected, double rel = 0.0) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "sizes " << actual.size() << " and " << expected.size();
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        const double a = actual[i], e = expected[i];
        if (std::isnan(a) && std::isnan(e)) continue;
        // Covers equal infinities, whose difference would be NaN, and exact matches, which are all
        // that the default tolerance of 0 accepts.
        if (a == e) continue;
        // Without the finite checks an infinity would match any finite number under a positive
        // tolerance, because infinity <= rel * infinity holds. The tolerance scales with the
        // larger value, so an expected 0 is not matched by a tiny non-zero result.
        if (std::isfinite(a) && std::isfinite(e) &&
            std::fabs(a - e) <= rel * std::max(std::fabs(a), std::fabs(e))) {
            continue;
        }
        return ::testing::AssertionFailure()
               << "position " << i << ": " << fmt::format("{}, expected {}", a, e);
    }
    return ::testing::AssertionSuccess();
}

// ---- the market ------------------------------------------------------------------

inline bool sameDay(const Datetime& a, const Datetime& b) { return a.ymd() == b.ymd(); }
// Minutes since midnight, so 10:07 is 607; the date is lost, and callers compare days separately.
inline int minuteOf(const Datetime& d) { return int(d.hour() * 60 + d.minute()); }

// The one-minute stamps of a day: 09:31 .. 11:30, then 13:01 .. 15:00 unless
// the day is a half day.
inline DatetimeList minuteStamps(const Datetime& day, bool halfDay) {
    DatetimeList out;
    // Bars are stamped at their end, so the first minute after 09:30 is 09:31. Each session has
    // 120 stamps, 240 on a full day.
    for (int m = 9 * 60 + 31; m <= 11 * 60 + 30; ++m) out.push_back(day + Minutes(m));
    if (!halfDay) {
        for (int m = 13 * 60 + 1; m <= 15 * 60; ++m) out.push_back(day + Minutes(m));
    }
    return out;
}

// Stamps of the n-minute bars (5, 60) of a day, as the importer stamps them.
inline DatetimeList barStamps(const Datetime& day, int n, bool halfDay) {
    DatetimeList out;
    if (n == 60) {
        for (int hm : {1030, 1130, 1400, 1500}) {
            if (halfDay && hm > 1130) break;
            // Splits the hour-and-minute number: 1030 gives 10 * 60 + 30 = 630 minutes after
            // midnight.
            out.push_back(day + Minutes(hm / 100 * 60 + hm % 100));
        }
        return out;
    }
    for (int m = 9 * 60 + 30 + n; m <= 11 * 60 + 30; m += n) out.push_back(day + Minutes(m));
    if (!halfDay) {
        for (int m = 13 * 60 + n; m <= 15 * 60; m += n) out.push_back(day + Minutes(m));
    }
    return out;
}

// All four prices and the amount derive from the close, so a NaN close makes them NaN too, while
// the volume stays a number.
inline KRecord bar(const Datetime& d, double close, double volume) {
    return KRecord(d, close - 0.05, close + 0.5, close - 0.5, close, close * volume, volume);
}

// Trading days 2024-01-08 .. 01-12, 01-15 .. 01-19, 01-22 and 01-23. 01-10 is
// a half day; 01-18 has a day bar and no minute bars; the minute bar
// 01-09 10:07 is missing; every close of 01-11, the closes 01-12 09:31 ..
// 09:40 and 13:01, and 01-15 09:34 and 09:35 are NaN. Opens are never NaN.
struct Market {
    Stock stock;
    DatetimeList days;
    // The raw bars as given to the stock. Tests compute expected values from these lists, while
    // the plug-in reads the same bars through the stock.
    KRecordList minutes, min5, min60, daysK, weeks;
};

inline const Market& market() {
    static const Market m = [] {
        Market mk;
        mk.stock = Stock("SH", "600100", "curve");
        for (int d : {8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 22, 23}) {
            mk.days.push_back(Datetime(2024, 1, d));
        }
        // Runs on across days and is shared by the minute and 5-minute loops, so the value
        // patterns do not restart each morning. Adding or removing a bar shifts the values of
        // those after it.
        size_t i = 0;
        for (size_t di = 0; di < mk.days.size(); ++di) {
            const Datetime& day = mk.days[di];
            const bool half = day == Datetime(2024, 1, 10);
            if (day != Datetime(2024, 1, 18)) {
                for (const Datetime& t : minuteStamps(day, half)) {
                    // Counted before the skip below, so the missing bar uses up its number and
                    // later closes are the same as if it were there.
                    ++i;
                    if (t == Datetime(2024, 1, 9, 10, 7)) continue;
                    // Steps of an eighth and a quarter are exact in binary, so the closes carry no
                    // rounding. On the first day i = 40 gives 100 + 3 * 0.125 - 7 * 0.25 = 98.625.
                    double close =
                        100.0 + double(di) + double(i % 37) * 0.125 - double(i % 11) * 0.25;
                    const int m = minuteOf(t);
                    if (sameDay(t, Datetime(2024, 1, 11))) close = NaN;
                    if (sameDay(t, Datetime(2024, 1, 12)) && (m <= 9 * 60 + 40 || m == 13 * 60 + 1))
                        close = NaN;
                    // These are the last two minutes of the 5-minute bar stamped 09:35, so the
                    // last valid close of that bar is the one at 09:33.
                    if (sameDay(t, Datetime(2024, 1, 15)) && (m == 9 * 60 + 34 || m == 9 * 60 + 35))
                        close = NaN;
                    KRecord r = bar(t, close, double(100 * (1 + i % 7)));
                    // bar() derived the open from the NaN close; a plain number replaces it, so
                    // that open and close differ in validity on these bars.
                    if (std::isnan(close)) r.openPrice = 100.0 + double(di);
                    mk.minutes.push_back(r);
                }
            }
            // Outside the check for 01-18, so that day still has 5-minute, hour and day bars,
            // which hold no minute bars at all.
            for (const Datetime& t : barStamps(day, 5, half)) {
                ++i;
                // Closes lie in 50 to 58, well apart from the minute closes near 100, so a value
                // taken from the wrong bar type shows. Every thirteenth count gives NaN.
                const double c = (i % 13 == 0) ? NaN : 50.0 + double(i % 17) * 0.5;
                mk.min5.push_back(bar(t, c, 10.0));
            }
            for (const Datetime& t : barStamps(day, 60, half)) mk.min60.push_back(bar(t, 1.0, 1.0));
            mk.daysK.push_back(bar(day, 100.0 + double(di), 1000.0));
        }
        for (const Datetime& f :
             {Datetime(2024, 1, 12), Datetime(2024, 1, 19), Datetime(2024, 1, 26)}) {
            // The size is read before the push, so the weeks close at 1, 2 and 3. The last one is
            // stamped 01-26, after the final trading day, as its week is still incomplete.
            mk.weeks.push_back(bar(f, double(mk.weeks.size() + 1), 1.0));
        }
        mk.stock.setKRecordList(KQuery::MIN, mk.minutes);
        mk.stock.setKRecordList(KQuery::MIN5, mk.min5);
        mk.stock.setKRecordList(KQuery::MIN60, mk.min60);
        mk.stock.setKRecordList(KQuery::DAY, mk.daysK);
        mk.stock.setKRecordList(KQuery::WEEK, mk.weeks);
        return mk;
    }();
    return m;
}

inline KData kdata(const KQuery::KType& ktype, int64_t start = 0, int64_t end = Null<int64_t>()) {
    return market().stock.getKData(KQueryByIndex(start, end, ktype));
}

// 105 full days of minute bars and their 5-minute bars, 5,040 of them:
// enough groups for the host's pool.
inline const Stock& bigStock() {
    static const Stock s = [] {
        Stock stock("SH", "600120", "big");
        KRecordList minutes, min5;
        Datetime day(2023, 1, 2);
        size_t i = 0;
        for (int d = 0; d < 105; ++d, day = day + Days(1)) {
            while (day.dayOfWeek() == 0 || day.dayOfWeek() == 6) day = day + Days(1);
            for (const Datetime& t : minuteStamps(day, false)) {
                ++i;
                // Every 17th minute has a NaN close; the others cycle from 10.00 to 11.00.
                const double c = i % 17 == 0 ? NaN : 10.0 + double(i % 101) * 0.01;
                // The volume cycles through 0 to 4, so some bars have none, and the amount is not
                // price times volume here.
                minutes.push_back(KRecord(t, 10.0, 10.0, 10.0, c, c * 100.0, double(i % 5)));
            }
            for (const Datetime& t : barStamps(day, 5, false)) min5.push_back(bar(t, 1.0, 1.0));
        }
        stock.setKRecordList(KQuery::MIN, minutes);
        stock.setKRecordList(KQuery::MIN5, min5);
        return stock;
    }();
    return s;
}

// ---- independent expected values --------------------------------------------------

using Rule = std::function<bool(const Datetime& fine, const Datetime& coarse)>;

// Whether a minute bar lies in the coarse bar of each K type.
inline bool inDay(const Datetime& f, const Datetime& c) { return sameDay(f, c); }
inline bool inWeek(const Datetime& f, const Datetime& friday) {
    // Drops the time of day, since the bounds are midnights: a stamp at 10:00 on the last day
    // would otherwise fall outside. With a Friday stamp of 01-26 the week runs from 01-22 to
    // 01-28.
    const Datetime day = Datetime(f.year(), f.month(), f.day());
    return friday - Days(4) <= day && day <= friday + Days(2);
}
inline Rule inBarOf(int n) {
    return [n](const Datetime& f, const Datetime& c) {
        // The start is excluded and the end included: for n = 5 the bar stamped 09:35 takes 09:31
        // to 09:35, and 09:30 would belong to the bar before.
        return sameDay(f, c) && minuteOf(f) <= minuteOf(c) && minuteOf(f) > minuteOf(c) - n;
    };
}
inline bool inHour(const Datetime& f, const Datetime& c) {
    if (!sameDay(f, c)) return false;
    const int m = minuteOf(f), e = minuteOf(c);
    const int s = e == 10 * 60 + 30 ? 9 * 60 + 30 : e == 14 * 60 ? 13 * 60 : e - 60;
    // Open at the start and closed at the end, so 10:30 takes the sixty stamps 09:31 to 10:30 and
    // 10:31 goes to the next hour.
    return s < m && m <= e;
}

// The values of the fine bars in the window of each coarse bar (the coarse
// bars i - unit + 1 .. i), in series order.
inline std::vector<std::vector<double>> windows(const KRecordList& fine,
                                                const std::vector<double>& fineValues,
                                                const KRecordList& coarse, const Rule& in,
                                                size_t unit = 1) {
    std::vector<std::vector<double>> out(coarse.size());
    for (size_t i = 0; i < coarse.size(); ++i) {
        // Clamped because size_t would wrap below zero: with unit 5, bar 1 starts at 0 and bar 6
        // at 2. Early windows are simply shorter.
        const size_t from = i + 1 >= unit ? i + 1 - unit : 0;
        for (size_t p = 0; p < fine.size(); ++p) {
            for (size_t c = from; c <= i; ++c) {
                if (in(fine[p].datetime, coarse[c].datetime)) {
                    // fineValues runs parallel to fine, so it must be at least as long. NaN values
                    // are kept; the statistics drop them.
                    out[i].push_back(fineValues[p]);
                    // Adds a fine bar once, even if several coarse bars of the window match it.
                    break;
                }
            }
        }
    }
    return out;
}

inline std::vector<double> closesOf(const KRecordList& bars) {
    std::vector<double> v;
    for (const KRecord& r : bars) v.push_back(r.closePrice);
    return v;
}

inline std::vector<double> valid(const std::vector<double>& xs) {
    std::vector<double> out;
    for (double x : xs) {
        // Drops NaN alone; infinities pass through into the statistics.
        if (!std::isnan(x)) out.push_back(x);
    }
    return out;
}

// Textbook statistics of the valid values; NaN where there is none.
namespace stat {
// Zero for a group without valid values, unlike the other statistics here, which give NaN.
inline double count(const std::vector<double>& xs) { return double(valid(xs).size()); }
inline double sum(const std::vector<double>& xs) {
    auto v = valid(xs);
    return v.empty() ? NaN : std::accumulate(v.begin(), v.end(), 0.0);
}
inline double mean(const std::vector<double>& xs) {
    auto v = valid(xs);
    return v.empty() ? NaN : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}
inline double max(const std::vector<double>& xs) {
    auto v = valid(xs);
    return v.empty() ? NaN : *std::max_element(v.begin(), v.end());
}
inline double min(const std::vector<double>& xs) {
    auto v = valid(xs);
    return v.empty() ? NaN : *std::min_element(v.begin(), v.end());
}
inline double var(const std::vector<double>& xs, int ddof = 1) {
    auto v = valid(xs);
    // Needs more values than ddof, or the divisor would be zero or wrap: a single value has no
    // sample variance. For 1, 2, 3, 4 the squares sum to 5, giving 5 / 3 with ddof 1 and 1.25 with
    // ddof 0.
    if (v.size() <= size_t(ddof) || v.empty()) return NaN;
    const double m = mean(v);
    double s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return s / double(v.size() - size_t(ddof));
}
inline double stdev(const std::vector<double>& xs) { return std::sqrt(var(xs)); }
inline double mad(const std::vector<double>& xs) {
    auto v = valid(xs);
    if (v.empty()) return NaN;
    // Deviations are taken from the mean, not the median: 1, 2, 6 has mean 3 and gives (2 + 1 + 3)
    // / 3 = 2.
    const double m = mean(v);
    double s = 0.0;
    for (double x : v) s += std::fabs(x - m);
    return s / double(v.size());
}
inline double quantile(const std::vector<double>& xs, double q) {
    auto v = valid(xs);
    if (v.empty()) return NaN;
    std::sort(v.begin(), v.end());
    // Interpolates linearly between neighbours in sorted order, for q from 0 to 1. For 1, 2, 3, 4
    // and q = 0.25 the position is 0.75, which gives 1 + 1 * 0.75 = 1.75.
    const double pos = q * double(v.size() - 1);
    const size_t lo = size_t(std::floor(pos));
    // Keeps the upper neighbour inside the vector when q is 1 or there is a single value.
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}
inline double median(const std::vector<double>& xs) { return quantile(xs, 0.5); }
inline double prod(const std::vector<double>& xs) {
    auto v = valid(xs);
    // An empty group gives NaN rather than the empty product 1.
    if (v.empty()) return NaN;
    double p = 1.0;
    for (double x : v) p *= x;
    return p;
}
}  // namespace stat

inline std::vector<double> each(const std::vector<std::vector<double>>& groups,
                                const std::function<double(const std::vector<double>&)>& f) {
    std::vector<double> out;
    // Empty groups are passed to f as well, so the result has one value per group and stays
    // aligned with the coarse bars.
    for (const auto& g : groups) out.push_back(f(g));
    return out;
}

}  // namespace cp_test
