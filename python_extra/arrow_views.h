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

}  // namespace qvx
