// Guards for text that reaches SQL, and the date bounds of a ClickHouse
// DateTime column that the readers clamp their ranges to.
#pragma once

#include "quanvex/Datetime.h"

#include <string>

namespace qvx {

// The earliest and latest dates stored in a ClickHouse DateTime column:
// 1970-01-02 and 2106-02-06, set when the library is loaded.
extern const Datetime CH_MIN_DATETIME;
extern const Datetime CH_MAX_DATETIME;

// 1 to maxLen bytes, each an underscore or a letter or digit.
bool isValidChIdentifier(const std::string& s, size_t maxLen);

// Throws qvx::exception unless the market has 1 to 4 and the code 1 to 16
// such bytes; the market is checked first.
void checkChStockKeys(const std::string& market, const std::string& code);

// Text as a single-quoted SQL string literal: backslashes and quotes escaped.
std::string chQuote(const std::string& s);

}  // namespace qvx
