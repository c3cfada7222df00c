// Periods of the K-line types, the stamps of their bars and the grouping of
// finer rows into one row per period.
#include "quanvex/KLinePeriods.h"

#include "quanvex/Log.h"

#include <algorithm>
#include <array>

namespace qvx {

namespace {

// A minute period of the day: every time of day up to `upTo` (hhmm) that no
// earlier entry took falls into [start, end].
struct MinutePeriod {
    uint64_t upTo;
    uint64_t start;
    uint64_t end;
};

constexpr uint64_t kRestOfDay = 2400;

constexpr MinutePeriod kMin15[] = {
    {945, 931, 945},    {1000, 946, 1000},  {1015, 1001, 1015}, {1030, 1016, 1030},
    {1045, 1031, 1045}, {1100, 1046, 1100}, {1115, 1101, 1115}, {1130, 1116, 1130},
    {1315, 1301, 1315}, {1330, 1316, 1330}, {1345, 1331, 1345}, {1400, 1346, 1400},
    {1415, 1401, 1415}, {1430, 1416, 1430}, {1445, 1431, 1445}, {kRestOfDay, 1446, 1500},
};

constexpr MinutePeriod kMin30[] = {
    {1000, 931, 1000},  {1030, 1001, 1030}, {1100, 1031, 1100}, {1130, 1101, 1130},
    {1330, 1301, 1330}, {1400, 1331, 1400}, {1430, 1401, 1430}, {kRestOfDay, 1431, 1500},
};

constexpr MinutePeriod kMin60[] = {
    {1030, 931, 1030},
    {1130, 1031, 1130},
    {1400, 1301, 1400},
    {kRestOfDay, 1401, 1500},
};

constexpr MinutePeriod kHour2[] = {
    {1130, 931, 1130},
    {kRestOfDay, 1301, 1500},
};

template <size_t N>
Period minutePeriod(const MinutePeriod (&table)[N], uint64_t n) {
    const uint64_t hhmm = n % 10000;
    const uint64_t day = n - hhmm;
    const MinutePeriod* p = &table[N - 1];
    for (const MinutePeriod& candidate : table) {
        if (hhmm <= candidate.upTo) {
            p = &candidate;
            break;
        }
    }
    return {Datetime(day + p->start), Datetime(day + p->end)};
}

Datetime fromSeconds(uint32_t seconds) {
    return Datetime::fromTimestampUTC(uint64_t(seconds) * 1000000);
}

uint32_t toSeconds(const Datetime& d) { return static_cast<uint32_t>(d.timestampUTC() / 1000000); }

}  // namespace

Period get_min15_period(uint64_t n) { return minutePeriod(kMin15, n); }
Period get_min30_period(uint64_t n) { return minutePeriod(kMin30, n); }
Period get_min60_period(uint64_t n) { return minutePeriod(kMin60, n); }
Period get_hour2_period(uint64_t n) { return minutePeriod(kHour2, n); }

Period get_new_date(const KQuery::KType& ktype, uint64_t n) {
    if (ktype == KQuery::MIN15) return get_min15_period(n);
    if (ktype == KQuery::MIN30) return get_min30_period(n);
    if (ktype == KQuery::MIN60) return get_min60_period(n);
    if (ktype == KQuery::HOUR2) return get_hour2_period(n);

    const Datetime d(n);
    if (ktype == KQuery::WEEK) return {d.startOfWeek(), d.endOfWeek()};
    if (ktype == KQuery::MONTH) return {d.startOfMonth(), d.endOfMonth()};
    if (ktype == KQuery::QUARTER) return {d.startOfQuarter(), d.endOfQuarter()};
    if (ktype == KQuery::HALFYEAR) return {d.startOfHalfyear(), d.endOfHalfyear()};
    if (ktype == KQuery::YEAR) return {d.startOfYear(), d.endOfYear()};

    QVX_ERROR("Can't know KQuery::KType! {}", ktype);
    return {Datetime(), Datetime()};
}

namespace {

// Session bounds in minutes of the day.
constexpr int kMorningOpen = 9 * 60 + 30;
constexpr int kMorningClose = 11 * 60 + 30;
constexpr int kAfternoonOpen = 13 * 60;
constexpr int kAfternoonClose = 15 * 60;

int minuteOfDay(const Datetime& d) { return int(d.hour() * 60 + d.minute()); }

// The minute of day of the stamp of the n-minute bar that holds minute m:
// bars end every n minutes from their session's open.
int sessionStamp(int m, int n) {
    const bool morning = m <= kMorningClose;
    const int open = morning ? kMorningOpen : kAfternoonOpen;
    const int close = morning ? kMorningClose : kAfternoonClose;
    if (m <= open) return open + n;
    return std::min(close, open + (m - open + n - 1) / n * n);
}

int sessionBarMinutes(const KQuery::KType& ktype) {
    if (ktype == KQuery::MIN) return 1;
    if (ktype == KQuery::MIN3) return 3;
    if (ktype == KQuery::MIN5) return 5;
    return 0;
}

bool isTablePeriodType(const KQuery::KType& ktype) {
    return ktype == KQuery::MIN15 || ktype == KQuery::MIN30 || ktype == KQuery::MIN60 ||
           ktype == KQuery::HOUR2;
}

Datetime atMinute(const Datetime& d, int m) { return d.startOfDay() + Minutes(m); }

}  // namespace

Datetime getBarDatetime(const KQuery::KType& ktype, const Datetime& d) {
    if (d.isNull()) return Datetime();
    if (ktype == KQuery::DAY) return d.startOfDay();
    if (ktype == KQuery::WEEK) return d.endOfWeek();
    if (ktype == KQuery::MONTH) return d.endOfMonth();
    if (ktype == KQuery::QUARTER) return d.endOfQuarter();
    if (ktype == KQuery::HALFYEAR) return d.endOfHalfyear();
    if (ktype == KQuery::YEAR) return d.endOfYear();
    if (ktype == KQuery::MIN) return atMinute(d, minuteOfDay(d));
    if (const int n = sessionBarMinutes(ktype)) return atMinute(d, sessionStamp(minuteOfDay(d), n));
    if (isTablePeriodType(ktype)) return get_new_date(ktype, d.number()).second;
    return Datetime();
}

namespace {

constexpr int kMinutesPerDay = 24 * 60;

// For every minute of a day, the first and the last minute whose moments
// getBarDatetime puts in the same bar of an intraday type. The stamps depend
// on the time of day alone and ascend with it, so each bar is one run of
// minutes, the same every day.
struct MinuteRuns {
    std::array<int16_t, kMinutesPerDay> first{};
    std::array<int16_t, kMinutesPerDay> last{};
};

MinuteRuns makeMinuteRuns(const KQuery::KType& ktype) {
    const Datetime day(2020, 1, 2);
    std::array<int, kMinutesPerDay> stamp{};
    for (int m = 0; m < kMinutesPerDay; ++m) {
        stamp[m] = minuteOfDay(getBarDatetime(ktype, day + Minutes(m)));
    }
    MinuteRuns runs;
    for (int m = 0; m < kMinutesPerDay; ++m) {
        runs.first[m] =
            static_cast<int16_t>(m > 0 && stamp[m - 1] == stamp[m] ? runs.first[m - 1] : m);
    }
    for (int m = kMinutesPerDay - 1; m >= 0; --m) {
        runs.last[m] = static_cast<int16_t>(
            m + 1 < kMinutesPerDay && stamp[m + 1] == stamp[m] ? runs.last[m + 1] : m);
    }
    return runs;
}

const MinuteRuns* minuteRuns(const KQuery::KType& ktype) {
    static const std::vector<std::pair<KQuery::KType, MinuteRuns>> runs = [] {
        std::vector<std::pair<KQuery::KType, MinuteRuns>> r;
        for (const auto* k : {&KQuery::MIN, &KQuery::MIN3, &KQuery::MIN5, &KQuery::MIN15,
                              &KQuery::MIN30, &KQuery::MIN60, &KQuery::HOUR2}) {
            r.emplace_back(*k, makeMinuteRuns(*k));
        }
        return r;
    }();
    for (const auto& [type, r] : runs) {
        if (type == ktype) return &r;
    }
    return nullptr;
}

}  // namespace

Period getBarSpan(const KQuery::KType& ktype, const Datetime& d) {
    if (d.isNull()) return {d, d};
    if (ktype == KQuery::DAY) return {d.startOfDay(), d.endOfDay()};
    if (ktype == KQuery::WEEK) return {d.startOfWeek(), (d.startOfWeek() + Days(6)).endOfDay()};
    if (ktype == KQuery::MONTH) return {d.startOfMonth(), d.endOfMonth().endOfDay()};
    if (ktype == KQuery::QUARTER) return {d.startOfQuarter(), d.endOfQuarter().endOfDay()};
    if (ktype == KQuery::HALFYEAR) return {d.startOfHalfyear(), d.endOfHalfyear().endOfDay()};
    if (ktype == KQuery::YEAR) return {d.startOfYear(), d.endOfYear().endOfDay()};
    if (const MinuteRuns* runs = minuteRuns(ktype)) {
        // Every moment that getBarDatetime puts in the bar, to its last
        // microsecond: the seconds of a minute belong to that minute's bar,
        // the moments before the session's first bar to that bar, those
        // after 15:00 to the 15:00 bar.
        const Datetime day = d.startOfDay();
        const int m = minuteOfDay(d);
        return {day + Minutes(runs->first[m]), day + Minutes(runs->last[m] + 1) - Microseconds(1)};
    }
    return {d, d};
}

DerivedRows groupByPeriod(const std::vector<ChKLineRow>& base,
                          const std::function<Period(const Datetime&)>& periodOf,
                          const Datetime& after, bool hasLast, const Datetime& last) {
    DerivedRows out;
    Period current;
    bool open = false;
    ChKLineRow acc;

    auto flush = [&] {
        if (open && !(hasLast && last == current.second)) {
            acc.date = toSeconds(current.second);
            out.rows.push_back(acc);
        }
    };

    // A row belongs to the period of its own date. Grouping by that period,
    // rather than by the period's bounds, keeps a row that lies outside its
    // period's bounds from stalling the walk or splitting the period.
    for (const ChKLineRow& row : base) {
        const Datetime d = fromSeconds(row.date);
        if (d <= after) continue;
        const Period period = periodOf(d);
        if (period.first.isNull()) break;
        if (d < period.first || d > period.second) {
            if (out.outside++ == 0) out.firstOutside = row.date;
        }
        if (open && period == current) {
            acc.high = std::max(acc.high, row.high);
            acc.low = std::min(acc.low, row.low);
            acc.close = row.close;
            acc.amount += row.amount;
            acc.volume += row.volume;
            continue;
        }
        flush();
        current = period;
        open = true;
        acc = row;
    }
    flush();
    return out;
}

DerivedRows groupIntoPeriods(const KQuery::KType& ktype, const std::vector<ChKLineRow>& base,
                             bool hasLast, const Datetime& last) {
    // Rows up to this moment never enter a derived row.
    static const Datetime kFirstMoment(199012010000ULL);
    return groupByPeriod(
        base, [&ktype](const Datetime& d) { return get_new_date(ktype, d.number()); }, kFirstMoment,
        hasLast, last);
}

}  // namespace qvx
