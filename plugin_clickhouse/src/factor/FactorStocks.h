// Which stocks a factor's values belong to.
//
// A factor keeps the values of the stocks of its block, or of every stock
// the host knows when its block is empty. A standalone factor, whose formula
// is bound to a stock of its own (CONTEXT), is that stock's series: it is
// computed on that stock's K data, stored under that stock alone and read
// back from it, whichever stocks its block or a caller lists besides.
#pragma once

#include "quanvex/Stock.h"
#include "quanvex/indicator/Factor.h"

namespace qvx {

// The stock of a standalone factor: the stock its formula is bound to, or,
// when the formula names none, the first stock of its block; a null stock
// when there is neither, and for a factor that is not standalone.
Stock standaloneStock(const Factor& factor);

// The stocks whose values the factor keeps, in block (or host) order: the
// standalone stock alone, else the block's stocks, else (an empty block,
// also of a standalone factor whose formula names no stock) every stock of
// the stock manager.
StockList valueStocks(const Factor& factor);

// Whether the factor keeps values of the stock (valueStocks holds it).
bool keepsValuesOf(const Factor& factor, const Stock& stock);

}  // namespace qvx
