// The importer's statements on the K-data tables (see KDataStatements.h).
#include "KDataStatements.h"

#include "quanvex/exception.h"

#include <fmt/format.h>

#include <algorithm>

namespace qvx {

using clickhouse::Block;
using clickhouse::ColumnUInt32;
using clickhouse::ColumnUInt64;

std::string keyCondition(bool legacy, const std::string& market, const std::string& code) {
    if (legacy) {
        return fmt::format("market=toFixedString('{}',{}) and code=toFixedString('{}',{})", market,
                           kLegacyMarketWidth, code, kLegacyCodeWidth);
    }
    return fmt::format("market='{}' and code='{}'", market, code);
}

bool select_last_date(ClickHouseConnect& conn, const std::string& table, bool legacy,
                      const std::string& market, const std::string& code, uint32_t& out) {
    bool found = false;
    conn.select(
        fmt::format("select max(toUInt32(date)) from {} where {}", table,
                    keyCondition(legacy, market, code)),
        [&](const Block& block) {
            if (block.GetRowCount() == 0) return;
            if (auto col = block[0]->As<ColumnUInt32>()) {
                out = col->At(0);
                found = true;
            }
        },
        [&] { found = false; });
    return found;
}

bool select_last_date_before(ClickHouseConnect& conn, const std::string& table, bool legacy,
                             const std::string& market, const std::string& code, uint64_t before,
                             uint32_t& out) {
    bool found = false;
    conn.select(
        fmt::format("select count(), max(toUInt32(date)) from {} where {} and date<{}", table,
                    keyCondition(legacy, market, code), before),
        [&](const Block& block) {
            if (block.GetRowCount() == 0) return;
            auto count = block[0]->As<ColumnUInt64>();
            auto last = block[1]->As<ColumnUInt32>();
            if (count && last && count->At(0) > 0) {
                out = last->At(0);
                found = true;
            }
        },
        [&] { found = false; });
    return found;
}

void select_ch_krows(ClickHouseConnect& conn, const std::string& table, bool legacy,
                     const std::string& market, const std::string& code,
                     const std::string& condition, std::vector<ChKLineRow>& rows) {
    std::string where = keyCondition(legacy, market, code);
    if (!condition.empty()) where += " and " + condition;
    const size_t before = rows.size();
    conn.select(
        fmt::format("select toUInt32(date), open, high, low, close, amount, volume from {} where "
                    "{} order by date asc",
                    table, where),
        [&](const Block& block) {
            const size_t n = block.GetRowCount();
            if (n == 0) return;
            auto date = block[0]->As<ColumnUInt32>();
            auto open = block[1]->As<ColumnUInt32>();
            auto high = block[2]->As<ColumnUInt32>();
            auto low = block[3]->As<ColumnUInt32>();
            auto close = block[4]->As<ColumnUInt32>();
            auto amount = block[5]->As<ColumnUInt64>();
            auto volume = block[6]->As<ColumnUInt64>();
            QVX_ASSERT(date && open && high && low && close && amount && volume);
            rows.reserve(rows.size() + n);
            for (size_t i = 0; i < n; ++i) {
                rows.push_back({(*date)[i], (*open)[i], (*high)[i], (*low)[i], (*close)[i],
                                (*amount)[i], (*volume)[i]});
            }
        },
        // A retried run delivers the whole result again.
        [&] { rows.resize(before); });
}

void insert_ch_krows(ClickHouseConnect& conn, const std::string& table, const std::string& market,
                     const std::string& code, const std::vector<ChKLineRow>& rows, size_t begin,
                     size_t end, bool legacy) {
    KLineBlock block(legacy);
    conn.insert(table, block.fill(market, code, rows, begin, end));
}

std::unordered_map<uint32_t, size_t> storedCounts(ClickHouseConnect& conn, const std::string& table,
                                                  bool legacy, const std::string& market,
                                                  const std::string& code, uint32_t first,
                                                  uint32_t last) {
    std::unordered_map<uint32_t, size_t> counts;
    conn.select(
        fmt::format("select toUInt32(date), count() from {} where {} and date>={} and date<={} "
                    "group by date",
                    table, keyCondition(legacy, market, code), first, last),
        [&counts, &table](const Block& block) {
            if (block.GetRowCount() == 0) return;
            auto date = chColumn<ColumnUInt32>(block, 0, table);
            auto count = chColumn<ColumnUInt64>(block, 1, table);
            for (size_t i = 0; i < block.GetRowCount(); ++i) counts[date->At(i)] += count->At(i);
        },
        [&counts] { counts.clear(); });
    return counts;
}

void subtractCounts(DateCounts& now, const DateCounts& before) {
    for (const auto& [date, n] : before) {
        const auto it = now.find(date);
        if (it != now.end()) it->second -= std::min(it->second, n);
    }
}

void insertInBatches(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, const std::string& market, const std::string& code,
                     const std::vector<ChKLineRow>& rows, bool legacy) {
    if (rows.empty()) return;
    const auto [low, high] = std::minmax_element(
        rows.begin(), rows.end(),
        [](const ChKLineRow& a, const ChKLineRow& b) { return a.date < b.date; });
    RowBatches<ChKLineRow> batches(rows);
    // Derived rows are of periods the table does not hold yet.
    insertRowsOnce<ChKLineRow>(where, conn, table, legacy, market, code, batches, rows.size(),
                               low->date, high->date, DateCounts(),
                               [legacy] { return KLineBlock(legacy); });
}

}  // namespace qvx
