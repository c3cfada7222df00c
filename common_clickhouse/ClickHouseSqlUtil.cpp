// The key check and the SQL quoting that guard text spliced into
// statements, and the two ClickHouse DateTime bounds.
#include "common_clickhouse/ClickHouseSqlUtil.h"

#include "common_clickhouse/LogText.h"

#include <cctype>

namespace qvx {

const Datetime CH_MIN_DATETIME(1970, 1, 2, 0, 0, 0, 0, 0);
const Datetime CH_MAX_DATETIME(2106, 2, 6, 0, 0, 0, 0, 0);

bool isValidChIdentifier(const std::string& s, size_t maxLen) {
    if (s.empty() || s.size() > maxLen) return false;
    for (unsigned char c : s) {
        if (c != '_' && !std::isalnum(c)) return false;
    }
    return true;
}

void checkChStockKeys(const std::string& market, const std::string& code) {
    QVX_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!",
              logText(market));
    QVX_CHECK(isValidChIdentifier(code, 16), "code '{}' is not a valid identifier!", logText(code));
}

std::string chQuote(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    for (char c : s) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace qvx
