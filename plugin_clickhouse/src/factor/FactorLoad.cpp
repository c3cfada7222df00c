// Loading stored factor values as indicators: the stored values of all
// stocks are read on the calling thread, a few thousand stocks per
// statement, then each stock's entries are put in date order, filled and
// bound to its K data on the host's pool.
#include "factor/FactorLoad.h"
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorNames.h"
#include "factor/FactorSql.h"

#include "common_clickhouse/Backoff.h"
#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorData.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

namespace qvx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stocks named in one statement: their (market, code) list stays far below
// the server's longest query (262,144 bytes).
constexpr size_t kStocksPerStatement = 2000;

// Reads of a table that a swap took away, with pauses from 2 ms doubling up
// to 200 ms between them: some 5 s in all.
constexpr int kReadAttempts = 32;
// The server's codes of a missing table and of a missing column.
constexpr int kUnknownTable = 60;
constexpr int kUnknownIdentifier = 47;

// A value column of a result: Nullable(Float64) (a NULL reads as NaN) or
// Float64.
class ValueColumn {
public:
    ValueColumn(const clickhouse::Block& block, size_t i, const std::string& table) {
        if (auto nullable = block[i]->As<clickhouse::ColumnNullable>()) {
            m_nullable = nullable;
            m_values = nullable->Nested()->As<clickhouse::ColumnFloat64>();
        } else {
            m_values = block[i]->As<clickhouse::ColumnFloat64>();
        }
        if (!m_values) m_values = chColumn<clickhouse::ColumnFloat64>(block, i, table);
    }
    double at(size_t row) const {
        return m_nullable && m_nullable->IsNull(row) ? kNaN : (*m_values)[row];
    }

private:
    std::shared_ptr<clickhouse::ColumnNullable> m_nullable;
    std::shared_ptr<clickhouse::ColumnFloat64> m_values;
};

// What one load collects: a series per stock and formula.
class StoredValues {
public:
    StoredValues(const StockList& stocks, size_t formulas)
        : m_series(stocks.size(), std::vector<StoredSeries>(formulas)) {
        // Of stocks with the same key the later one is found.
        for (size_t i = 0; i < stocks.size(); ++i) m_stockOf[stocks[i].market_code()] = i;
        for (const auto& [key, i] : m_stockOf) m_distinct.push_back(i);
        std::sort(m_distinct.begin(), m_distinct.end());
    }

    // The stocks that receive values, in stock order.
    const std::vector<size_t>& distinctStocks() const { return m_distinct; }
    std::vector<std::vector<StoredSeries>> take() { return std::move(m_series); }

    // Reads one statement whose columns are market, code, date seconds and
    // one value column per entry of formulas (the formula each belongs to).
    // A run broken off and started again forgets what it had given, so each
    // stored value is taken once.
    void read(ClickHouseConnect& conn, const std::string& sql, const std::string& table,
              const std::vector<size_t>& stocks, const std::vector<size_t>& formulas) {
        conn.select(
            sql,
            [&](const clickhouse::Block& block) {
                const size_t n = block.GetRowCount();
                if (n == 0) return;
                auto market = chColumn<clickhouse::ColumnString>(block, 0, table);
                auto code = chColumn<clickhouse::ColumnString>(block, 1, table);
                auto date = chColumn<clickhouse::ColumnUInt64>(block, 2, table);
                std::vector<ValueColumn> values;
                for (size_t c = 0; c < formulas.size(); ++c)
                    values.emplace_back(block, 3 + c, table);
                std::string key;
                std::string_view lastMarket, lastCode;
                size_t stock = 0;
                bool known = false;
                for (size_t r = 0; r < n; ++r) {
                    // Rows come in runs of one stock (each part of the table is
                    // in key order): look a stock up when it changes.
                    const std::string_view m = market->At(r), c = code->At(r);
                    if (r == 0 || m != lastMarket || c != lastCode) {
                        key.assign(m).append(c);
                        const auto it = m_stockOf.find(key);
                        known = it != m_stockOf.end();
                        if (known) stock = it->second;
                        lastMarket = m;
                        lastCode = c;
                    }
                    if (!known) continue;
                    const Datetime d = fromChSeconds(date->At(r));
                    for (size_t col = 0; col < formulas.size(); ++col) {
                        StoredSeries& s = m_series[stock][formulas[col]];
                        s.dates.push_back(d);
                        s.values.push_back(values[col].at(r));
                    }
                }
            },
            [&] {
                for (size_t stock : stocks) {
                    for (size_t f : formulas) m_series[stock][f] = StoredSeries();
                }
            });
    }

private:
    std::vector<std::vector<StoredSeries>> m_series;
    std::unordered_map<std::string, size_t> m_stockOf;
    std::vector<size_t> m_distinct;
};

// The series in ascending date order. The server sends each part of the
// table in key order, so the rows of one stock come in ascending runs, one
// per part, which a stable sort puts in place; a series read from one part
// is in order already.
void sortByDate(StoredSeries& s) {
    if (std::is_sorted(s.dates.begin(), s.dates.end())) return;
    std::vector<size_t> order(s.dates.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return s.dates[a] < s.dates[b]; });
    StoredSeries sorted;
    sorted.dates.reserve(order.size());
    sorted.values.reserve(order.size());
    for (size_t i : order) {
        sorted.dates.push_back(s.dates[i]);
        sorted.values.push_back(s.values[i]);
    }
    s = std::move(sorted);
}

// "(('SH', '600000'), ...)" for the stocks first .. end of the list.
std::string stockList(const StockList& stocks, const std::vector<size_t>& which, size_t first,
                      size_t end) {
    std::string out = "(";
    for (size_t i = first; i < end; ++i) {
        if (i > first) out += ", ";
        const Stock& s = stocks[which[i]];
        out += fmt::format("({}, {})", sqlString(s.market()), sqlString(s.code()));
    }
    return out + ")";
}

}  // namespace

std::pair<Datetime, Datetime> getDatetimeStartAndLast(const StockList& stocks,
                                                      const KQuery& query) {
    std::set<std::string> markets;
    for (size_t i = 0; i < stocks.size(); ++i) {
        QVX_CHECK(!stocks[i].isNull(), "The {} Stock is null!", i);
        markets.insert(stocks[i].market());
    }
    Datetime start = CH_MAX_DATETIME;
    Datetime last = CH_MIN_DATETIME;
    const StockManager& manager = StockManager::instance();
    for (const std::string& market : markets) {
        const DatetimeList calendar = manager.getTradingCalendar(query, market);
        if (calendar.empty()) continue;
        start = std::min(start, calendar.front());
        last = std::max(last, calendar.back());
    }
    return {start, last};
}

namespace {

// The formulas that receive stored values, in order: of formulas whose names
// are equal in upper case, the last one.
std::vector<size_t> receivingFormulas(const IndicatorList& formulas) {
    std::unordered_map<std::string, size_t> formulaOf;
    for (size_t j = 0; j < formulas.size(); ++j) formulaOf[factorKey(formulas[j].name())] = j;
    std::vector<size_t> receivers;
    for (size_t j = 0; j < formulas.size(); ++j) {
        if (formulaOf.at(factorKey(formulas[j].name())) == j) receivers.push_back(j);
    }
    return receivers;
}

// What one read of the stored values asks for.
struct ReadPlan {
    std::vector<size_t> wide;        // formulas read from the wide table
    std::string columns;             // their columns there, ", a, b"
    std::vector<size_t> priceLists;  // price lists, each read from its own table
    std::vector<size_t> missing;     // formulas with no column in the wide table
};

// Ordinary formulas read the value columns of the wide table that bear their
// names (in any case; the column as it is spelled); price lists with a valid
// name read their own tables.
ReadPlan planRead(const IndicatorList& formulas, const std::vector<size_t>& receivers,
                  const std::unordered_map<std::string, std::string>& columnByKey) {
    ReadPlan plan;
    for (size_t j : receivers) {
        if (isPriceList(formulas[j])) {
            if (isValidName(formulas[j].name())) plan.priceLists.push_back(j);
            continue;
        }
        const auto it = columnByKey.find(factorKey(formulas[j].name()));
        if (it == columnByKey.end()) {
            plan.missing.push_back(j);
            continue;
        }
        plan.wide.push_back(j);
        plan.columns += ", " + sqlIdentifier(it->second);
    }
    return plan;
}

// Names each formula left without stored values, and why.
void warnMissing(const IndicatorList& formulas, const std::vector<size_t>& missing,
                 const std::string& table, bool swapping, bool tableExists) {
    for (size_t j : missing) {
        QVX_WARN("No stored values of '{}': {}", logText(formulas[j].name()),
                 swapping ? fmt::format("{} is being swapped and did not come back in time", table)
                 : tableExists ? fmt::format("{} has no column of that name", table)
                               : fmt::format("there is no table {}", table));
    }
}

// Says why the markets' calendars give no date to read, for each market
// whose calendar stock is missing or has no bars of the K type at all (a
// query whose range simply holds no trading day is no fault).
void warnNoCalendar(const StockList& stocks, const KQuery& query) {
    std::set<std::string> markets;
    for (const Stock& s : stocks) markets.insert(s.market());
    const StockManager& manager = StockManager::instance();
    for (const std::string& market : markets) {
        const MarketInfo info = manager.getMarketInfo(market);
        const std::string calendarStock = info.market() + info.code();
        const Stock index = manager.getMarketStock(market);
        std::string why;
        if (info.market().empty()) {
            why = "the market is not known to the host, so it has no trading calendar";
        } else if (index.isNull()) {
            why = fmt::format(
                "its trading calendar is that of its calendar stock {}, which the "
                "host does not know (no stock row)",
                logText(calendarStock));
        } else if (index.getDatetimeList(KQueryByIndex(0, Null<int64_t>(), query.kType()))
                       .empty()) {
            why = fmt::format(
                "its trading calendar is that of its calendar stock {}, which has "
                "no {} bars",
                logText(calendarStock), logText(query.kType()));
        } else {
            continue;
        }
        QVX_WARN("No stored factor values are read for the stocks of market {}: {}.",
                 logText(market), why);
    }
}

// The condition on the dates of the stocks' calendars over the query;
// none when no calendar has a date to read.
std::optional<std::string> storedDates(const StockList& stocks, const KQuery& query) {
    const auto [start, last] = getDatetimeStartAndLast(stocks, query);
    if (!(start <= last)) {
        warnNoCalendar(stocks, query);
        return std::nullopt;
    }
    return fmt::format("date>={} AND date<={}", chSeconds(start), chSeconds(last));
}

// Reads valueColumns of the table from into the formulas into: statements of
// a few thousand stocks each, on a connection of connect() each; none
// without dates.
template <typename Connect>
void readStored(StoredValues& stored, const Connect& connect, const StockList& stocks,
                const std::optional<std::string>& dates, const std::string& from,
                const std::string& valueColumns, const std::vector<size_t>& into) {
    if (!dates) return;
    const std::vector<size_t>& distinct = stored.distinctStocks();
    for (size_t first = 0; first < distinct.size(); first += kStocksPerStatement) {
        const size_t end = std::min(distinct.size(), first + kStocksPerStatement);
        const std::vector<size_t> chunk(distinct.begin() + first, distinct.begin() + end);
        stored.read(*connect(),
                    // No ORDER BY: sorting all rows took the server most of
                    // a load's time, and each stock's dates are put in order
                    // when its series is bound (sortByDate).
                    fmt::format("SELECT CAST(market AS String), code, toUInt64(date){} "
                                "FROM {} WHERE (market, code) IN {} AND {}",
                                valueColumns, sqlIdentifier(from),
                                stockList(stocks, distinct, first, end), *dates),
                    from, chunk, into);
    }
}

}  // namespace

std::vector<std::vector<StoredSeries>> ClickHouseFactorDriver::_readStoredValues(
    const IndicatorList& formulas, const StockList& stocks, const KQuery& query, bool* read) {
    if (read) *read = false;
    const std::vector<size_t> receivers = receivingFormulas(formulas);
    // Named, not made: a reader must not put an empty table where a swap
    // has taken the table away for a moment.
    const std::string table = factorTableNameOf(query.kType());
    const std::optional<std::string> dates = storedDates(stocks, query);
    const auto connect = [this] { return _connect(); };

    // A save of another factor of the K type swaps the table by two renames
    // (18.16 runs them one after the other): between them the table is
    // missing, or an empty one made meanwhile by a CREATE ... IF NOT EXISTS
    // stands in its place, while "_old" stands beside it; and a read that
    // was under way finds the table gone. Either way the read starts again,
    // after a pause, until the swap is over; one that still is not logs why.
    Backoff pause(std::chrono::milliseconds(2), std::chrono::milliseconds(200));
    for (int attempt = 1;; ++attempt) {
        const bool lastTry = attempt == kReadAttempts;
        // The key columns tell in the same look-up whether the table stood:
        // a table away then (the moment of a swap: a save's, a removal's)
        // may be back by the time the rebuild's tables are asked for.
        bool tableSeen = false;
        std::unordered_map<std::string, std::string> columns;
        for (std::string& column : _columnNamesOn(*_connect(), table, "1")) {
            if (column == "market") tableSeen = true;
            if (column == "market" || column == "code" || column == "date") continue;
            const std::string key = factorKey(column);
            columns.emplace(key, std::move(column));
        }
        const ReadPlan plan = planRead(formulas, receivers, columns);
        if (!plan.missing.empty()) {
            const SwapState state = _swapState(*_connect(), table);
            const bool swapping = !tableSeen || state.old || (!state.table && state.staging);
            // Looked up once more in any case: the table may have been one
            // made for a moment during a swap that is over by now.
            if ((swapping || attempt == 1) && !lastTry) {
                pause.wait();
                continue;
            }
            warnMissing(formulas, plan.missing, table, swapping, state.table);
        }

        StoredValues stored(stocks, formulas.size());
        try {
            if (!plan.wide.empty()) {
                readStored(stored, connect, stocks, dates, table, plan.columns, plan.wide);
            }
        } catch (const clickhouse::ServerException& e) {
            // Gone under the read (the table, or a column of a removed
            // factor): looked up again.
            if (lastTry || (e.GetCode() != kUnknownTable && e.GetCode() != kUnknownIdentifier)) {
                throw;
            }
            pause.wait();
            continue;
        }
        for (size_t j : plan.priceLists) {
            readStored(stored, connect, stocks, dates,
                       _getFactorValuesTableName(formulas[j].name(), query.kType()), ", value",
                       {j});
        }
        if (read) *read = dates && (!plan.wide.empty() || !plan.priceLists.empty());
        return stored.take();
    }
}

std::vector<IndicatorList> ClickHouseFactorDriver::loadIndicatorValues(
    const IndicatorList& formulas, const StockList& stocks, const KQuery& query, bool align,
    bool fill_null, bool tovalue, const DatetimeList& align_dates) {
    std::vector<IndicatorList> result;
    if (formulas.empty() || stocks.empty()) return result;
    for (size_t i = 0; i < stocks.size(); ++i) {
        QVX_CHECK(!stocks[i].isNull(), "The {} Stock is null! {}", i, stocks[i].str());
    }

    guardedRun(QVX_HERE, storeFailure("loadIndicatorValues failed: "), [&] {
        bool read = false;
        std::vector<std::vector<StoredSeries>> stored =
            _readStoredValues(formulas, stocks, query, &read);

        result.reserve(stocks.size());
        for (size_t i = 0; i < stocks.size(); ++i) {
            IndicatorList row;
            row.reserve(formulas.size());
            for (const Indicator& f : formulas) row.push_back(f.clone());
            result.push_back(std::move(row));
        }
        // Nothing to read (no formula stored, no calendar date): unbound
        // clones. A stored formula without a value in the range (its days
        // not reached by an update yet) is computed on the K data below, as
        // for a stock without stored rows.
        if (!read) return;

        // Each stock's entries: filled with its stored values, aligned when
        // asked, bound to its K data, reduced to result 0 when asked.
        DatetimeList alignDates;
        Indicator emptyStock;
        if (align) {
            alignDates = align_dates.empty()
                             ? StockManager::instance().getTradingCalendar(query, "SH")
                             : align_dates;
            emptyStock = PRICELIST(PriceList(alignDates.size(), kNaN), alignDates, 0);
        }
        global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
            const KData k = stocks[i].getKData(query);
            IndicatorList& row = result[i];
            for (size_t j = 0; j < row.size(); ++j) {
                if (align && k.empty()) {
                    row[j] = emptyStock.clone();
                    continue;
                }
                StoredSeries& s = stored[i][j];
                if (!s.dates.empty()) {
                    sortByDate(s);
                    setIndicatorData(row[j], stocks[i], query, s.dates, s.values);
                    s = StoredSeries();
                }
                Indicator e = align ? ALIGN(alignDates, fill_null)(row[j]) : row[j];
                e = e(k);
                row[j] = tovalue ? e.getResult(0) : e;
            }
        });
    });
    return result;
}

}  // namespace qvx
