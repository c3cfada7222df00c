// Monthly and yearly returns of a trade manager, from its daily funds at the
// period ends.
#include "YieldsheetPlugin.h"

#include "Checks.h"

#include <algorithm>
#include <limits>

namespace qvx {

namespace {

// The owner's own money in the account: cash + market value - short market
// value - borrowed cash. (The drawdown reads the account value instead,
// which counts borrowed assets and not borrowed cash.)
double periodValue(const FundsEntry& f) {
    return f.cash + f.market_value - f.short_market_value - f.borrow_cash;
}

// first, every period end strictly between first and last, then last: an
// ascending list whatever day of its period first falls on. endOf gives a
// date's period end, next a date of the following period.
template <typename EndOf, typename Next>
DatetimeList periodDates(const Datetime& first, const Datetime& last, EndOf endOf, Next next) {
    DatetimeList dates{first};
    for (Datetime e = endOf(first); e < last; e = endOf(next(e))) {
        if (first < e) dates.push_back(e);
    }
    dates.push_back(last);
    return dates;
}

// The return in % of each period from the funds at its first and last date.
ProfitPercentList periodReturns(const TradeManagerPtr& tm, const DatetimeList& dates) {
    ProfitPercentList result;
    const FundsEntryList funds = tm->getFundsEntryList(dates, KQuery::DAY);
    // One entry per date is the trade manager's promise; pair no further
    // than both lists go.
    const size_t n = std::min(dates.size(), funds.size());
    if (n < 2) return result;
    result.reserve(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) {
        const double a = periodValue(funds[i]);
        const double b = periodValue(funds[i + 1]);
        double r;
        if (a == b) {
            r = 0.0;
        } else if (a == 0.0) {
            r = std::numeric_limits<double>::quiet_NaN();
        } else {
            r = (b - a) * 100.0 / a;
        }
        result.emplace_back(dates[i + 1], r);
    }
    return result;
}

template <typename EndOf, typename Next>
ProfitPercentList profitPercent(const TradeManagerPtr& tm, const Datetime& datetime, EndOf endOf,
                                Next next, const spdlog::source_loc& where) {
    if (!checkTradeManager(tm, where)) return {};
    const Datetime first = tm->firstDatetime();
    if (first.isNull() || datetime.isNull() || datetime < first) return {};
    return periodReturns(tm, periodDates(first, datetime, endOf, next));
}

}  // namespace

ProfitPercentList YieldsheetPlugin::getProfitPercentMonthly(const TradeManagerPtr& tm,
                                                            const Datetime& datetime) {
    return profitPercent(
        tm, datetime, [](const Datetime& d) { return d.endOfMonth(); },
        [](const Datetime& d) { return d.nextMonth(); }, QVX_HERE);
}

ProfitPercentList YieldsheetPlugin::getProfitPercentYearly(const TradeManagerPtr& tm,
                                                           const Datetime& datetime) {
    return profitPercent(
        tm, datetime, [](const Datetime& d) { return d.endOfYear(); },
        [](const Datetime& d) { return d.nextYear(); }, QVX_HERE);
}

}  // namespace qvx
