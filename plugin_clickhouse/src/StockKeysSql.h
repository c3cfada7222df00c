// The condition of a statement that reads many stocks at once:
// "(market='SH' and code in ('600000', '600036')) or (market='SZ' and ...)",
// one term per market, over the keys that pass the key check
// (isValidChIdentifier), so that no text but a checked key enters it. Keys
// that fail the check stay out; `read` gets the ones that are in.
#pragma once

#include "common_clickhouse/ClickHouseSqlUtil.h"

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx {

using StockKey = std::pair<std::string, std::string>;  // market, code

// Statements of many stocks take at most this many keys (of at most 22
// bytes each: far below the server's largest query, 256 KiB by default).
constexpr size_t kStockKeysPerStatement = 4096;

// The keys of `stocks` that pass the key check, cut into parts of at most
// kStockKeysPerStatement keys.
inline std::vector<std::vector<const StockKey*>> checkedStockKeyParts(
    const std::vector<StockKey>& stocks) {
    std::vector<std::vector<const StockKey*>> parts;
    for (const StockKey& key : stocks) {
        if (!isValidChIdentifier(key.first, 4) || !isValidChIdentifier(key.second, 16)) continue;
        if (parts.empty() || parts.back().size() == kStockKeysPerStatement) parts.emplace_back();
        parts.back().push_back(&key);
    }
    return parts;
}

inline std::string stockKeysCondition(const std::vector<const StockKey*>& keys) {
    std::map<std::string_view, std::vector<std::string_view>> byMarket;
    for (const StockKey* key : keys) byMarket[key->first].push_back(key->second);
    std::string sql;
    for (const auto& [market, codes] : byMarket) {
        if (!sql.empty()) sql += " or ";
        fmt::format_to(std::back_inserter(sql), "(market='{}' and code in ('{}'))", market,
                       fmt::join(codes, "', '"));
    }
    return sql;
}

}  // namespace qvx
