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

}  // namespace

void ClickHouseFactorDriver::savePriceList(const Factor& factor, const std::string& market,
                                           const std::string& code, const DatetimeList& dates,
                                           const PriceList& values, bool replace) {
    try {
        QVX_ASSERT(dates.size() == values.size());
        checkChStockKeys(market, code);
        const std::string table = _getFactorValuesTableName(factor.name(), factor.ktype());
        const std::string stock =
            fmt::format("market={} AND code={}", sqlString(market), sqlString(code));

        // Without replace only dates after the stock's last stored one go in.
        Datetime last = CH_MIN_DATETIME;
        if (!replace) {
            const uint64_t seconds =
                selectCount(*_connect(),
                            fmt::format("SELECT toUInt64(max(date)) FROM {} WHERE {}",
                                        sqlIdentifier(table), stock),
                            table);
            if (seconds != 0) last = fromChSeconds(seconds);
        }
        struct Row {
            uint64_t date;
            double value;
        };
        std::vector<Row> rows;
        for (size_t i = 0; i < dates.size(); ++i) {
            if (last < dates[i]) rows.push_back(Row{chSeconds(dates[i]), storedValue(values[i])});
        }

        // The copies of each row the table is to hold (wanted) and holds now.
        const std::map<RowId, size_t> held =
            replace ? storedRows(*_connect(), table, stock) : std::map<RowId, size_t>();
        std::map<RowId, std::pair<double, size_t>> wanted;
        for (const Row& r : rows) {
            auto& w = wanted[RowId{r.date, valueBits(r.value)}];
            w.first = r.value;
            ++w.second;
        }
        auto heldOf = [&](const RowId& id) {
            const auto it = held.find(id);
            return it == held.end() ? size_t(0) : it->second;
        };

        // Rows to add before the delete: copies of rows the table holds too
        // few of. Rows it holds too many of go whole, and the copies wanted
        // of them come back after the delete.
        std::vector<std::pair<RowId, size_t>> before, after;
        std::vector<RowId> gone;
        for (const auto& [id, w] : wanted) {
            const size_t have = heldOf(id);
            if (w.second > have) before.emplace_back(id, w.second);
            if (w.second < have) after.emplace_back(id, w.second);
        }
        for (const auto& [id, count] : held) {
            const auto it = wanted.find(id);
            if (it == wanted.end() || it->second.second < count) gone.push_back(id);
        }

        // Sends the copies that bring each row to its wanted count; after a
        // lost answer the table is asked again and only what is still
        // missing is sent once more.
        auto store = [&](const std::vector<std::pair<RowId, size_t>>& targets,
                         const std::map<RowId, size_t>& have) {
            auto send = [&](const std::map<RowId, size_t>& now) {
                auto m = std::make_shared<clickhouse::ColumnString>();
                auto c = std::make_shared<clickhouse::ColumnString>();
                auto d = std::make_shared<clickhouse::ColumnDateTime>();
                auto v = std::make_shared<clickhouse::ColumnFloat64>();
                for (const auto& [id, count] : targets) {
                    const auto it = now.find(id);
                    const size_t present = it == now.end() ? 0 : it->second;
                    for (size_t k = present; k < count; ++k) {
                        m->Append(market);
                        c->Append(code);
                        d->Append(static_cast<std::time_t>(id.date));
                        v->Append(wanted.at(id).first);
                    }
                }
                if (d->Size() == 0) return;
                clickhouse::Block block;
                block.AppendColumn("market", m);
                block.AppendColumn("code", c);
                block.AppendColumn("date", d);
                block.AppendColumn("value", v);
                _connect()->insert(table, block);
            };
            if (targets.empty()) return;
            // The copies this send adds beyond those held before it.
            size_t rows = 0;
            for (const auto& [id, count] : targets) {
                const auto it = have.find(id);
                rows += count - std::min(count, it == have.end() ? size_t(0) : it->second);
            }
            // After a lost answer the table is asked again: what it holds
            // of each row beyond the copies held before came from the send,
            // and only what is still missing goes once more.
            insertOnceStreamed(
                QVX_HERE, rows,
                [&](const std::map<RowId, size_t>* now) { send(now ? *now : have); },
                [&] { return storedRows(*_connect(), table, stock); },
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
                fmt::format("{}{} in {}", market, code, table));
        };

        store(before, held);
        if (!gone.empty()) {
            Connection conn = _connect();
            for (size_t first = 0; first < gone.size(); first += kDeleteRows) {
                std::string ids;
                for (size_t i = first; i < std::min(gone.size(), first + kDeleteRows); ++i) {
                    if (!ids.empty()) ids += ", ";
                    ids += fmt::format("({}, {})", gone[i].date, sqlString(gone[i].bits));
                }
                conn->exec(fmt::format("ALTER TABLE {} DELETE WHERE {} AND (toUInt64(date), "
                                       "hex(reinterpretAsString(value))) IN ({})",
                                       sqlIdentifier(table), stock, ids),
                           Idempotent::Yes);
            }
            waitForMutations(*conn, "", {table});
        }
        store(after, {});
    } catch (...) {
        logStoreFailure(QVX_HERE, fmt::format("Failed to save price list for factor '{}': ",
                                              logText(factor.name())));
    }
}

}  // namespace qvx
