// Loading stored factor values: the helpers beside the driver's
// loadIndicatorValues.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"
#include "quanvex/indicator/Indicator.h"

#include <utility>

namespace qvx {

// The dates to read for the stocks: from the earliest first to the latest
// last date of their markets' trading calendars for the query. With no
// calendar date at all the range is inverted (start after last). A null
// stock throws qvx::exception.
std::pair<Datetime, Datetime> getDatetimeStartAndLast(const StockList& stocks, const KQuery& query);

}  // namespace qvx
