// Values of price-list factors, handed in from outside one stock at a time
// and kept in the factor's own value table.
//
// A replace never leaves the stock without values: the rows that are new are
// added first, then the rows that are no longer wanted are deleted (one
// mutation, waited for). Rows are told apart by their date and the exact bits
// of their value, which the server compares as the bytes of
// reinterpretAsString (so NaN and -0 are rows like any other); a row that is
// both old and new stays as it is.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorSql.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace qvx {

namespace {

using Idempotent = ClickHouseConnect::Idempotent;

// Rows a delete statement names at most, so that it stays far below the
// server's longest query (262,144 bytes).
constexpr size_t kDeleteRows = 2000;

// One stored row of a stock: its date and the value's bytes as the server's
// hex(reinterpretAsString(value)) spells them: little-endian, upper-case
// hexadecimal digits, without the trailing zero bytes.
struct RowId {
    uint64_t date;
    std::string bits;
    bool operator<(const RowId& o) const { return date != o.date ? date < o.date : bits < o.bits; }
};

std::string valueBits(double value) {
    unsigned char bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof(double));
    size_t n = sizeof(double);
    while (n > 0 && bytes[n - 1] == 0) --n;
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += fmt::format("{:02X}", bytes[i]);
    return hex;
}

// The stock's rows, counted by date and value bits.
std::map<RowId, size_t> storedRows(ClickHouseConnect& conn, const std::string& table,
                                   const std::string& stockCondition) {
    std::map<RowId, size_t> rows;
    conn.select(
        fmt::format("SELECT toUInt64(date), hex(reinterpretAsString(value)) FROM {} WHERE {}",
                    sqlIdentifier(table), stockCondition),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto date = chColumn<clickhouse::ColumnUInt64>(block, 0, table);
            auto bits = chColumn<clickhouse::ColumnString>(block, 1, table);
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                ++rows[RowId{date->At(i), std::string(bits->At(i))}];
            }
        },
        [&] { rows.clear(); });
    return rows;
}

// The standard quiet NaN for a value that is not finite.
double storedValue(double v) {
    return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

// A stock's rows in a factor's value table.
struct StockRows {
    const std::string& market;
    const std::string& code;
    const std::string& table;
    std::string condition;  // "market=... AND code=..."
};

// Each row the table is to hold: its value and how many copies.
using WantedRows = std::map<RowId, std::pair<double, size_t>>;

// What a save changes: the copies to add before the delete (rows the table
// holds too few of), the rows to delete (rows it holds too many of, which go
// whole), and the copies to add after the delete (the copies wanted of those).
struct RowChanges {
    std::vector<std::pair<RowId, size_t>> before, after;
    std::vector<RowId> gone;
};

WantedRows wantedRows(const DatetimeList& dates, const PriceList& values, const Datetime& last) {
    WantedRows wanted;
    for (size_t i = 0; i < dates.size(); ++i) {
        if (!(last < dates[i])) continue;
        const double value = storedValue(values[i]);
        auto& w = wanted[RowId{chSeconds(dates[i]), valueBits(value)}];
        w.first = value;
        ++w.second;
    }
    return wanted;
}

RowChanges rowChanges(const WantedRows& wanted, const std::map<RowId, size_t>& held) {
    RowChanges changes;
    for (const auto& [id, w] : wanted) {
        const auto it = held.find(id);
        const size_t have = it == held.end() ? size_t(0) : it->second;
        if (w.second > have) changes.before.emplace_back(id, w.second);
        if (w.second < have) changes.after.emplace_back(id, w.second);
    }
    for (const auto& [id, count] : held) {
        const auto it = wanted.find(id);
        if (it == wanted.end() || it->second.second < count) changes.gone.push_back(id);
    }
    return changes;
}

// One block of the copies that bring each target row from what `now` holds
// of it to its wanted count; no rows when none is missing.
clickhouse::Block copiesBlock(const StockRows& stock, const WantedRows& wanted,
                              const std::vector<std::pair<RowId, size_t>>& targets,
                              const std::map<RowId, size_t>& now) {
    auto m = std::make_shared<clickhouse::ColumnString>();
    auto c = std::make_shared<clickhouse::ColumnString>();
    auto d = std::make_shared<clickhouse::ColumnDateTime>();
    auto v = std::make_shared<clickhouse::ColumnFloat64>();
    for (const auto& [id, count] : targets) {
        const auto it = now.find(id);
        const size_t present = it == now.end() ? 0 : it->second;
        for (size_t k = present; k < count; ++k) {
            m->Append(stock.market);
            c->Append(stock.code);
            d->Append(static_cast<std::time_t>(id.date));
            v->Append(wanted.at(id).first);
        }
    }
    clickhouse::Block block;
    block.AppendColumn("market", m);
    block.AppendColumn("code", c);
    block.AppendColumn("date", d);
    block.AppendColumn("value", v);
    return block;
}

// Sends the copies that bring each target row to its wanted count, `have`
// being what the table held before; connect() gives a connection for each
// statement. After a lost answer the table is asked again: what it holds of
// each row beyond the copies held before came from the send, and only what
// is still missing goes once more.
template <typename Connect>
void storeCopies(const spdlog::source_loc& where, const Connect& connect, const StockRows& stock,
                 const WantedRows& wanted, const std::vector<std::pair<RowId, size_t>>& targets,
                 const std::map<RowId, size_t>& have) {
    if (targets.empty()) return;
    // The copies this send adds beyond those held before it.
    size_t rows = 0;
    for (const auto& [id, count] : targets) {
        const auto it = have.find(id);
        rows += count - std::min(count, it == have.end() ? size_t(0) : it->second);
    }
    insertOnceStreamed(
        where, rows,
        [&](const std::map<RowId, size_t>* now) {
            const clickhouse::Block block = copiesBlock(stock, wanted, targets, now ? *now : have);
            if (block.GetRowCount() != 0) connect()->insert(stock.table, block);
        },
        [&] { return storedRows(*connect(), stock.table, stock.condition); },
        [&](const std::map<RowId, size_t>& now) {
            size_t kept = 0;
            for (const auto& [id, count] : targets) {
                const auto h = have.find(id);
                const auto n = now.find(id);
                const size_t before = h == have.end() ? 0 : std::min(count, h->second);
                const size_t after = n == now.end() ? 0 : std::min(count, n->second);
                kept += after - std::min(after, before);
            }
            return kept;
        },
        fmt::format("{}{} in {}", stock.market, stock.code, stock.table));
}

// Deletes the rows (every copy of each) in statements of kDeleteRows rows at
// most, and waits until they are gone.
void deleteRows(ClickHouseConnect& conn, const StockRows& stock, const std::vector<RowId>& gone) {
    if (gone.empty()) return;
    for (size_t first = 0; first < gone.size(); first += kDeleteRows) {
        std::string ids;
        for (size_t i = first; i < std::min(gone.size(), first + kDeleteRows); ++i) {
            if (!ids.empty()) ids += ", ";
            ids += fmt::format("({}, {})", gone[i].date, sqlString(gone[i].bits));
        }
        conn.exec(fmt::format("ALTER TABLE {} DELETE WHERE {} AND (toUInt64(date), "
                              "hex(reinterpretAsString(value))) IN ({})",
                              sqlIdentifier(stock.table), stock.condition, ids),
                  Idempotent::Yes);
    }
    waitForMutations(conn, "", {stock.table});
}

}  // namespace

void ClickHouseFactorDriver::savePriceList(const Factor& factor, const std::string& market,
                                           const std::string& code, const DatetimeList& dates,
                                           const PriceList& values, bool replace) {
    const spdlog::source_loc where = QVX_HERE;
    guardedRun(
        where,
        [&] {
            return storeFailure(
                fmt::format("Failed to save price list for factor '{}': ", logText(factor.name())));
        },
        [&] {
            QVX_ASSERT(dates.size() == values.size());
            checkChStockKeys(market, code);
            const std::string table = _getFactorValuesTableName(factor.name(), factor.ktype());
            const StockRows stock{
                market, code, table,
                fmt::format("market={} AND code={}", sqlString(market), sqlString(code))};

            const auto connect = [this] { return _connect(); };
            if (!replace) {
                // Only dates after the stock's last stored one go in.
                const uint64_t seconds =
                    selectCount(*_connect(),
                                fmt::format("SELECT toUInt64(max(date)) FROM {} WHERE {}",
                                            sqlIdentifier(table), stock.condition),
                                table);
                WantedRows wanted = wantedRows(
                    dates, values, seconds != 0 ? fromChSeconds(seconds) : CH_MIN_DATETIME);
                // A date later in the last stored second is stored as that
                // second: the rows held there before count, so that a lost
                // answer's rows are found beyond them.
                std::map<RowId, size_t> have;
                const auto atLast = wanted.lower_bound(RowId{seconds, ""});
                if (seconds != 0 && atLast != wanted.end() && atLast->first.date == seconds) {
                    have = storedRows(
                        *_connect(), table,
                        fmt::format("{} AND toUInt64(date)={}", stock.condition, seconds));
                }
                std::vector<std::pair<RowId, size_t>> targets;
                for (auto& [id, w] : wanted) {
                    const auto h = have.find(id);
                    if (h != have.end()) w.second += h->second;
                    targets.emplace_back(id, w.second);
                }
                storeCopies(where, connect, stock, wanted, targets, have);
                return;
            }
            const WantedRows wanted = wantedRows(dates, values, CH_MIN_DATETIME);
            const std::map<RowId, size_t> held = storedRows(*_connect(), table, stock.condition);
            const RowChanges changes = rowChanges(wanted, held);

            storeCopies(where, connect, stock, wanted, changes.before, held);
            if (!changes.gone.empty()) deleteRows(*_connect(), stock, changes.gone);
            storeCopies(where, connect, stock, wanted, changes.after, {});
        });
}

}  // namespace qvx
