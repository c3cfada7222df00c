// Keys that tie each finer bar to the period of a coarser bar, and the
// one-pass match of finer bars to the groups.
#include "DateGroups.h"

#include "quanvex/KLinePeriods.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace qvx {

namespace {

constexpr int64_t kDayTicks = TimeDelta::kDay;
constexpr int64_t kMinuteTicks = TimeDelta::kMinute;
constexpr int64_t kMinutesPerDay = 24 * 60;
// The key of a bar that belongs to no period: after every other key.
constexpr int64_t kNoKey = std::numeric_limits<int64_t>::max();

int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}

// The minute of day of the stamp of the intraday bar that holds each minute
// of a day. The stamps of these types depend on the time of day alone (the
// sessions are the same every day), so one table per type serves all days.
using SessionTable = std::array<int16_t, kMinutesPerDay>;

SessionTable makeSessionTable(const KQuery::KType& ktype) {
    SessionTable table{};
    const Datetime day(2020, 1, 2);
    for (int64_t m = 0; m < kMinutesPerDay; ++m) {
        const Datetime stamp = getBarDatetime(ktype, day + Minutes(m));
        table[m] = static_cast<int16_t>((stamp.ticks() - day.ticks()) / kMinuteTicks);
    }
    return table;
}

const SessionTable* sessionTable(const KQuery::KType& ktype) {
    static const std::vector<std::pair<KQuery::KType, SessionTable>> tables = [] {
        std::vector<std::pair<KQuery::KType, SessionTable>> t;
        for (const auto* k : {&KQuery::MIN3, &KQuery::MIN5, &KQuery::MIN15, &KQuery::MIN30,
                              &KQuery::MIN60, &KQuery::HOUR2}) {
            t.emplace_back(*k, makeSessionTable(*k));
        }
        return t;
    }();
    for (const auto& [type, table] : tables) {
        if (type == ktype) return &table;
    }
    return nullptr;
}

// The period a moment belongs to in one K type, as a tick count that is the
// same for every moment of the period: the bar's stamp for the intraday types
// and for DAY and MONTH .. YEAR, the Monday for WEEK (week bars may carry
// another weekday's stamp). Keys ascend with the moments.
class PeriodKey {
public:
    explicit PeriodKey(const KQuery::KType& ktype) : m_ktype(ktype) {
        if (ktype == KQuery::DAY)
            m_rule = Rule::Day;
        else if (ktype == KQuery::WEEK)
            m_rule = Rule::Week;
        else if (ktype == KQuery::MONTH || ktype == KQuery::QUARTER || ktype == KQuery::HALFYEAR ||
                 ktype == KQuery::YEAR)
            m_rule = Rule::Calendar;
        else if (ktype == KQuery::MIN)
            m_rule = Rule::Minute;
        else if ((m_table = sessionTable(ktype)))
            m_rule = Rule::Session;
    }

    // False for a type without periods of its own: its groups are found by a
    // scan over the coarse dates.
    bool byPeriod() const { return m_rule != Rule::None; }

    int64_t operator()(int64_t ticks) {
        const int64_t day = floorDiv(ticks, kDayTicks) * kDayTicks;
        switch (m_rule) {
            case Rule::Day:
                return day;
            case Rule::Week: {
                // 1970-01-01, day 0, was a Thursday: three days after its Monday.
                const int64_t days = day / kDayTicks;
                return (days - (((days + 3) % 7) + 7) % 7) * kDayTicks;
            }
            case Rule::Calendar:
                // The host's calendar, once per day: the bars of a day share it.
                if (day != m_lastDay) {
                    m_lastDay = day;
                    m_lastKey = getBarDatetime(m_ktype, Datetime::fromTicks(day)).ticks();
                }
                return m_lastKey;
            case Rule::Minute:
                return floorDiv(ticks, kMinuteTicks) * kMinuteTicks;
            case Rule::Session:
                return day + (*m_table)[(ticks - day) / kMinuteTicks] * kMinuteTicks;
            case Rule::None:
                break;
        }
        return ticks;
    }

private:
    enum class Rule { None, Day, Week, Calendar, Minute, Session };
    Rule m_rule = Rule::None;
    KQuery::KType m_ktype;
    const SessionTable* m_table = nullptr;
    int64_t m_lastDay = kNoKey;
    int64_t m_lastKey = kNoKey;
};

// Keys for a coarse type without periods: each finer bar takes the first
// coarse date at or after it (at or after its day for a coarse type of a day
// or longer); bars after the last coarse date keep no key. Both series
// ascend, so one merge serves.
void scanKeys(const DateSpan& fine, const std::vector<int64_t>& coarseKeys,
              const KQuery::KType& coarseType, std::vector<int64_t>& keys) {
    const bool byDay =
        KQuery::getKTypeInSeconds(coarseType) >= KQuery::getKTypeInSeconds(KQuery::DAY);
    size_t next = 0;
    for (size_t p = 0; p < fine.size(); ++p) {
        const int64_t t = fine[p].ticks();
        const int64_t x = byDay ? floorDiv(t, kDayTicks) * kDayTicks : t;
        while (next < coarseKeys.size() && coarseKeys[next] < x) ++next;
        if (next == coarseKeys.size()) return;
        keys[p] = coarseKeys[next];
    }
}

}  // namespace

DateSpan DateSpan::of(const KData& k) {
    return k.empty() ? DateSpan(nullptr, sizeof(KRecord), 0)
                     : DateSpan(&k.data()->datetime, sizeof(KRecord), k.size());
}

DateSpan DateSpan::of(const DatetimeList& dates) {
    return DateSpan(dates.data(), sizeof(Datetime), dates.size());
}

namespace {

// The first position p in [lo, n) for which pred(p) holds, pred being false
// up to some position and true from there on; n when there is none. The
// position lo + hint is tried first: the bars of the coarse bars of one
// series mostly come in runs of one length, so a search guided by the last
// run reads two or three finer bars instead of every one of them. A wrong
// guess gallops on and ends in a binary search.
template <typename Pred>
size_t firstWhere(size_t lo, size_t n, size_t hint, const Pred& pred) {
    size_t hi = std::min(lo + hint, n);
    size_t step = std::max<size_t>(hint, 1);
    while (hi < n && !pred(hi)) {
        lo = hi + 1;
        hi = std::min(hi + step, n);
        step *= 2;
    }
    // pred holds at hi (or hi is n), and fails before lo.
    if (hi > lo && !pred(hi - 1)) return hi;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// The groups from the ascending keys of the finer bars (keyAt(p)) and the
// keys of the coarse bars: group i holds the finer bars whose keys lie from
// the key of coarse bar i - unit + 1 to that of coarse bar i, a run of the
// finer series found by two searches.
template <typename KeyAt>
void matchGroups(size_t n, const std::vector<int64_t>& coarseKeys, size_t unit, const KeyAt& keyAt,
                 DateGroupList& groups) {
    const size_t total = coarseKeys.size();
    // [lows[i], highs[i]): the finer bars with the key of coarse bar i.
    std::vector<size_t> lows(total), highs(total);
    size_t pos = 0, run = 0;
    for (size_t i = 0; i < total; ++i) {
        const int64_t k = coarseKeys[i];
        if (i > 0 && k <= coarseKeys[i - 1]) {
            // The same period again matches the same bars; an earlier one none.
            lows[i] = k == coarseKeys[i - 1] ? lows[i - 1] : pos;
            highs[i] = k == coarseKeys[i - 1] ? highs[i - 1] : pos;
            continue;
        }
        lows[i] = firstWhere(pos, n, 0, [&](size_t p) { return keyAt(p) >= k; });
        highs[i] = firstWhere(lows[i], n, run, [&](size_t p) { return keyAt(p) > k; });
        if (highs[i] > lows[i]) run = highs[i] - lows[i];
        pos = highs[i];
    }
    for (size_t i = 0; i < total; ++i) {
        const size_t from = lows[i + 1 >= unit ? i + 1 - unit : 0];
        if (highs[i] <= from) continue;
        DateGroup& g = groups[i];
        g.first = from;
        g.last = highs[i] - 1;
        g.count = highs[i] - from;
    }
}

}  // namespace

DateGroupList buildDateGroups(const DateSpan& fine, const DatetimeList& coarse,
                              const KQuery::KType& coarseType, size_t unit) {
    const size_t n = fine.size();
    const size_t total = coarse.size();
    if (n == 0 || total == 0 || total < unit || unit == 0) return {};

    DateGroupList groups(total);
    for (size_t i = 0; i < total; ++i) {
        groups[i].end = coarse[i];
        groups[i].start = coarse[i + 1 >= unit ? i + 1 - unit : 0];
    }

    std::vector<int64_t> coarseKeys(total);
    PeriodKey key(coarseType);
    if (key.byPeriod()) {
        // Keys ascend with the dates, so each is worked out only where the
        // search looks.
        for (size_t i = 0; i < total; ++i) coarseKeys[i] = key(coarse[i].ticks());
        matchGroups(
            n, coarseKeys, unit, [&](size_t p) { return key(fine[p].ticks()); }, groups);
    } else {
        for (size_t i = 0; i < total; ++i) coarseKeys[i] = coarse[i].ticks();
        std::vector<int64_t> keys(n, kNoKey);
        scanKeys(fine, coarseKeys, coarseType, keys);
        matchGroups(
            n, coarseKeys, unit, [&](size_t p) { return keys[p]; }, groups);
    }
    return groups;
}

}  // namespace qvx
