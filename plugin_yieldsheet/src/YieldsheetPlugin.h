// YieldsheetPlugin: the trade-analytics plug-in object. It holds no state;
// every operation reads the trade manager it is given and returns by value.
// A null trade manager is logged ("tm is null!") and gives the empty result;
// failures of the host calls reach the caller unchanged.
#pragma once

#include "quanvex/plugin/interface/YieldsheetPluginInterface.h"

namespace qvx {

class YieldsheetPlugin : public YieldsheetPluginInterface {
public:
    YieldsheetPlugin() = default;
    ~YieldsheetPlugin() override = default;

    std::string info() const noexcept override;

    double getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                          const KQuery::KType& ktype) override;

    // Closed positions that never held anything keep eight zeros; so do open
    // positions holding nothing now and positions whose bars are missing.
    PositionExtInfoList getHistoryPositionExtInfoList(const TradeManagerPtr& tm,
                                                      const KQuery::KType& ktype,
                                                      int32_t trade_mode) override;
    PositionExtInfoList getPositionExtInfoList(const TradeManagerPtr& tm,
                                               const Datetime& current_time,
                                               const KQuery::KType& ktype,
                                               int32_t trade_mode) override;
    PositionExtInfo getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock,
                                       const Datetime& current_time, const KQuery::KType& ktype,
                                       int32_t trade_mode) override;

    Performance getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                  const KQuery::KType& ktype) override;

    // The periods run from tm's first date over every period end strictly
    // between it and datetime to datetime itself; each return compares the
    // funds at a period's end with those at its start. A Null datetime, or
    // one before tm's first date, gives no periods.
    ProfitPercentList getProfitPercentMonthly(const TradeManagerPtr& tm,
                                              const Datetime& datetime) override;
    ProfitPercentList getProfitPercentYearly(const TradeManagerPtr& tm,
                                             const Datetime& datetime) override;
};

}  // namespace qvx
