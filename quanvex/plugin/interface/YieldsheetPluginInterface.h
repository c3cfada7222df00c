// The interface of the trade-analytics plug-in, and the position record it
// extends with figures read from the stock's bars while the position was held.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/plugin/PluginBase.h"
#include "quanvex/trade/Performance.h"
#include "quanvex/trade/TradeManagerBase.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace qvx {

// A position and eight figures of its stock's bars from its opening to its
// closing (or to the time asked for, while open). Prices in the stock's
// units; the pull-backs are fractions (-0.25 is a quarter below the high).
struct QVX_API PositionExtInfo {
    PositionRecord position;
    double maxHigh = 0.0;        // highest price while held
    double minLow = 0.0;         // lowest price while held
    double maxClose = 0.0;       // highest close
    double minClose = 0.0;       // lowest close
    double lastClose = 0.0;      // close of the last bar
    double closePullBack = 0.0;  // deepest fall of a close below the highest close so far
    double pricePullBack = 0.0;  // deepest fall of a low below the highest price so far
    double profit = 0.0;

    PositionExtInfo() = default;
    explicit PositionExtInfo(const PositionRecord& position) : position(position) {}
};
using PositionExtInfoList = std::vector<PositionExtInfo>;

// Returns of a trade manager per period: the period's end and its return in %.
using ProfitPercentList = std::vector<std::pair<Datetime, double>>;

// The operations take the host's trade manager and keep nothing between
// calls. trade_mode 0 counts the first bar of a position with its close only
// (bought at the close), 1 with its high and low as well; other values are
// refused.
class QVX_API YieldsheetPluginInterface : public PluginBase {
public:
    YieldsheetPluginInterface() = default;
    ~YieldsheetPluginInterface() override = default;

    // Maximum drawdown in % of the account value from tm's first date to
    // datetime (Null: tm's last date), over the trading days of ktype. A day
    // whose account value is NaN (a held stock without a close then) is a
    // gap, as MDD takes it: the figure is that of the other days, NaN when
    // no day has a value.
    virtual double getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                                  const KQuery::KType& ktype) = 0;

    // The closed positions with their figures.
    virtual PositionExtInfoList getHistoryPositionExtInfoList(const TradeManagerPtr& tm,
                                                              const KQuery::KType& ktype,
                                                              int32_t trade_mode) = 0;
    // The open positions at current_time (not before tm's last date), with
    // their figures up to it; tm is brought up to current_time first.
    virtual PositionExtInfoList getPositionExtInfoList(const TradeManagerPtr& tm,
                                                       const Datetime& current_time,
                                                       const KQuery::KType& ktype,
                                                       int32_t trade_mode) = 0;
    // The position of one stock at current_time, with its figures.
    virtual PositionExtInfo getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock,
                                               const Datetime& current_time,
                                               const KQuery::KType& ktype, int32_t trade_mode) = 0;

    // The host's performance figures plus "Max Drawdown %", "Sharpe Ratio",
    // "Avg Per-Trade Return %" and "Std Per-Trade Return %".
    virtual Performance getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                          const KQuery::KType& ktype) = 0;

    // Returns per calendar month and per calendar year from tm's first date
    // to datetime, the last period ending at datetime.
    virtual ProfitPercentList getProfitPercentMonthly(const TradeManagerPtr& tm,
                                                      const Datetime& datetime) = 0;
    virtual ProfitPercentList getProfitPercentYearly(const TradeManagerPtr& tm,
                                                     const Datetime& datetime) = 0;
};

}  // namespace qvx
