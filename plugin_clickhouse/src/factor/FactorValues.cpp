// Keeping stored factor values in step with the host: seeding an empty wide
// value table with the bars of every stock, deleting rows whose bar is gone
// from the K-line table, following the host's blocks, and bringing each
// stock's rows in step with the values its bars give now (the rows of new
// bars, and the stored rows whose bars changed since they were written: a
// period that was open then, a corrected bar), in one pool task per stock.
//
// The rule of the comparison: a stored value is the one computed now when
// both are none (NULL, NaN), or when they differ by at most 1e-10 of the
// larger one's magnitude. A value is computed over the whole series from
// the factor's start date, and one whose bars are unchanged but that is
// computed after a corrected earlier bar (a moving sum carried past it)
// differs from the stored one by rounding only, some 1e-15 of it: such a
// row keeps its stored value and is not written again.
//
// Only the rows of the host's markets are read, of the value table and of
// the K-line tables, so another market's bars cost an update nothing. With
// nothing new or corrected an update sends no mutation and no insert, on
// every K type: of a derived type (WEEK, MONTH, MIN15, ...) whose K-line
// table holds only closed periods, the open period's row stays, and is
// written again only when its value changed.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorLease.h"
#include "factor/FactorSql.h"
#include "factor/FactorStocks.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/imp/IPriceList.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

namespace qvx {

const char* const kKDataDatabase = "qvx_data";

// The rows a wide table holds of one stock: their dates and, row by row,
// the value of each column read (NaN and a null mark of 1 for NULL).
struct StoredStockRows {
    std::vector<uint64_t> dates;
    std::vector<double> values;
    std::vector<uint8_t> nulls;
    uint64_t last = 0;  // the latest date; 0 counts as no row
};

// The key of a row of a wide table: a row of the table fill, a row to delete.
struct StoredKey {
    std::string market;
    std::string code;
    uint64_t date;
};

namespace {

using Idempotent = ClickHouseConnect::Idempotent;
using LastDates = std::unordered_map<std::string, Datetime>;

constexpr size_t kInsertRows = 65536;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest difference between a stored and a computed value, relative to
// the larger of the two, that counts as rounding.
constexpr double kSameValue = 1e-10;

// The latest date (UTC seconds) of every stock, by market and code, of the
// rows that `from` names (a table, and a condition).
std::unordered_map<std::string, uint64_t> latestSeconds(ClickHouseConnect& conn,
                                                        const std::string& from,
                                                        const std::string& table) {
    std::unordered_map<std::string, uint64_t> dates;
    conn.select(
        fmt::format("SELECT CAST(market AS String), CAST(code AS String), toUInt64(max(date)) "
                    "FROM {} GROUP BY market, code",
                    from),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto market = chColumn<clickhouse::ColumnString>(block, 0, table);
            auto code = chColumn<clickhouse::ColumnString>(block, 1, table);
            auto last = chColumn<clickhouse::ColumnUInt64>(block, 2, table);
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                dates[std::string(market->At(i)).append(code->At(i))] = last->At(i);
            }
        },
        [&] { dates.clear(); });
    return dates;
}

// The latest stored date of every stock of the table (by market and code);
// a stock whose latest date reads as 0 counts as having none.
LastDates lastStoredDates(ClickHouseConnect& conn, const std::string& table) {
    LastDates dates;
    for (const auto& [stock, last] : latestSeconds(conn, sqlIdentifier(table), table)) {
        if (last != 0) dates[stock] = fromChSeconds(last);
    }
    return dates;
}

// market, code and date columns of an insert into a wide value table (its
// date is DateTime: 18.16 converts no column type on insert).
struct KeyColumns {
    std::shared_ptr<clickhouse::ColumnString> market = std::make_shared<clickhouse::ColumnString>();
    std::shared_ptr<clickhouse::ColumnString> code = std::make_shared<clickhouse::ColumnString>();
    std::shared_ptr<clickhouse::ColumnDateTime> date =
        std::make_shared<clickhouse::ColumnDateTime>();

    void add(const std::string& m, const std::string& c, uint64_t seconds) {
        market->Append(m);
        code->Append(c);
        date->Append(static_cast<std::time_t>(seconds));
    }
    clickhouse::Block block() const {
        clickhouse::Block b;
        b.AppendColumn("market", market);
        b.AppendColumn("code", code);
        b.AppendColumn("date", date);
        return b;
    }
};

// The dates (seconds) of the stock's rows in the table that meet the extra
// condition (" AND ...", or "").
std::unordered_set<uint64_t> storedDates(ClickHouseConnect& conn, const std::string& table,
                                         const Stock& stock, const std::string& condition) {
    std::unordered_set<uint64_t> dates;
    conn.select(
        fmt::format("SELECT toUInt64(date) FROM {} WHERE market={} AND code={}{}",
                    sqlIdentifier(table), sqlString(stock.market()), sqlString(stock.code()),
                    condition),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto d = chColumn<clickhouse::ColumnUInt64>(block, 0, table);
            for (size_t i = 0; i < block.GetRowCount(); ++i) dates.insert(d->At(i));
        },
        [&] { dates.clear(); });
    return dates;
}

// The dates (seconds) of the stock's bars in the importer's K-line table
// of the K type from `first` to `last` (seconds, both included).
std::unordered_set<uint64_t> barDates(ClickHouseConnect& conn, const std::string& kdata,
                                      const Stock& stock, uint64_t first, uint64_t last) {
    std::unordered_set<uint64_t> dates;
    conn.select(
        fmt::format("SELECT toUInt64(date) FROM {}.{} WHERE market={} AND code={} AND "
                    "toUInt64(date)>={} AND toUInt64(date)<={}",
                    kKDataDatabase, sqlIdentifier(kdata), sqlString(stock.market()),
                    sqlString(stock.code()), first, last),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto d = chColumn<clickhouse::ColumnUInt64>(block, 0, kdata);
            for (size_t i = 0; i < block.GetRowCount(); ++i) dates.insert(d->At(i));
        },
        [&] { dates.clear(); });
    return dates;
}

// The distinct markets of the stocks as a list for IN ("('SH', 'SZ')");
// empty without a stock.
std::string marketList(const StockList& stocks) {
    std::set<std::string> markets;
    for (const Stock& s : stocks) markets.insert(s.market());
    std::string out;
    for (const std::string& m : markets) out += (out.empty() ? "(" : ", ") + sqlString(m);
    return out.empty() ? out : out + ")";
}

std::string rowKey(const std::string& market, const std::string& code, uint64_t date) {
    return fmt::format("{}\n{}\n{}", market, code, date);
}

using StoredByStock = std::unordered_map<std::string, StoredStockRows>;

// Every row of the table of the markets (a list for IN) with the values of
// the columns, by stock key.
StoredByStock storedRows(ClickHouseConnect& conn, const std::string& table,
                         const std::vector<std::string>& columns, const std::string& markets) {
    std::string list;
    for (const std::string& c : columns) list += ", toNullable(" + sqlIdentifier(c) + ")";
    StoredByStock rows;
    conn.select(
        fmt::format("SELECT CAST(market AS String), CAST(code AS String), toUInt64(date){} FROM {} "
                    "WHERE market IN {}",
                    list, sqlIdentifier(table), markets),
        [&](const clickhouse::Block& block) {
            const size_t n = block.GetRowCount();
            if (n == 0) return;
            auto market = chColumn<clickhouse::ColumnString>(block, 0, table);
            auto code = chColumn<clickhouse::ColumnString>(block, 1, table);
            auto date = chColumn<clickhouse::ColumnUInt64>(block, 2, table);
            std::vector<std::shared_ptr<clickhouse::ColumnNullable>> nullable;
            std::vector<std::shared_ptr<clickhouse::ColumnFloat64>> nested;
            for (size_t c = 0; c < columns.size(); ++c) {
                nullable.push_back(block[3 + c]->As<clickhouse::ColumnNullable>());
                nested.push_back(nullable.back()
                                     ? nullable.back()->Nested()->As<clickhouse::ColumnFloat64>()
                                     : nullptr);
                QVX_CHECK(nested.back(), "Column {} of {} is not Nullable(Float64)", columns[c],
                          table);
            }
            StoredStockRows* stock = nullptr;
            std::string_view atMarket, atCode;
            for (size_t i = 0; i < n; ++i) {
                if (!stock || market->At(i) != atMarket || code->At(i) != atCode) {
                    atMarket = market->At(i);
                    atCode = code->At(i);
                    stock = &rows[std::string(atMarket).append(atCode)];
                }
                const uint64_t d = date->At(i);
                stock->dates.push_back(d);
                stock->last = std::max(stock->last, d);
                for (size_t c = 0; c < columns.size(); ++c) {
                    const bool null = nullable[c]->IsNull(i);
                    stock->values.push_back(null ? kNaN : (*nested[c])[i]);
                    stock->nulls.push_back(null ? 1 : 0);
                }
            }
        },
        [&] { rows.clear(); });
    return rows;
}

// Whether a stored value is the value computed now: no value (NULL, NaN)
// on both sides, or numbers that differ by at most kSameValue of the larger
// one's magnitude (see the file's head).
bool sameStoredValue(double stored, double computed) {
    if (std::isnan(stored) || std::isnan(computed)) {
        return std::isnan(stored) && std::isnan(computed);
    }
    return std::fabs(stored - computed) <=
           kSameValue * std::max(std::fabs(stored), std::fabs(computed));
}

}  // namespace

void ClickHouseFactorDriver::fillFactorTableIfEmpty(const KQuery::KType& ktype) {
    guardedRun(QVX_HERE, storeFailure(), [&] {
        const std::string table = _getFactorTableName(ktype);
        if (selectCount(*_connect(), "SELECT count(*) FROM " + sqlIdentifier(table), table) != 0) {
            return;
        }

        // Rows added while a rebuild copies the table would be lost by its
        // swap. Asked again under the lease: the table seen empty may have
        // been one made for a moment during a swap, or another fill's.
        const std::unique_ptr<TableLease> lease = _takeLease(table);
        // An empty table may also stand in for one that a cut-off swap left
        // aside: that one is put back first, and then holds rows.
        _settleSwap(*_connect(), *lease, table);
        if (selectCount(*_connect(), "SELECT count(*) FROM " + sqlIdentifier(table), table) != 0) {
            return;
        }
        // Normally empty: only stocks whose rows another writer added since.
        // Each statement takes its own connection from the pool; the lease
        // renews on a connection of its own, outside the pool.
        const LastDates last = lastStoredDates(*_connect(), table);
        const StockList stocks = StockManager::instance().getStockList();
        const int64_t period = KQuery::getKTypeInSeconds(ktype);
        std::vector<StoredKey> rows;
        for (size_t i = 0; i < stocks.size(); ++i) {
            const Stock& stock = stocks[i];
            QVX_INFO("{}|{} {} table initializing", i + 1, stocks.size(),
                     logText(stock.market_code()));
            const auto it = last.find(stock.market_code());
            const KQuery query = it != last.end() ? KQueryByDate(it->second + Seconds(period),
                                                                 CH_MAX_DATETIME, ktype)
                                                  : KQueryByIndex(0, Null<int64_t>(), ktype);
            for (const Datetime& d : stock.getDatetimeList(query)) {
                rows.push_back(StoredKey{stock.market(), stock.code(), chSeconds(d)});
            }
        }
        if (rows.empty()) return;

        QVX_INFO("waiting for create factor table ...");
        // Into a table of this holder's own first, then into the shared one
        // by one fenced insert (FactorLease.h).
        const std::string staging = stagingAddName(table, *lease);
        const std::string names = _makeStaging(*_connect(), staging, table);
        auto send = [&](const std::vector<StoredKey>& part) {
            KeyColumns cols;
            for (const StoredKey& r : part) cols.add(r.market, r.code, r.date);
            _connect()->insert(staging, cols.block());
        };
        // The holder's own table: whatever it holds after a lost answer came
        // from this fill.
        auto stored = [&] {
            std::unordered_set<std::string> keys;
            _connect()->select(
                fmt::format("SELECT CAST(market AS String), code, toUInt64(date) FROM {}",
                            sqlIdentifier(staging)),
                [&](const clickhouse::Block& block) {
                    if (block.GetRowCount() == 0) return;
                    auto m = chColumn<clickhouse::ColumnString>(block, 0, table);
                    auto c = chColumn<clickhouse::ColumnString>(block, 1, table);
                    auto d = chColumn<clickhouse::ColumnUInt64>(block, 2, table);
                    for (size_t i = 0; i < block.GetRowCount(); ++i) {
                        keys.insert(rowKey(std::string(m->At(i)), std::string(c->At(i)), d->At(i)));
                    }
                },
                [&] { keys.clear(); });
            return keys;
        };
        try {
            for (size_t first = 0; first < rows.size(); first += kInsertRows) {
                lease->renewIfDue();
                const std::vector<StoredKey> part(
                    rows.begin() + first,
                    rows.begin() + std::min(rows.size(), first + kInsertRows));
                insertOnce(
                    QVX_HERE, part, send, stored,
                    [](const StoredKey& r) { return rowKey(r.market, r.code, r.date); },
                    "the table fill of " + table);
            }
            _publishRows(*lease, table, staging, names);
        } catch (...) {
            guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
                _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
            });
            throw;
        }
        _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
    });
}

ClickHouseFactorDriver::OpenRows ClickHouseFactorDriver::_checkAndRemoveInvalidData(
    const KQuery::KType& ktype, TableLease* lease) {
    OpenRows open;
    guardedRun(QVX_HERE, storeFailure("_checkAndRemoveInvalidData failed: "), [&] {
        const std::string table = _getFactorTableName(ktype);
        const std::string kdata = kdataTableName(ktype);
        if (kdata.empty() || ktype == KQuery::TIMELINE || ktype == KQuery::TRANS) {
            QVX_WARN("Unsupported ktype for invalid data check: {}", logText(ktype));
            return;
        }
        const StockList stocks = StockManager::instance().getStockList();
        const std::string markets = marketList(stocks);
        if (markets.empty()) return;
        // A delete mutation on 18.16; the update reads the table next, so it
        // waits until the rows are gone. Such a mutation writes every part
        // of the table anew, whether a row of it goes or not: the rows are
        // found first, and a table without one is left as it is. Only the
        // rows of the host's markets are read, in both tables.
        Connection conn = _connect();
        const std::string gone = fmt::format(
            "market IN {0} AND (market, code, date) NOT IN (SELECT market, code, date FROM "
            "{1}.{2} WHERE market IN {0})",
            markets, kKDataDatabase, kdata);
        if (derivedBaseType(ktype).empty()) {
            const uint64_t rows = selectCount(
                *conn, fmt::format("SELECT count() FROM {} WHERE {}", sqlIdentifier(table), gone),
                table);
            if (rows == 0) return;
            QVX_DEBUG("Purging the rows of {} whose bars are gone ({} rows).", table, rows);
            conn->exec(fmt::format("ALTER TABLE {} DELETE WHERE {}", sqlIdentifier(table), gone),
                       Idempotent::Yes);
            waitForMutations(*conn, "", {table});
            return;
        }

        // A derived K type: the K-line table holds the closed periods only,
        // and the host makes the open one from the finer bars. A row after
        // a stock's last closed period is left to the update, which keeps it
        // where the host's bars give that period (the open one) and deletes
        // it where not; one at or before it, not in the K-line table, is
        // gone.
        const std::unordered_map<std::string, uint64_t> lastClosed = latestSeconds(
            *conn, fmt::format("{}.{} WHERE market IN {}", kKDataDatabase, kdata, markets), kdata);
        std::unordered_set<std::string> known;
        for (const Stock& s : stocks) known.insert(s.market_code());
        std::vector<StoredKey> closed;
        conn->select(
            fmt::format("SELECT CAST(market AS String), CAST(code AS String), toUInt64(date) FROM "
                        "{} WHERE {}",
                        sqlIdentifier(table), gone),
            [&](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0) return;
                auto m = chColumn<clickhouse::ColumnString>(block, 0, table);
                auto c = chColumn<clickhouse::ColumnString>(block, 1, table);
                auto d = chColumn<clickhouse::ColumnUInt64>(block, 2, table);
                for (size_t i = 0; i < block.GetRowCount(); ++i) {
                    const std::string key = std::string(m->At(i)).append(c->At(i));
                    const auto it = lastClosed.find(key);
                    if (known.count(key) && (it == lastClosed.end() || d->At(i) > it->second)) {
                        open[key].push_back(d->At(i));
                    } else {
                        closed.push_back(
                            StoredKey{std::string(m->At(i)), std::string(c->At(i)), d->At(i)});
                    }
                }
            },
            [&] {
                open.clear();
                closed.clear();
            });
        if (closed.empty()) return;
        QVX_DEBUG("Purging the rows of {} whose bars are gone ({} rows).", table, closed.size());
        if (lease) _deleteKeys(*lease, table, closed);
    });
    return open;
}

void ClickHouseFactorDriver::_deleteKeys(TableLease& lease, const std::string& table,
                                         const std::vector<StoredKey>& keys) {
    // The keys go into a table of the holder's own, which the mutation
    // reads: a list of them in the statement could outgrow the longest
    // query the server takes.
    const std::string holder = stagingKeysName(table, lease);
    Connection conn = _connect();
    conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(holder), Idempotent::Yes);
    conn->exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (market String, code String, date "
                           "DateTime) ENGINE = Memory",
                           sqlIdentifier(holder)),
               Idempotent::Yes);
    try {
        for (size_t first = 0; first < keys.size(); first += kInsertRows) {
            KeyColumns cols;
            for (size_t i = first; i < std::min(keys.size(), first + kInsertRows); ++i) {
                cols.add(keys[i].market, keys[i].code, keys[i].date);
            }
            // A key held twice deletes the same row: a lost answer sends
            // the part once more.
            try {
                _connect()->insert(holder, cols.block());
            } catch (const ClickHouseOutcomeUnknown&) {
                _connect()->insert(holder, cols.block());
            }
        }
        // A mutation cannot carry the fence: the lease is confirmed first.
        lease.confirm();
        conn->exec(fmt::format("ALTER TABLE {} DELETE WHERE (market, code, date) IN (SELECT "
                               "market, code, date FROM {})",
                               sqlIdentifier(table), sqlIdentifier(holder)),
                   Idempotent::Yes);
        waitForMutations(*conn, "", {table});
    } catch (...) {
        guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
            _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(holder), Idempotent::Yes);
        });
        throw;
    }
    conn->exec("DROP TABLE IF EXISTS " + sqlIdentifier(holder), Idempotent::Yes);
}

void ClickHouseFactorDriver::updateAllFactorsValues(const KQuery::KType& ktype) {
    SpendTimer timer("updateAllFactorsValues", __FILE__, __LINE__);
    guardedRun(QVX_HERE, storeFailure("updateAllFactorsValues failed: "), [&] {
        // The purge and the new rows change the table: a rebuild meanwhile
        // would lose them with its swap.
        // (A K type the host does not know has no table: the purge says so.)
        std::unique_ptr<TableLease> lease;
        if (KQuery::isValidKType(ktype)) {
            const std::string table = _getFactorTableName(ktype);
            lease = _takeLease(table);
            // The stored values of a table that a cut-off swap left aside
            // are brought current where they stand.
            _settleSwap(*_connect(), *lease, table);
            _mendTable(*lease, table, ktype);
        }
        QVX_INFO("Checking invalid data in factor table, waiting...");
        // A mutation cannot carry the fence: the lease is confirmed first.
        if (lease) lease->confirm();
        const OpenRows open = _checkAndRemoveInvalidData(ktype, lease.get());

        std::vector<Factor> factors = getAllFactors();

        // A factor whose block is a host block (it has a category) follows
        // that block when the host's differs; an unknown block has no
        // category and changes nothing.
        const StockManager& manager = StockManager::instance();
        for (Factor& factor : factors) {
            const Block& stored = factor.block();
            if (stored.category().empty()) continue;
            const Block current = manager.getBlock(stored.category(), stored.name());
            if (current.category().empty() || current == stored) continue;
            factor.block(current);
            // A definition row: not once the lease is known to be lost.
            if (lease) lease->renewIfDue();
            _updateFactorBlock(factor, lease.get());
        }

        std::vector<Factor> selected;
        for (const Factor& factor : factors) {
            const IndicatorImpPtr& imp = factor.formula().getImp();
            if (factor.ktype() == ktype && factor.needSaveValue() && imp &&
                !dynamic_cast<const IPriceList*>(imp.get())) {
                selected.push_back(factor);
            }
        }
        QVX_INFO("Update {} factors values ...", selected.size());
        // A derived K type gives its open period's rows back even without
        // a factor to value them.
        if (!lease || (selected.empty() && derivedBaseType(ktype).empty())) return;
        _updateStoredValues(selected, ktype, *lease, open);
    });
}

void ClickHouseFactorDriver::_updateStoredValues(const std::vector<Factor>& all,
                                                 const KQuery::KType& ktype, TableLease& lease,
                                                 const OpenRows& open) {
    const std::string table = _getFactorTableName(ktype);
    const StockList stocks = StockManager::instance().getStockList();
    if (stocks.empty()) return;

    // Each factor's column as the table spells it (found in any case). A
    // factor without one (its save was cut off before its values) is left
    // out: the others are brought current all the same.
    const std::vector<std::string> names =
        _columnNamesOn(*_connect(), table, "name NOT IN ('market', 'code', 'date')");
    std::unordered_map<std::string, std::string> columnByKey;
    for (const std::string& name : names) columnByKey.emplace(factorKey(name), name);
    std::vector<Factor> selected;
    std::vector<std::string> columns;
    for (const Factor& factor : all) {
        const auto it = columnByKey.find(factorKey(factor.name()));
        if (it == columnByKey.end()) {
            QVX_WARN(
                "Column {} not exists in {}: the factor's values are not updated; saving it "
                "again computes them",
                logText(factor.name()), table);
            continue;
        }
        selected.push_back(factor);
        columns.push_back(it->second);
    }
    if (selected.empty() && derivedBaseType(ktype).empty()) return;

    // The stored rows with the values of every column: the selected
    // factors' first, to be compared with what the bars give now, then the
    // others, which a row written again keeps. Without a factor to compare,
    // the keys alone.
    if (!selected.empty()) {
        for (const std::string& name : names) {
            if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
                columns.push_back(name);
            }
        }
    }
    const StoredByStock stored = storedRows(*_connect(), table, columns, marketList(stocks));
    // The new rows go into a table of this holder's own first, and into the
    // shared table by one fenced insert (FactorLease.h): a holder whose
    // lease was taken over while it was stopped adds no row there.
    const std::string staging = stagingAddName(table, lease);
    const std::string staged = _makeStaging(*_connect(), staging, table);
    std::atomic<size_t> again{0};
    std::atomic<size_t> againStocks{0};
    std::mutex goneMutex;
    std::vector<StoredKey> gone;
    try {
        global_parallel_for_index_void_single(0, stocks.size(), [&](size_t i) {
            QVX_INFO("Update factors values {}|{} {}", i + 1, stocks.size(),
                     logText(stocks[i].market_code()));
            lease.renewIfDue();
            const Stock& stock = stocks[i];
            const auto it = stored.find(stock.market_code());
            const auto after = open.find(stock.market_code());
            std::vector<uint64_t> goneHere;
            const size_t n = _updateAllFactorsValuesByStock(
                selected, columns, staging, ktype, stock,
                it == stored.end() ? nullptr : &it->second,
                after == open.end() ? nullptr : &after->second, goneHere);
            if (n != 0) {
                again += n;
                ++againStocks;
            }
            if (!goneHere.empty()) {
                std::lock_guard<std::mutex> hold(goneMutex);
                for (uint64_t d : goneHere) gone.push_back({stock.market(), stock.code(), d});
            }
        });
        QVX_INFO("Waiting for store factors values done ...");
        if (!gone.empty()) {
            QVX_DEBUG("Deleting the {} rows of {} whose open period is gone.", gone.size(), table);
            _deleteKeys(lease, table, gone);
        }
        if (again != 0) {
            QVX_INFO(
                "{} stored rows of {} stocks in {} are written again: the bars they were computed "
                "on have changed since (a period closed, a bar corrected).",
                again.load(), againStocks.load(), table);
            _deleteStagedKeys(lease, table, staging);
        }
        const uint64_t written = _publishRows(lease, table, staging, staged);
        QVX_INFO("{} rows written to {}: {} new, {} written again.", written, table,
                 written - std::min<uint64_t>(written, again.load()), again.load());
    } catch (const std::exception& e) {
        if (dynamic_cast<const LeaseLost*>(&e) || lease.lostNow()) {
            QVX_ERROR(
                "The update of {} lost the lease of {} ({}): none of its new rows is "
                "added; the next update adds them.",
                table, table, logText(e.what(), kLogErrorMax));
        }
        guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
            _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
        });
        throw;
    }
    _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
}

void ClickHouseFactorDriver::_deleteStagedKeys(TableLease& lease, const std::string& table,
                                               const std::string& staging) {
    // A mutation cannot carry the fence: the lease is confirmed first. Sent
    // late, it takes rows that the next update writes again (a stored row
    // missing where the bars give a value is written as a new one).
    lease.confirm();
    Connection conn = _connect();
    conn->exec(fmt::format("ALTER TABLE {} DELETE WHERE (market, code, date) IN "
                           "(SELECT market, code, date FROM {})",
                           sqlIdentifier(table), sqlIdentifier(staging)),
               Idempotent::Yes);
    waitForMutations(*conn, "", {table});
}

uint64_t ClickHouseFactorDriver::_publishRows(TableLease& lease, const std::string& table,
                                              const std::string& staging,
                                              const std::string& names) {
    Connection conn = _connect();
    const uint64_t staged =
        selectCount(*conn, "SELECT count() FROM " + sqlIdentifier(staging), staging);
    if (staged == 0) return 0;
    lease.confirm();
    QVX_DEBUG("Publishing the {} new rows of {} from {}.", staged, table, staging);
    try {
        lease.fencedInsert(*conn, table, names, staging);
    } catch (const ClickHouseOutcomeUnknown& e) {
        // The table holds none of the staged keys before the insert (a new
        // bar's, or one whose stored row was deleted to be written again):
        // what it holds of them came from this insert. The rest goes once
        // more, fenced again.
        const std::string keys = "(market, code, date) IN (SELECT market, code, date FROM " +
                                 sqlIdentifier(staging) + ")";
        const uint64_t held = selectCount(
            *_connect(), fmt::format("SELECT count() FROM {} WHERE {}", sqlIdentifier(table), keys),
            table);
        QVX_WARN("{}. Asked again, {} holds {} of these {} rows; the other {} are sent once more.",
                 logText(e.what(), kLogErrorMax), table, held, staged, staged - held);
        if (held == staged) return staged;
        lease.confirm();
        lease.fencedInsert(*_connect(), table, names, staging,
                           "(market, code, date) NOT IN (SELECT market, code, date FROM " +
                               sqlIdentifier(table) + ")");
    }
    return staged;
}

size_t ClickHouseFactorDriver::_updateAllFactorsValuesByStock(
    const std::vector<Factor>& factors, const std::vector<std::string>& columns,
    const std::string& table, const KQuery::KType& ktype, const Stock& stock,
    const StoredStockRows* stored, const std::vector<uint64_t>* open, std::vector<uint64_t>& gone) {
    size_t again = 0;
    guardedRun(QVX_HERE, storeFailure("updateAllFactorsValues failed: "), [&] {
        size_t rewrites = 0;
        const bool derived = !derivedBaseType(ktype).empty();
        if (factors.empty() && !derived) return;
        const size_t width = columns.size();
        const bool none = !stored || stored->last == 0;
        const uint64_t last = none ? 0 : stored->last;
        // The stored rows by date, for look-ups by binary search.
        std::vector<std::pair<uint64_t, size_t>> byDate;
        if (stored && !factors.empty()) {
            byDate.reserve(stored->dates.size());
            for (size_t r = 0; r < stored->dates.size(); ++r) {
                byDate.emplace_back(stored->dates[r], r);
            }
            std::sort(byDate.begin(), byDate.end());
        }
        auto storedRow = [&](uint64_t seconds) -> const size_t* {
            const auto it =
                std::lower_bound(byDate.begin(), byDate.end(), std::make_pair(seconds, size_t(0)));
            return it != byDate.end() && it->first == seconds ? &it->second : nullptr;
        };

        // One row per date, a value per column (NaN marks none yet); a row
        // written again starts as stored.
        struct Row {
            uint64_t date;
            std::vector<double> values;
            std::vector<bool> set;
        };
        std::vector<Row> rows;
        std::unordered_map<uint64_t, size_t> rowOf;
        auto rowAt = [&](uint64_t seconds, const size_t* from) -> Row& {
            auto [it, added] = rowOf.emplace(seconds, rows.size());
            if (!added) return rows[it->second];
            Row row{seconds, std::vector<double>(width, kNaN), std::vector<bool>(width, false)};
            if (from) {
                ++rewrites;
                for (size_t c = 0; c < width; ++c) {
                    row.set[c] = stored->nulls[*from * width + c] == 0;
                    row.values[c] = stored->values[*from * width + c];
                }
            }
            rows.push_back(std::move(row));
            return rows.back();
        };
        for (size_t f = 0; f < factors.size(); ++f) {
            const Factor& factor = factors[f];
            if (!keepsValuesOf(factor, stock)) continue;
            // Computed as a save computes it, from the factor's start date on
            // the stock's K data of the factor's recover type, so that a
            // value needing earlier bars (a moving average) is the same as in
            // a fresh save. A bar without a stored row gets one; a stored
            // row whose value is not the one the bars give now (its bars
            // changed: a period that was open when it was written has
            // closed, an older bar was corrected) is written again, with the
            // other columns as stored. No value and NaN count as the same.
            const KQuery query = KQueryByDate(factor.startDate(), Null<Datetime>(), factor.ktype(),
                                              factor.recoverType());
            const IndicatorList values =
                factor.getValues({stock}, query, false, false, false, false, {});
            if (values.empty()) return;
            const Indicator& ind = values.front();
            if (ind.empty()) continue;
            const DatetimeList dates = ind.getDatetimeList();
            if (dates.size() != ind.size()) continue;
            const double* v = ind.data(0);
            for (size_t j = 0; j < dates.size(); ++j) {
                const double value = std::isfinite(v[j]) ? v[j] : kNaN;
                const uint64_t seconds = chSeconds(dates[j]);
                const size_t* from = storedRow(seconds);
                if (from && sameStoredValue(stored->values[*from * width + f], value)) continue;
                Row& row = rowAt(seconds, from);
                row.values[f] = value;
                row.set[f] = true;
            }
        }
        if (derived) {
            // Every period after the last stored row gets its row, valued or
            // not. The stored rows after the stock's last closed period (the
            // purge leaves them) stay where the host's bars give their
            // period, the open one among them, and are compared as any
            // other; the others are deleted.
            uint64_t from = none ? 0 : last + 1;
            if (open) {
                for (uint64_t d : *open) from = std::min(from, d);
            }
            const KQuery query = from == 0
                                     ? KQueryByIndex(0, Null<int64_t>(), ktype)
                                     : KQueryByDate(fromChSeconds(from), Null<Datetime>(), ktype);
            std::unordered_set<uint64_t> periods;
            for (const Datetime& d : stock.getDatetimeList(query)) {
                const uint64_t seconds = chSeconds(d);
                if (open) periods.insert(seconds);
                if (!none && seconds <= last) continue;
                rowAt(seconds, nullptr);
            }
            if (open) {
                for (uint64_t d : *open) {
                    if (!periods.count(d)) gone.push_back(d);
                }
            }
        }
        // A bar at or before the last stored date without a row (its row
        // was deleted to be written again by an update that stopped before
        // its insert) gets one where the K-line table holds the bar: the
        // purge has taken the rows of bars that are gone.
        std::vector<uint64_t> holes;
        for (const Row& r : rows) {
            if (!none && r.date <= last && !storedRow(r.date)) holes.push_back(r.date);
        }
        if (!holes.empty()) {
            const std::string kdata = kdataTableName(ktype);
            const std::unordered_set<uint64_t> bars =
                kdata.empty() ? std::unordered_set<uint64_t>()
                              : barDates(*_connect(), kdata, stock,
                                         *std::min_element(holes.begin(), holes.end()), last);
            std::vector<Row> kept;
            for (Row& r : rows) {
                if (r.date > last || storedRow(r.date) || bars.count(r.date)) {
                    kept.push_back(std::move(r));
                }
            }
            rows = std::move(kept);
        }
        if (rows.empty()) return;
        std::vector<bool> used(width, false);
        for (const Row& r : rows) {
            for (size_t c = 0; c < width; ++c) used[c] = used[c] || r.set[c];
        }

        auto send = [&](const std::vector<Row>& part) {
            KeyColumns keys;
            for (const Row& r : part) keys.add(stock.market(), stock.code(), r.date);
            clickhouse::Block block = keys.block();
            for (size_t c = 0; c < width; ++c) {
                if (!used[c]) continue;
                auto value = std::make_shared<clickhouse::ColumnFloat64>();
                auto nulls = std::make_shared<clickhouse::ColumnUInt8>();
                for (const Row& r : part) {
                    value->Append(r.set[c] ? r.values[c] : 0.0);
                    nulls->Append(r.set[c] ? 0 : 1);
                }
                block.AppendColumn(columns[c],
                                   std::make_shared<clickhouse::ColumnNullable>(value, nulls));
            }
            _connect()->insert(table, block);
        };
        // The table is this update's own, and gets the stock's rows in this
        // one insert: what it holds of the stock after a lost answer came
        // from it.
        auto storedHere = [&] { return storedDates(*_connect(), table, stock, ""); };
        insertOnce(
            QVX_HERE, rows, send, storedHere, [](const Row& r) { return r.date; },
            logText(stock.market_code()));
        again = rewrites;
    });
    return again;
}

}  // namespace qvx
