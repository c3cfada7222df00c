// Positions extended by the figures of their stock's bars while held: price
// and close extremes, the two pull-backs and the profit.
#include "YieldsheetPlugin.h"

#include "Checks.h"

#include "quanvex/KData.h"

namespace qvx {

namespace {

// The checks of the three operations in their order (the current time only
// where one is given); the first that fails is logged and gives false.
bool checkArguments(const TradeManagerPtr& tm, int32_t trade_mode, const Datetime* current_time,
                    const spdlog::source_loc& where) {
    if (!checkTradeManager(tm, where)) return false;
    if (trade_mode != 0 && trade_mode != 1) {
        getQuanvexLogger()->log(where, spdlog::level::err, "invalid trade_mode!");
        return false;
    }
    if (!current_time) return true;
    const Datetime last = tm->lastDatetime();
    if (current_time->isNull() || *current_time < last) {
        getQuanvexLogger()->log(where, spdlog::level::err,
                                "input current_time({}) must >= tm->lastDatetime()({})!",
                                current_time->str(), last.str());
        return false;
    }
    return true;
}

// What an open position would bring if its shares were sold at lastClose.
double openProfit(const PositionRecord& p, double lastClose) {
    return lastClose * p.number + p.sellMoney - p.buyMoney - p.totalCost;
}

// Fills the eight figures from the stock's bars in [start, end); with no
// bars they stay 0. In trade mode 0 the
// position was taken at the first bar's close, so that bar's high and low,
// which may lie before the purchase, do not count.
void fillFigures(PositionExtInfo& info, const Stock& stock, const Datetime& start,
                 const Datetime& end, const KQuery::KType& ktype, int32_t trade_mode, bool open) {
    const KData bars = stock.getKData(KQueryByDate(start, end, ktype, KQuery::NO_RECOVER));
    if (bars.empty()) return;

    const KRecord& first = bars[0];
    double maxHigh = trade_mode == 1 ? first.highPrice : first.closePrice;
    double minLow = trade_mode == 1 ? first.lowPrice : first.closePrice;
    double maxClose = first.closePrice;
    double minClose = first.closePrice;
    double closePullBack = 0.0;
    double pricePullBack = (minLow - maxHigh) / maxHigh;
    if (pricePullBack > 0.0) pricePullBack = 0.0;

    // Strict comparisons throughout: a NaN ratio (a zero price) never
    // becomes a pull-back.
    for (size_t i = 1; i < bars.size(); ++i) {
        const KRecord& k = bars[i];
        if (k.closePrice > maxClose) maxClose = k.closePrice;
        if (k.closePrice < minClose) minClose = k.closePrice;
        if (k.highPrice > maxHigh) maxHigh = k.highPrice;
        if (k.lowPrice < minLow) minLow = k.lowPrice;
        const double x = (k.closePrice - maxClose) / maxClose;
        const double y = (k.lowPrice - maxHigh) / maxHigh;
        if (x < closePullBack) closePullBack = x;
        if (y < pricePullBack) pricePullBack = y;
    }

    info.maxHigh = maxHigh;
    info.minLow = minLow;
    info.maxClose = maxClose;
    info.minClose = minClose;
    info.lastClose = bars[bars.size() - 1].closePrice;
    info.closePullBack = closePullBack;
    info.pricePullBack = pricePullBack;
    info.profit = open ? openProfit(info.position, info.lastClose) : info.position.totalProfit();
}

}  // namespace

PositionExtInfoList YieldsheetPlugin::getHistoryPositionExtInfoList(const TradeManagerPtr& tm,
                                                                    const KQuery::KType& ktype,
                                                                    int32_t trade_mode) {
    PositionExtInfoList result;
    if (!checkArguments(tm, trade_mode, nullptr, QVX_HERE)) return result;

    const PositionRecordList positions = tm->getHistoryPositionList();
    result.reserve(positions.size());
    for (const PositionRecord& p : positions) {
        PositionExtInfo& info = result.emplace_back(p);
        // A closed position holds nothing any more (number 0), so only one
        // that never bought anything has no bars to speak of.
        if (p.totalNumber == 0.0) continue;
        fillFigures(info, p.stock, p.takeDatetime, p.cleanDatetime + Seconds(1), ktype, trade_mode,
                    false);
    }
    return result;
}

PositionExtInfoList YieldsheetPlugin::getPositionExtInfoList(const TradeManagerPtr& tm,
                                                             const Datetime& current_time,
                                                             const KQuery::KType& ktype,
                                                             int32_t trade_mode) {
    PositionExtInfoList result;
    if (!checkArguments(tm, trade_mode, &current_time, QVX_HERE)) return result;

    tm->updateTo(current_time);
    const PositionRecordList positions = tm->getPositionList();
    const Datetime end = current_time + Seconds(1);
    result.reserve(positions.size());
    for (const PositionRecord& p : positions) {
        PositionExtInfo& info = result.emplace_back(p);
        if (p.number == 0.0) continue;
        fillFigures(info, p.stock, p.takeDatetime, end, ktype, trade_mode, true);
    }
    return result;
}

PositionExtInfo YieldsheetPlugin::getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock,
                                                     const Datetime& current_time,
                                                     const KQuery::KType& ktype,
                                                     int32_t trade_mode) {
    if (!checkArguments(tm, trade_mode, &current_time, QVX_HERE)) return PositionExtInfo();
    PositionExtInfo info(tm->getPosition(current_time, stock));
    if (!info.position.takeDatetime.isNull()) {
        fillFigures(info, stock, info.position.takeDatetime, current_time + Seconds(1), ktype,
                    trade_mode, true);
    }
    return info;
}

}  // namespace qvx
