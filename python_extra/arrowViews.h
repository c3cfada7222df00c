// The views that compute per stock on the host's work-stealing pool: the market
// view of one trading day and the two indicators views. They are the work of
// the exported getMarketView and getIndicatorsView (arrow_views.h), which wait
// for the host's data first; these do not wait.
//
// Every stock is one task (global_parallel_for_index_void); a task computes its
// K data and indicators without a lock and appends its row or block under the
// call's one mutex, so rows come in the order the tasks take it. A failure of
// one stock's work is logged at error level and only that stock is left out:
// the room a stock's values need is reserved under the mutex before the first
// of them is appended, so a stock goes in whole or not at all and the columns
// always keep one length.
#pragma once

#include "quanvex/Datetime.h"
#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"
#include "quanvex/indicator/Indicator.h"

#include <memory>
#include <string>

namespace arrow {
class Table;
}

namespace qvx {

// The market view of the trading day of `date` in `market`: one row per stock
// of stks that is not null and has a day bar on that day (see getMarketView).
// Logs and gives the empty view (crtEmptyMarketView) when the market has no
// index stock ("Can not find market stock for {}!"), the day has no bar of the
// index ("Unknown error!") or no trading day precedes it ("At least 2 trading
// days are required!").
std::shared_ptr<arrow::Table> getMarketViewParallel(const StockList& stks, const Datetime& date,
                                                    const std::string& market);

// Query mode: one block of rows per stock with K data, one row per date of the
// market's trading calendar of the query, in calendar order. Columns
// "market_code", "stock_name" (utf8), "datetime" (timestamp[ns]), translated,
// then one float64 column per indicator named after it: ALIGN(calendar,
// true) of the indicator over the stock's K data, result 0; nulls for the
// whole block when that does not give one value per date. The stocks' K data
// reach from the first calendar date to one bar past the last.
std::shared_ptr<arrow::Table> getIndicatorsViewParallel(const StockList& stks,
                                                        const IndicatorList& inds,
                                                        const KQuery& query,
                                                        const std::string& market);

// Date mode: one row per stock with K data, dated `date`, holding each
// indicator's aligned value at `date` over a window of the index stock's bars
// of ktype: from cal_len bars before the bar at `date` (from the first bar
// when fewer precede it) to that bar. No rows when `date` is not the date of a
// bar of the index. Throws qvx::exception when the market has no index stock.
std::shared_ptr<arrow::Table> getIndicatorsViewParallel(
    const StockList& stks, const IndicatorList& inds, const Datetime& date, size_t cal_len,
    const KQuery::KType& ktype, const std::string& market, KQuery::RecoverType recoverType);

}  // namespace qvx
