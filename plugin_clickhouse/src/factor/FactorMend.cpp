// Mending a wide value table under its lease: a value column marked by the
// store (valuesMark) that belongs to no active factor (a removal cut off between its retirement and
// its drop) goes, and an active factor whose column does not hold its formula's values (a save
// whose holder lost its lease, or its link, for good) gets them computed.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorArchive.h"
#include "factor/FactorLease.h"
#include "factor/FactorMeta.h"
#include "factor/FactorNames.h"
#include "factor/FactorSql.h"
#include "factor/FactorStocks.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <map>
#include <set>

namespace qvx {

void ClickHouseFactorDriver::_mendTable(TableLease& lease, const std::string& table,
                                        const KQuery::KType& ktype) {
    Connection conn = _connect();
    // Every value column with its mark, by factorKey.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> columns;
    conn->select(
        fmt::format("SELECT name, comment FROM system.columns WHERE database=currentDatabase() "
                    "AND table={} AND name NOT IN ('market', 'code', 'date')",
                    sqlString(table)),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.columns");
            auto comments = chColumn<clickhouse::ColumnString>(block, 1, "system.columns");
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                const std::string name(names->At(i));
                columns[factorKey(name)].emplace_back(name, std::string(comments->At(i)));
            }
        },
        [&] { columns.clear(); });
    std::vector<FactorMetaRow> rows;
    conn->select(
        currentDefinitionsQuery("ktype=" + sqlString(ktype)),
        [&](const clickhouse::Block& block) { appendFactorMetaRows(block, rows); },
        [&] { rows.clear(); });

    std::set<std::string> active;
    for (const FactorMetaRow& row : rows) active.insert(factorKey(row.name));
    // Only columns this store marked are a factor's: a column without a
    // mark (another program's, or a store's that set none) is kept.
    const std::string markStem = formulaOnlyMark("").substr(0, formulaOnlyMark("").find(':'));
    std::vector<std::string> orphans;
    for (const auto& [key, held] : columns) {
        if (active.count(key)) continue;
        for (const auto& c : held) {
            if (c.second.rfind(markStem, 0) == 0) orphans.push_back(c.first);
        }
    }
    if (!orphans.empty()) {
        std::string list;
        for (const std::string& c : orphans) list += (list.empty() ? "" : ", ") + logText(c);
        QVX_WARN(
            "{} has value columns of no active factor ({}), left by a removal that was cut "
            "off: they are dropped now.",
            table, list);
        bool swapped = false;
        try {
            _rebuildAndSwap(*conn, lease, table, orphans, nullptr, swapped);
        } catch (...) {
            _dropOwnStaging(*conn, lease, table, swapped);
            throw;
        }
    }

    for (const FactorMetaRow& row : rows) {
        if (!row.need_persist) continue;
        std::optional<Factor> factor;
        guardedRun(QVX_HERE, FailureLog::quiet(), [&] { factor = factorFromRow(row); });
        if (!factor || isPriceList(factor->formula())) continue;
        const std::string formulaText = storedFormulaText(factor->formula());
        const auto found = columns.find(factorKey(row.name));
        // A column without a mark, or with the formula-only mark of an
        // earlier store, was stored by a store that marked no more: it
        // stands (a save of the factor looks again). A marked one stands
        // when its mark is of the active definition (the mark is set only
        // once the values are in).
        const bool standing =
            found != columns.end() &&
            std::all_of(found->second.begin(), found->second.end(), [&](const auto& c) {
                return c.second.empty() || c.second == valuesMarkOf(*factor, formulaText) ||
                       c.second == valuesMarkOf(row) || c.second == formulaOnlyMark(formulaText) ||
                       c.second == formulaOnlyMark(row.formula);
            });
        if (standing) continue;
        QVX_WARN(
            "Factor '{}' ({}) is active without its values in {} (its save was cut off): "
            "they are computed now.",
            logText(row.name), logText(ktype), table);
        const StockList stocks = valueStocks(*factor);
        if (stocks.empty()) continue;
        const std::string tmp = fmt::format("{}_{}_tmp", table, factor->name());
        bool swapped = false;
        try {
            _computeIntoTemporary(*conn, *factor, stocks, tmp, factor->startDate());
            _rebuildWithColumn(*conn, lease, table, tmp, *factor, formulaText, swapped);
        } catch (...) {
            _dropOwnStaging(*conn, lease, table, swapped);
            throw;
        }
        // The cut-off save may still withdraw its own row late (a mutation,
        // not fenced): the definition the values now stand for is this
        // holder's own row too.
        _insertDefinition(*factor, formulaText, row.block, row.create_at, row.start_date, &lease);
    }
}

}  // namespace qvx
