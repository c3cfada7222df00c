// The value work of saving a factor: its values computed on the host's pool
// batch by batch into a temporary table, then the wide value table rebuilt
// beside the old one with the new column and swapped in by one RENAME.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorSql.h"
#include "factor/FactorStocks.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <cmath>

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

bool tableExists(ClickHouseConnect& conn, const std::string& table) {
    return selectCount(conn,
                       fmt::format("SELECT count() FROM system.tables WHERE "
                                   "database=currentDatabase() AND name={}",
                                   sqlString(table)),
                       "system.tables") != 0;
}

}  // namespace

void ClickHouseFactorDriver::_saveFactorValues(const Factor& factor, const std::string& table,
                                               const Datetime& start) {
    const StockList stocks = valueStocks(factor);
    if (stocks.empty()) return;
    const KQuery query =
        KQueryByDate(start, Null<Datetime>(), factor.ktype(), factor.recoverType());
    const std::string tmp = fmt::format("{}_{}_tmp", table, factor.name());

    Connection conn = _connect();
    try {
        conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(tmp), Idempotent::Yes);
        conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(table + "_new"), Idempotent::Yes);
        conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(table + "_old"), Idempotent::Yes);
        conn->exec(
            fmt::format("CREATE TEMPORARY TABLE {} (market String, code String, "
                        "date UInt64, value Nullable(Float64))",
                        sqlIdentifier(tmp)));

        // Batches of as many stocks as the pool has workers, one after the
        // other: one batch of indicators is held at a time. Without a pool
        // every batch is one stock, computed on the calling thread.
        const size_t width = global_steal_thread_pool
                                 ? std::max<size_t>(1, global_steal_thread_pool->worker_num())
                                 : 1;
        const size_t n = stocks.size();
        const size_t batches = n / width + (n % width ? 1 : 0);
        TemporaryRows rows(*conn, tmp);
        for (size_t b = 0; b < batches; ++b) {
            const size_t first = b * width;
            const size_t end = std::min(n, first + width);
            QVX_INFO("Processing batch {}/{} (stocks {}-{}|{}), factor '{}' ({})", b + 1, batches,
                     first + 1, end, n, factor.name(), factor.ktype());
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

        QVX_INFO("Waiting for completion...");
        _rebuildWithColumn(*conn, table, tmp, factor.name());
    } catch (const std::exception&) {
        // Best effort: the tables of the rebuild go; the old table is either
        // still in place or already swapped out and no longer needed.
        // On the value connection (it reconnects when its link broke): an
        // operation holds one connection at a time.
        guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
            conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(table + "_new"), Idempotent::Yes);
            conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(table + "_old"), Idempotent::Yes);
        });
        throw;
    }
}

void ClickHouseFactorDriver::_rebuildWithColumn(ClickHouseConnect& conn, const std::string& table,
                                                const std::string& tmp, const std::string& column) {
    const std::string newTable = table + "_new";
    const std::string oldTable = table + "_old";
    conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} AS {}", sqlIdentifier(newTable),
                          sqlIdentifier(table)),
              Idempotent::Yes);
    conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} Nullable(Float64)", sqlIdentifier(newTable),
                          sqlIdentifier(column)));

    // Every column of the table by name, the new one last: the copy does not
    // depend on the order of the columns.
    std::string target = "`market`, `code`, `date`";
    std::string source = "f.market, f.code, f.date";
    for (const std::string& c :
         selectTexts(conn,
                     fmt::format("SELECT name FROM system.columns WHERE database=currentDatabase() "
                                 "AND table={} AND name NOT IN ('market', 'code', 'date')",
                                 sqlString(table)),
                     "system.columns")) {
        target += ", " + sqlIdentifier(c);
        source += ", f." + sqlIdentifier(c);
    }
    target += ", " + sqlIdentifier(column);
    source += ", fv.value";

    // One copy per market the table holds, whether or not the host lists it
    // today: every row is kept. The computed values join by market, code and
    // date (ANY: one value per row even when a stock was computed twice).
    for (const std::string& market : selectTexts(
             conn,
             fmt::format("SELECT DISTINCT CAST(market AS String) FROM {}", sqlIdentifier(table)),
             "wide value table")) {
        const std::string m = sqlString(market);
        conn.exec(fmt::format(
            "INSERT INTO {} ({}) SELECT {} FROM {} AS f ANY LEFT JOIN (SELECT market, code, date, "
            "value FROM {} WHERE market={}) AS fv ON f.market=fv.market AND f.code=fv.code AND "
            "toUInt64(f.date)=fv.date WHERE f.market={}",
            sqlIdentifier(newTable), target, source, sqlIdentifier(table), sqlIdentifier(tmp), m,
            m));
    }
    conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(tmp), Idempotent::Yes);

    try {
        conn.exec(fmt::format("RENAME TABLE {} TO {}, {} TO {}", sqlIdentifier(table),
                              sqlIdentifier(oldTable), sqlIdentifier(newTable),
                              sqlIdentifier(table)));
    } catch (const ClickHouseOutcomeUnknown&) {
        // Asked again: the swap happened when the new table is gone and the
        // old one stands beside the table.
        if (tableExists(conn, newTable) || !tableExists(conn, oldTable)) throw;
    }
    conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(oldTable), Idempotent::Yes);
}

}  // namespace qvx
