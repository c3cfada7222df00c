// The parts of the host's Python module, one binding file each. The module
// body (quanvex_module.cpp) calls them in this order: a type is registered
// before the lists of it and before the functions that take it as a default.
// A new group of host types gets its own file and a line here and there.
#pragma once

#include "quanvex/python/PyHostTypes.h"

#include "quanvex/Parameter.h"

#include <sstream>
#include <string>

namespace qvx::python {

void bindDatetime(pybind11::module_& m);  // Datetime, TimeDelta, DatetimeList
void bindKQuery(pybind11::module_& m);    // KQuery, RecoverType, the query builders
void bindRecords(
    pybind11::module_& m);  // KRecord, TimeLineRecord, TransRecord, StockWeight and their lists
void bindPlugins(pybind11::module_& m);  // plug-ins by name and their data drivers
void bindStock(pybind11::module_& m);    // Stock, StockList, KData, Block, MarketInfo, StockManager
void bindIndicator(pybind11::module_& m);  // Indicator and the indicator functions
void bindTrade(pybind11::module_& m);      // trade and position records, their lists, TradeManager
void bindTesting(pybind11::module_& m);  // the "testing" submodule: clock, translations, pool, log

// Driver settings from a dict of str keys: str, bool, int and float values
// become the Parameter's std::string, bool, int (int64_t beyond int's range)
// and double; other keys or values raise TypeError.
Parameter toParameter(const pybind11::dict& values);

// The text that operator<< gives, for __repr__.
template <typename T>
std::string textOf(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace qvx::python
