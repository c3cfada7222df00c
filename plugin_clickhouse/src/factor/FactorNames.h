// Which names a factor may have, and which formulas are price lists.
//
// A factor's name becomes a column of its K type's value table, part of the
// name of a price-list value table and a key of factor_meta, so it must be
// an identifier that no SQL dialect reserves.
#pragma once

#include "quanvex/indicator/Indicator.h"

#include <string>
#include <unordered_set>

namespace qvx {

// The reserved words: upper case, built when the library is loaded and only
// read afterwards, so any number of threads may use it.
extern const std::unordered_set<std::string> reservedSqlKeywords;

// True for a non-empty ASCII identifier (a letter or "_" first, then letters,
// digits and "_") that is not a reserved word written exactly as listed:
// SELECT is refused, select and Select are accepted. No length limit.
bool isValidName(const std::string& name) noexcept;

// True when the formula has no implementation or its implementation is an
// IPriceList (or derives from it): values of such a factor come from outside
// and are kept in a value table of its own.
bool isPriceList(const Indicator& formula) noexcept;

}  // namespace qvx
