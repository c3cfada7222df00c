// The value work of saving a factor: its values computed on the host's pool
// batch by batch into a temporary table, then, under the table's lease (see
// FactorLease.h), the wide value table rebuilt beside the old one with the
// new column and swapped in by one RENAME; and the settling of a swap that
// was cut off or whose answer was lost.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorLease.h"
#include "factor/FactorMeta.h"
#include "factor/FactorSql.h"
#include "factor/FactorStocks.h"

#include "common_clickhouse/Backoff.h"
#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>

namespace qvx {

namespace {

using Idempotent = ClickHouseConnect::Idempotent;

// Rows per insert.
constexpr size_t kInsertRows = 65536;

// The rows of the temporary table (market, code, date seconds, value, NULL
// for a value that is not finite), sent in inserts of at most kInsertRows.
class TemporaryRows {
public:
    TemporaryRows(ClickHouseConnect& conn, std::string table)
        : m_conn(conn), m_table(std::move(table)) {
        reset();
    }

    void add(const std::string& market, const std::string& code, uint64_t date, double value) {
        m_market->Append(market);
        m_code->Append(code);
        m_date->Append(date);
        const bool null = !std::isfinite(value);
        m_value->Append(null ? 0.0 : value);
        m_nulls->Append(null ? 1 : 0);
        if (m_date->Size() == kInsertRows) flush();
    }

    void flush() {
        if (m_date->Size() == 0) return;
        clickhouse::Block block;
        block.AppendColumn("market", m_market);
        block.AppendColumn("code", m_code);
        block.AppendColumn("date", m_date);
        block.AppendColumn("value", std::make_shared<clickhouse::ColumnNullable>(m_value, m_nulls));
        // The table lives with this connection's session: a lost answer
        // cannot be asked after on another one, so it fails the save.
        m_conn.insert(m_table, block);
        reset();
    }

private:
    void reset() {
        m_market = std::make_shared<clickhouse::ColumnString>();
        m_code = std::make_shared<clickhouse::ColumnString>();
        m_date = std::make_shared<clickhouse::ColumnUInt64>();
        m_value = std::make_shared<clickhouse::ColumnFloat64>();
        m_nulls = std::make_shared<clickhouse::ColumnUInt8>();
    }

    ClickHouseConnect& m_conn;
    std::string m_table;
    std::shared_ptr<clickhouse::ColumnString> m_market, m_code;
    std::shared_ptr<clickhouse::ColumnUInt64> m_date;
    std::shared_ptr<clickhouse::ColumnFloat64> m_value;
    std::shared_ptr<clickhouse::ColumnUInt8> m_nulls;
};

// Text columns of a select, every block's rows in order.
std::vector<std::string> selectTexts(ClickHouseConnect& conn, const std::string& sql,
                                     const char* table) {
    std::vector<std::string> out;
    conn.select(
        sql,
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto col = chColumn<clickhouse::ColumnString>(block, 0, table);
            for (size_t i = 0; i < block.GetRowCount(); ++i) out.emplace_back(col->At(i));
        },
        [&] { out.clear(); });
    return out;
}

uint64_t rowCount(ClickHouseConnect& conn, const std::string& table) {
    return selectCount(conn, "SELECT count() FROM " + sqlIdentifier(table), table);
}

// The server's code of "Table ... already exists".
constexpr int kTableExists = 57;

bool tableExists(ClickHouseConnect& conn, const std::string& name) {
    return selectCount(conn,
                       fmt::format("SELECT count() FROM system.tables WHERE "
                                   "database=currentDatabase() AND name={}",
                                   sqlString(name)),
                       "system.tables") != 0;
}

// Drops `name` (another holder's table, or a table made in the wide
// table's place): renamed first to a name of this holder's own by a fenced
// rename, so a holder whose lease was taken over drops nothing.
void dropFenced(ClickHouseConnect& conn, TableLease& lease, const std::string& table,
                const std::string& name) {
    const std::string gone = table + "_gone_" + lease.tag();
    lease.renewIfDue();
    try {
        lease.fencedRename(conn, {{name, gone}});
    } catch (const clickhouse::ServerException&) {
        if (tableExists(conn, name)) throw;  // else gone already
    }
    conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(gone), Idempotent::Yes);
}

// Puts `staging` in place of `table` by a fenced rename, where a table made
// in its absence may stand: such a table, made by CREATE ... IF NOT EXISTS
// while the first half of a swap had run, has no row (every writer of the
// table holds its lease), and it goes first. Throws when `table` holds rows.
void putInPlace(ClickHouseConnect& conn, TableLease& lease, const std::string& staging,
                const std::string& table) {
    for (int attempt = 0;; ++attempt) {
        try {
            lease.confirm();
            lease.fencedRename(conn, {{staging, table}});
            return;
        } catch (const clickhouse::ServerException& e) {
            if (e.GetCode() != kTableExists || attempt == 3 || rowCount(conn, table) != 0) throw;
            QVX_WARN("{} was made anew while it was swapped: the empty table goes.", table);
            lease.confirm();
            dropFenced(conn, lease, table, table);
        }
    }
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string ClickHouseFactorDriver::stagingNewName(const std::string& table,
                                                   const TableLease& lease) {
    return table + "_new_" + lease.tag();
}

std::string ClickHouseFactorDriver::stagingOldName(const std::string& table,
                                                   const TableLease& lease) {
    return table + "_old_" + lease.tag();
}

std::string ClickHouseFactorDriver::stagingAddName(const std::string& table,
                                                   const TableLease& lease) {
    return table + "_add_" + lease.tag();
}

std::string ClickHouseFactorDriver::stagingKeysName(const std::string& table,
                                                    const TableLease& lease) {
    return table + "_keys_" + lease.tag();
}

std::string ClickHouseFactorDriver::stagingMetaName(const TableLease& lease) {
    return lease.table() + "_meta_" + lease.tag();
}

std::string ClickHouseFactorDriver::_makeStaging(ClickHouseConnect& conn,
                                                 const std::string& staging,
                                                 const std::string& like) {
    std::vector<std::pair<std::string, std::string>> columns;
    conn.select(
        fmt::format("SELECT name, type FROM system.columns WHERE database=currentDatabase() AND "
                    "table={}",
                    sqlString(like)),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.columns");
            auto types = chColumn<clickhouse::ColumnString>(block, 1, "system.columns");
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                columns.emplace_back(names->At(i), types->At(i));
            }
        },
        [&] { columns.clear(); });
    QVX_CHECK(!columns.empty(), "There is no table {}", like);
    std::string definition;
    std::string names;
    const std::string low = "LowCardinality(";
    for (auto& [name, type] : columns) {
        if (type.rfind(low, 0) == 0 && type.back() == ')') {
            type = type.substr(low.size(), type.size() - low.size() - 1);
        }
        // Types as the server names them: letters, digits, "(", ")", ",", " ".
        QVX_CHECK(std::all_of(type.begin(), type.end(),
                              [](char c) {
                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '(' ||
                                         c == ')' || c == ',' || c == ' ' || c == '_';
                              }),
                  "Unexpected column type of {}", like);
        if (!names.empty()) {
            definition += ", ";
            names += ", ";
        }
        definition += sqlIdentifier(name) + " " + type;
        names += sqlIdentifier(name);
    }
    conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
    // IF NOT EXISTS: a lost answer runs it once more.
    conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) ENGINE = Memory",
                          sqlIdentifier(staging), definition),
              Idempotent::Yes);
    return names;
}

ClickHouseFactorDriver::SwapState ClickHouseFactorDriver::_swapState(ClickHouseConnect& conn,
                                                                     const std::string& table) {
    SwapState state;
    const std::vector<std::string> names = selectTexts(
        conn,
        fmt::format("SELECT name FROM system.tables WHERE database=currentDatabase() AND (name={} "
                    "OR startsWith(name, {}) OR startsWith(name, {})) ORDER BY name",
                    sqlString(table), sqlString(table + "_new"), sqlString(table + "_old")),
        "system.tables");
    for (const std::string& n : names) {
        if (n == table) state.table = true;
        if (TableLease::isTaggedName(n, table + "_new")) state.stagingNames.push_back(n);
        if (TableLease::isTaggedName(n, table + "_old")) state.oldNames.push_back(n);
    }
    state.staging = !state.stagingNames.empty();
    state.old = !state.oldNames.empty();
    return state;
}

void ClickHouseFactorDriver::_settleSwap(ClickHouseConnect& conn, TableLease& lease,
                                         const std::string& table) {
    SwapState state = _swapState(conn, table);
    // An empty table where a whole one stands aside was made while a swap
    // was cut off between its halves.
    bool intruder = false;
    if (state.table && state.old && rowCount(conn, table) == 0) {
        for (const std::string& old : state.oldNames) {
            intruder = intruder || rowCount(conn, old) != 0;
        }
    }
    if ((!state.table || intruder) && state.old) {
        // A swap cut off between its renames: its "_old" and, when the
        // second rename had not run, its "_new" (the same tag) stand. The
        // new table was whole (the swap starts only after the copy), so
        // that swap is completed; an "_old" alone is put back.
        std::optional<std::pair<std::string, std::string>> cut;
        for (const std::string& old : state.oldNames) {
            const std::string staging = table + "_new" + old.substr((table + "_old").size());
            if (contains(state.stagingNames, staging)) cut.emplace(old, staging);
        }
        if (cut) {
            QVX_WARN("A swap of {} was cut off between its two renames: it is completed now.",
                     table);
            putInPlace(conn, lease, cut->second, table);
        } else {
            QVX_WARN("{} was found only as {}: it is put back.", table, state.oldNames.front());
            putInPlace(conn, lease, state.oldNames.front(), table);
        }
    }
    state = _swapState(conn, table);
    // The staging and old tables of operations that no longer hold the lease
    // (this one's are made after this) go, only while the table exists (then
    // the swap either never ran or is known to have run).
    if (!state.table) return;
    for (const auto* names : {&state.stagingNames, &state.oldNames}) {
        for (const std::string& name : *names) dropFenced(conn, lease, table, name);
    }
    // And the rows that holders which lost the lease had put aside for a
    // fenced insert (never published by them now: their fences are gone),
    // and the keys of their deletes.
    for (const std::string& name : selectTexts(
             conn,
             fmt::format("SELECT name FROM system.tables WHERE database=currentDatabase() AND "
                         "(startsWith(name, {}) OR startsWith(name, {}) OR startsWith(name, {}) "
                         "OR startsWith(name, {})) ORDER BY name",
                         sqlString(table + "_add_"), sqlString(table + "_meta_"),
                         sqlString(table + "_gone_"), sqlString(table + "_keys_")),
             "system.tables")) {
        if (!TableLease::isTaggedName(name, table + "_add") &&
            !TableLease::isTaggedName(name, table + "_meta") &&
            !TableLease::isTaggedName(name, table + "_gone") &&
            !TableLease::isTaggedName(name, table + "_keys")) {
            continue;
        }
        if (name == stagingAddName(table, lease) || name == stagingMetaName(lease) ||
            name == stagingKeysName(table, lease)) {
            continue;
        }
        dropFenced(conn, lease, table, name);
    }
}

void ClickHouseFactorDriver::_dropOwnStaging(ClickHouseConnect& conn, TableLease& lease,
                                             const std::string& table, bool swapped) {
    guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
        const std::string newTable = stagingNewName(table, lease);
        const std::string oldTable = stagingOldName(table, lease);
        const SwapState state = _swapState(conn, table);
        const bool oldStands = contains(state.oldNames, oldTable);
        if (!state.table || (oldStands && !swapped)) {
            // The swap was cut off between its renames: the table's rows are
            // in this operation's tables. Put right while the lease holds;
            // else the next holder does.
            if (!lease.lostNow()) _settleSwap(conn, lease, table);
            return;
        }
        // This operation's own tables only: others' may be another holder's.
        if (contains(state.stagingNames, newTable)) {
            conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(newTable), Idempotent::Yes);
        }
        if (oldStands)
            conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(oldTable), Idempotent::Yes);
    });
}

void ClickHouseFactorDriver::_computeIntoTemporary(ClickHouseConnect& conn, const Factor& factor,
                                                   const StockList& stocks, const std::string& tmp,
                                                   const Datetime& start) {
    const KQuery query =
        KQueryByDate(start, Null<Datetime>(), factor.ktype(), factor.recoverType());
    conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(tmp), Idempotent::Yes);
    // A second run comes after a reconnect, in a session without the table.
    conn.exec(fmt::format("CREATE TEMPORARY TABLE {} (market String, code String, "
                          "date UInt64, value Nullable(Float64))",
                          sqlIdentifier(tmp)),
              Idempotent::Yes);

    // Batches of as many stocks as the pool has workers, one after the
    // other: one batch of indicators is held at a time. Without a pool
    // every batch is one stock, computed on the calling thread.
    const size_t width = [] {
        const PoolLease lease;  // the pool is not replaced while it is read
        return lease.pool() ? std::max<size_t>(1, lease.pool()->worker_num()) : 1;
    }();
    const size_t n = stocks.size();
    const size_t batches = n / width + (n % width ? 1 : 0);
    TemporaryRows rows(conn, tmp);
    for (size_t b = 0; b < batches; ++b) {
        const size_t first = b * width;
        const size_t end = std::min(n, first + width);
        QVX_INFO("Processing batch {}/{} (stocks {}-{}|{}), factor '{}' ({})", b + 1, batches,
                 first + 1, end, n, logText(factor.name()), logText(factor.ktype()));
        const IndicatorList values = global_parallel_for_index(0, end - first, [&](size_t i) {
            return factor.formula()(stocks[first + i].getKData(query));
        });
        bool any = false;
        for (size_t i = 0; i < values.size(); ++i) {
            const Indicator& ind = values[i];
            if (ind.empty()) continue;
            const DatetimeList dates = ind.getDatetimeList();
            if (dates.size() != ind.size() || dates.empty()) continue;
            const Stock& stock = stocks[first + i];
            const double* v = ind.data(0);
            for (size_t j = 0; j < dates.size(); ++j) {
                rows.add(stock.market(), stock.code(), chSeconds(dates[j]), v[j]);
            }
            any = true;
        }
        if (!any) QVX_WARN("Batch {}/{} contains no valid data, skipping", b + 1, batches);
    }
    rows.flush();
}

std::string ClickHouseFactorDriver::formulaOnlyMark(const std::string& formulaText) {
    // FNV-1a, 64 bits, of the archive text, and its length: a short mark of
    // one formula, the same in every process and build.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : formulaText) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return fmt::format("values of formula fnv1a64:{:016x}:{}", hash, formulaText.size());
}

std::string ClickHouseFactorDriver::valuesMark(const std::string& formulaText,
                                               uint64_t startSeconds, uint8_t recoverType) {
    return fmt::format("{} from {} recover {}", formulaOnlyMark(formulaText), startSeconds,
                       recoverType);
}

std::string ClickHouseFactorDriver::valuesMarkOf(const Factor& factor,
                                                 const std::string& formulaText) {
    return valuesMark(formulaText, storedStartSeconds(factor),
                      static_cast<uint8_t>(factor.recoverType()));
}

std::string ClickHouseFactorDriver::valuesMarkOf(const FactorMetaRow& row) {
    return valuesMark(row.formula, row.start_date, row.recover_type);
}

std::vector<std::pair<std::string, std::string>> ClickHouseFactorDriver::_markedValueColumns(
    ClickHouseConnect& conn, const std::string& table, const std::string& name) {
    std::vector<std::pair<std::string, std::string>> columns;
    conn.select(
        fmt::format("SELECT name, comment FROM system.columns WHERE database=currentDatabase() "
                    "AND table={} AND ({})",
                    sqlString(table), _valueColumnCondition(name)),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.columns");
            auto comments = chColumn<clickhouse::ColumnString>(block, 1, "system.columns");
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                columns.emplace_back(names->At(i), comments->At(i));
            }
        },
        [&] { columns.clear(); });
    return columns;
}

void ClickHouseFactorDriver::_saveFactorValues(const Factor& factor, const std::string& table,
                                               const Datetime& start,
                                               const std::string& formulaText,
                                               std::unique_ptr<TableLease> held) {
    const StockList stocks = valueStocks(factor);
    if (stocks.empty()) return;
    const std::string tmp = fmt::format("{}_{}_tmp", table, factor.name());

    // The temporary table lives with the value connection's session: when
    // the session is lost (a lost answer, a reconnect) before the swap, the
    // whole value work runs once more from the start, on a new session. So
    // it does, once, when the lease was taken over while this save was held
    // up (stopped, swapped out) past its time: nothing of the table was
    // changed by it then, and it starts again under a new lease.
    bool sessionRetried = false;
    bool leaseRetried = false;
    for (;;) {
        Connection conn = _connect();
        const uint64_t session = conn->sessionNumber();
        bool swapped = false;
        // The values are computed under the lease that the definition went
        // in under (or, run again, under a new one taken first): a factor
        // stands without values only while a live holder computes them, and
        // whoever takes the lease next finds it whole, or mends it.
        std::unique_ptr<TableLease> lease = std::move(held);
        try {
            // The lease runs on a connection of its own, outside the pool.
            if (!lease) {
                lease = _takeLease(table);
                _settleSwap(*conn, *lease, table);
            }
            _computeIntoTemporary(*conn, factor, stocks, tmp, start);
            QVX_INFO("Waiting for completion...");
            try {
                _rebuildWithColumn(*conn, *lease, table, tmp, factor, formulaText, swapped);
            } catch (...) {
                // Best effort: this operation's own tables go; another
                // holder's, and the table itself, are not touched once the
                // lease is gone.
                _dropOwnStaging(*conn, *lease, table, swapped);
                throw;
            }
            return;
        } catch (const SwapOutcomeUnknown&) {
            throw;
        } catch (const std::exception& e) {
            const bool leaseLost =
                dynamic_cast<const LeaseLost*>(&e) || (lease && lease->lostNow());
            if (leaseLost && !swapped) {
                QVX_ERROR("Factor '{}' ({}) lost the lease of {} while it was held up ({}). {}",
                          logText(factor.name()), logText(factor.ktype()), table,
                          logText(e.what(), kLogErrorMax),
                          leaseRetried ? "Its values are not stored."
                                       : "Its values are computed and stored once more under a "
                                         "new lease.");
                if (leaseRetried) throw;
                leaseRetried = true;
                continue;
            }
            const bool sessionLost = dynamic_cast<const ClickHouseOutcomeUnknown*>(&e) ||
                                     conn->sessionNumber() != session;
            if (sessionRetried || swapped || !sessionLost) throw;
            sessionRetried = true;
            QVX_WARN("{}. The values of factor '{}' ({}) are computed and stored once more.",
                     logText(e.what(), kLogErrorMax), logText(factor.name()),
                     logText(factor.ktype()));
        }
    }
}

void ClickHouseFactorDriver::_rebuildWithColumn(ClickHouseConnect& conn, TableLease& lease,
                                                const std::string& table, const std::string& tmp,
                                                const Factor& factor,
                                                const std::string& formulaText, bool& swapped) {
    const std::string& column = factor.name();
    // Which values the table must hold is decided here, under the lease: a
    // later save of the factor may have stored its definition, or its
    // values, while this one computed.
    const std::optional<FactorMetaRow> active =
        _activeDefinition(conn, factor.name(), factor.ktype());
    if (!active || !sameValues(*active, factor, formulaText)) {
        QVX_INFO("Factor '{}' ({}) {} meanwhile: the values computed by this save are not stored.",
                 logText(factor.name()), logText(factor.ktype()),
                 active ? "was saved again with another formula or start date, whose save "
                          "stores its values"
                        : "was removed");
        conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(tmp), Idempotent::Yes);
        return;
    }
    const std::string mark = valuesMarkOf(factor, formulaText);
    const auto stored = _markedValueColumns(conn, table, column);
    if (!stored.empty() && std::all_of(stored.begin(), stored.end(), [&](const auto& c) {
            return c.second == mark && _columnHasValues(conn, table, c.first);
        })) {
        QVX_INFO("The values of '{}' were stored in {} meanwhile.", logText(column), table);
        conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(tmp), Idempotent::Yes);
        return;
    }
    // A column of the factor with other values stays in the table until the
    // swap: it is left out of the rebuild, which computes the new one beside
    // it, so loads get the old values until the new ones are in.
    std::vector<std::string> stale;
    for (const auto& c : stored) stale.push_back(c.first);
    if (!stale.empty()) {
        QVX_INFO("The values of '{}' in {} are not those of its definition now: computed anew.",
                 logText(column), table);
    }
    const NewColumn add{column, tmp, mark};
    _rebuildAndSwap(conn, lease, table, stale, &add, swapped);
}

void ClickHouseFactorDriver::_rebuildAndSwap(ClickHouseConnect& conn, TableLease& lease,
                                             const std::string& table,
                                             const std::vector<std::string>& drop,
                                             const NewColumn* add, bool& swapped) {
    // This holder's own: no other operation uses these names.
    const std::string newTable = stagingNewName(table, lease);
    const std::string oldTable = stagingOldName(table, lease);
    QVX_DEBUG("Rebuilding {} {} in {}.", table,
              add ? fmt::format("with the column '{}'", logText(add->column))
                  : fmt::format("without the value column {}", logText(drop.front())),
              newTable);
    lease.renewIfDue();
    conn.exec(fmt::format("CREATE TABLE {} AS {}", sqlIdentifier(newTable), sqlIdentifier(table)));
    for (const std::string& c : drop) {
        conn.exec(fmt::format("ALTER TABLE {} DROP COLUMN {}", sqlIdentifier(newTable),
                              sqlIdentifier(c)));
    }
    if (add) {
        conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} Nullable(Float64)",
                              sqlIdentifier(newTable), sqlIdentifier(add->column)));
    }

    // Every column the new table keeps by name, the new one last: the copy
    // does not depend on the order of the columns.
    std::string target = "`market`, `code`, `date`";
    std::string source = "f.market, f.code, f.date";
    for (const std::string& c :
         selectTexts(conn,
                     fmt::format("SELECT name FROM system.columns WHERE database=currentDatabase() "
                                 "AND table={} AND name NOT IN ('market', 'code', 'date')",
                                 sqlString(table)),
                     "system.columns")) {
        if (contains(drop, c)) continue;
        target += ", " + sqlIdentifier(c);
        source += ", f." + sqlIdentifier(c);
    }
    if (add) {
        target += ", " + sqlIdentifier(add->column);
        source += ", fv.value";
    }

    // One copy per market the table holds, whether or not the host lists it
    // today: every row is kept. The computed values join by market, code and
    // date (ANY: one value per row even when a stock was computed twice).
    for (const std::string& market : selectTexts(
             conn,
             fmt::format("SELECT DISTINCT CAST(market AS String) FROM {}", sqlIdentifier(table)),
             "wide value table")) {
        lease.renewIfDue();
        const std::string m = sqlString(market);
        if (add) {
            conn.exec(fmt::format(
                "INSERT INTO {} ({}) SELECT {} FROM {} AS f ANY LEFT JOIN (SELECT market, code, "
                "date, value FROM {} WHERE market={}) AS fv ON f.market=fv.market AND "
                "f.code=fv.code AND toUInt64(f.date)=fv.date WHERE f.market={}",
                sqlIdentifier(newTable), target, source, sqlIdentifier(table),
                sqlIdentifier(add->tmp), m, m));
        } else {
            conn.exec(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} AS f WHERE f.market={}",
                                  sqlIdentifier(newTable), target, source, sqlIdentifier(table),
                                  m));
        }
    }
    if (add) {
        conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(add->tmp), Idempotent::Yes);
        // The column's mark (which formula its values come from), set only
        // now that the values are in, on this operation's own table: a
        // column with the mark holds that formula's values. A separate
        // statement: 18.16 takes a COMMENT clause of ADD COLUMN and drops it.
        lease.renewIfDue();
        conn.exec(fmt::format("ALTER TABLE {} COMMENT COLUMN {} {}", sqlIdentifier(newTable),
                              sqlIdentifier(add->column), sqlString(add->mark)),
                  Idempotent::Yes);
    }

    // The swap, fenced (FactorLease.h): the lease confirmed, then one RENAME
    // whose first rename is of this holder's fence, so a holder whose lease
    // was taken over after the confirmation changes nothing. On 18.16 the
    // renames run one after the other, so the table is missing for a moment
    // (loads look again).
    lease.confirm();
    QVX_DEBUG("Swapping {} in for {}.", newTable, table);
    try {
        lease.fencedRename(conn, {{table, oldTable}, {newTable, table}});
    } catch (const ClickHouseOutcomeUnknown& e) {
        _settleLostSwap(conn, lease, table, e.what());
    } catch (const clickhouse::ServerException& e) {
        // The first half ran and the second found the table made anew.
        if (e.GetCode() != kTableExists) throw;
        const SwapState state = _swapState(conn, table);
        if (!(state.table && contains(state.stagingNames, newTable) &&
              contains(state.oldNames, oldTable))) {
            throw;
        }
        putInPlace(conn, lease, newTable, table);
    }
    swapped = true;
    conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(oldTable), Idempotent::Yes);
}

bool ClickHouseFactorDriver::_columnHasValues(ClickHouseConnect& conn, const std::string& table,
                                              const std::string& column) {
    return selectCount(conn,
                       fmt::format("SELECT count() FROM {} WHERE isNotNull({})",
                                   sqlIdentifier(table), sqlIdentifier(column)),
                       table) != 0;
}

void ClickHouseFactorDriver::_settleLostSwap(ClickHouseConnect& conn, TableLease& lease,
                                             const std::string& table, const std::string& lost) {
    const std::string newTable = stagingNewName(table, lease);
    const std::string oldTable = stagingOldName(table, lease);
    // Asked again, a few times: the server may be back only after a while.
    std::optional<SwapState> state;
    std::string why;
    Backoff pause(std::chrono::milliseconds(250), std::chrono::milliseconds(500));
    for (int attempt = 0; attempt < 3 && !state; ++attempt) {
        if (attempt > 0) pause.wait();
        try {
            state = _swapState(conn, table);
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    if (!state) {
        throw SwapOutcomeUnknown(fmt::format(
            "{}. The server could not be asked afterwards whether the swap happened ({}): {} is "
            "either the old or the new table, and the next change of it settles which",
            lost, why, table));
    }
    const bool staging = contains(state->stagingNames, newTable);
    const bool old = contains(state->oldNames, oldTable);
    if (state->table && !staging && old) {
        QVX_WARN("{}. Asked again, the tables show that the swap of {} happened.",
                 logText(lost, kLogErrorMax), table);
    } else if (state->table && staging && !old) {
        QVX_WARN(
            "{}. Asked again, the tables show that the swap of {} did not happen: it runs "
            "once more.",
            logText(lost, kLogErrorMax), table);
        lease.confirm();
        lease.fencedRename(conn, {{table, oldTable}, {newTable, table}});
    } else if (staging && old) {
        QVX_WARN(
            "{}. Asked again, the tables show that the swap of {} ran its first half: the "
            "second runs now.",
            logText(lost, kLogErrorMax), table);
        putInPlace(conn, lease, newTable, table);
    } else {
        QVX_THROW("{}. Asked again, the tables of the swap of {} are in no state a swap leaves",
                  lost, table);
    }
}

}  // namespace qvx
