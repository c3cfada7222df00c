// The record views of gridlens: host data as Arrow tables, one row per input
// element in input order.
//
// Each view takes its input by const reference, keeps nothing and returns a
// new table that the caller owns; it either returns the whole table or throws
// qvx::exception from a failed Arrow step ("QVX_ASSERT(<the call>) [<view>]
// (python_extra/arrow_views.cpp:<line>)"). An empty input gives the full
// schema and no rows. Fields are nullable and no value is ever null: a NaN
// stays a NaN value, and a Null Datetime is stored as its timestamp() times
// 1000 like any other (see nanoTimestampType). A view locks nothing and
// touches no Python object, so any number may run at once on inputs that
// nobody changes meanwhile.
#pragma once

#include "quanvex/BaseInfo.h"
#include "quanvex/Datetime.h"
#include "quanvex/KData.h"
#include "quanvex/KRecord.h"
#include "quanvex/Stock.h"
#include "quanvex/indicator/Indicator.h"
#include "quanvex/trade/PositionRecord.h"
#include "quanvex/trade/TradeRecord.h"

#include <memory>
#include <vector>

namespace arrow {
class Table;
}

namespace qvx {

// "datetime" (timestamp[ns]), "open", "high", "low", "close", "amount",
// "volume" (float64).
QVX_API std::shared_ptr<arrow::Table> getKDataView(const KData& kdata);
QVX_API std::shared_ptr<arrow::Table> getKRecordListView(const std::vector<KRecord>& records);

// The same K-line tables built inside a StreamImage (arrow_stream.h): each
// column lies where the table's IPC stream holds it, so ipcStream hands the
// table over without copying it again. Their tables equal those above value
// for value; they are the roads of kdata_to_pa and krecords_to_pa. A failure
// to allocate the image throws qvx::exception.
QVX_API std::shared_ptr<arrow::Table> getKDataStreamView(const KData& kdata);
QVX_API std::shared_ptr<arrow::Table> getKRecordListStreamView(const std::vector<KRecord>& records);

// "datetime" (timestamp[ns]).
QVX_API std::shared_ptr<arrow::Table> getDatetimeListView(const std::vector<Datetime>& dates);

// "datetime" (timestamp[ns]), "price", "vol" (float64).
QVX_API std::shared_ptr<arrow::Table> getTimeLineListView(
    const std::vector<TimeLineRecord>& records);

// The time-line columns and "direct" (int32), the record's direction as its
// integer value, whatever it holds.
QVX_API std::shared_ptr<arrow::Table> getTransRecordListView(
    const std::vector<TransRecord>& records);

// "datetime" (timestamp[ns]), "countAsGift", "countForSell", "priceForSell",
// "bonus", "increasement", "totalCount", "freeCount", "suogu" (float64).
QVX_API std::shared_ptr<arrow::Table> getStockWeightListView(
    const std::vector<StockWeight>& weights);

// The trade records, one row each, under translated titles (translateColumnName):
// "market_code", "stock_name" (utf8), "datetime" (timestamp[ns]), "business"
// (utf8, getBusinessName), "planPrice", "realPrice", "goalPrice", "number",
// "stoploss", "cash", "cost_total", "cost_commission", "cost_stamptax",
// "cost_transferfee", "cost_others" (float64), "part_from" (utf8,
// getSystemPartName), "remark" (utf8). No cell is null. The titles are
// translated after the data are built, so a failing translation (a "{}" in
// it) throws fmt::format_error and discards them.
QVX_API std::shared_ptr<arrow::Table> getTradeRecordListView(
    const std::vector<TradeRecord>& records);

// The positions, one row each, under translated titles: "market_code",
// "stock_name" (utf8), "take_time" (timestamp[ns]), "hold_days" (int64),
// "hold_number", "invest", "market_value", "profit", "profit_percent",
// "stoploss", "goal_price" (float64), "clean_time" (timestamp[ns], null while
// the position is open), "total_number", "total_cost", "total_risk",
// "buy_money", "sell_money" (float64).
// - invest = buyMoney - sellMoney + totalCost, for every position;
// - an open position (Null cleanDatetime) is valued at Datetime::now():
//   market_value = stock.getMarketValue(now, DAY) * number, profit =
//   market_value - invest, hold_days counted to now, profit_percent = profit /
//   invest * 100 (0 when invest is 0);
// - a closed one has market_value 0, profit = totalProfit(), hold_days from
//   takeDatetime to cleanDatetime, and profit_percent = profit / (buyMoney +
//   totalCost) * 100 (0 when that is 0): the percentage of what the position
//   cost, since its invest has had the sales taken off;
// - profit_percent is rounded to 2 decimals (roundEx).
QVX_API std::shared_ptr<arrow::Table> getPositionRecordListView(
    const std::vector<PositionRecord>& records);

// The indicator by position: "datetime" (timestamp[ns], only when the indicator
// has dates; the first size() of them), then "value1" .. "valueN" (float64),
// one per result, every position as the indicator holds it (NaN stays a value,
// the discarded positions included). A date list shorter than the indicator
// throws qvx::exception rather than read past its end.
QVX_API std::shared_ptr<arrow::Table> getIndicatorView(const Indicator& ind);
// The value columns alone.
QVX_API std::shared_ptr<arrow::Table> getIndicatorValueView(const Indicator& ind);

// The indicators of the stocks over the market's trading calendar of the query
// (query mode), or at one date over a window of cal_len bars before it (date
// mode). Both wait until the stock manager's data are ready, then compute the
// stocks on the host's pool (see arrowViews.h for the table); rows come in the
// order the stocks finish. A stock whose work fails is logged and left out.
QVX_API std::shared_ptr<arrow::Table> getIndicatorsView(const StockList& stks,
                                                        const IndicatorList& inds,
                                                        const KQuery& query,
                                                        const std::string& market);
QVX_API std::shared_ptr<arrow::Table> getIndicatorsView(
    const StockList& stks, const IndicatorList& inds, const Datetime& date, size_t cal_len,
    const KQuery::KType& ktype, const std::string& market, KQuery::RecoverType recoverType);

// One row per stock that is not null and has a day bar on the trading day of
// `date` in `market` (the trading day before it gives the previous close), in
// the order the stocks finish: "market_code", "stock_name" (utf8), "date"
// (timestamp[ns]), then float64 "open", "high", "low", "close", "amount",
// "volume", "yesterday_close", "turnover" (HSL * 100), "amplitude" ((high -
// low) / open * 100), "price_change" (% to 2 decimals), "total_market_cap"
// (ZONGGUBEN * close), "circulating_market_cap" (LIUTONGPAN * close), "pe"
// (close / dynamic FINANCE(0)), "pb" (close / FINANCE(3)); titles translated.
// A missing figure is NaN, never null. Waits until the data are ready.
QVX_API std::shared_ptr<arrow::Table> getMarketView(const StockList& stks, const Datetime& date,
                                                    const std::string& market);
// The same for the market's last trading day: like the view of a date it
// waits for a load under way (and raises with its failure), or raises at
// once when no market is loaded and no load is under way; an empty calendar
// of the loaded market gives the empty view.
QVX_API std::shared_ptr<arrow::Table> getMarketView(const StockList& stks,
                                                    const std::string& market);

}  // namespace qvx
