// Filling stored values into an indicator, for a store that loads what an
// earlier run calculated (the function is a friend of IndicatorImp).
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"
#include "quanvex/indicator/Indicator.h"

namespace qvx {

// Puts stored values into ind: value_list against date_list, with nothing
// left to calculate. An empty indicator or a price list becomes a PRICELIST
// of those values and dates (keeping the name it had); any other keeps its
// parameters. Its context is K data of the stock and query whose bars carry
// only the dates, so that binding it to the stock's real K data for the same
// query keeps the stored values at their dates. Lists of different lengths
// throw qvx::exception (QVX_ASSERT).
QVX_API void setIndicatorData(Indicator& ind, const Stock& stock, const KQuery& query,
                              const DatetimeList& date_list, const PriceList& value_list);

}  // namespace qvx
