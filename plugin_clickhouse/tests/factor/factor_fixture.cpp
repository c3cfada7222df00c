// The factor store tests' fixture (see factor_fixture.h).
#include "factor_fixture.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/KDataSchema.h"
#include "factor/FactorSql.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace factor_test {

using namespace qvx;

// Prepares factor store tests and compares what the store wrote with what the indicators compute.
// Daily bars of a generated market go into the qvx_data database, while the factor tables live in
// a scratch database that the fixture's connection and drivers share. Results meet as ValueMaps
// keyed by market, code and seconds: one side is calculated from a formula, the other read from a
// wide table, and sameValues judges them. SetUp must name the scratch database in the stock
// manager's settings before the drivers are used, and TearDown releases its users before the
// database.
const std::vector<std::string> kHostileTexts = {
    "it's",
    "a\\'b",
    "x' OR '1'='1",
    "'); DROP TABLE factor_meta; --",
    "semi;colon; SELECT 1",
    "/* comment */ -- line comment",
    "line\nbreak\r\ttab",
    std::string("nul\0byte", 8),
    "back`quote\"double",
    "\xe4\xb8\xad\xe6\x96\x87 UTF-8 \x7f\x01",
    "\\",
};

Parameter storeSettings(const std::string& dbName) {
    const test::ServerAddress server = *test::testServer();
    Parameter p;
    p.set<std::string>("host", server.host);
    p.set<std::string>("port", std::to_string(server.port));
    p.set<std::string>("db", dbName);
    return p;
}

// Writes the process id modulo 46656 as three base-36 digits, lowest first, after an F: id 12345
// gives 33, 18 and 9, hence "FXI9". The name stays the same within a process, so a rebuilt market
// replaces its own bars in the shared table, and programs running side by side normally keep
// apart.
std::string uniqueMarket() {
    static const char* const kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned n = static_cast<unsigned>(getpid()) % (36 * 36 * 36);
    std::string market = "F";
    for (int i = 0; i < 3; ++i, n /= 36) market += kDigits[n % 36];
    return market;
}

// Replaces bars, not adds: every row of the markets concerned is deleted for this ktype, also rows
// of stocks missing from the list, and the stocks' full history is written again.
void storeKData(const StockList& stocks, const KQuery::KType& ktype) {
    ClickHouseConnect conn(test::serverParam());
    conn.execMulti(KDATA_SCHEMA_SQL, ClickHouseConnect::Idempotent::Yes);
    const std::string table = std::string("qvx_data.") + kdataTableName(ktype);
    std::set<std::string> markets;
    // A set, so that a market with many stocks is deleted once.
    for (const Stock& s : stocks) markets.insert(s.market());
    for (const std::string& market : markets) {
        conn.exec(fmt::format("ALTER TABLE {} DELETE WHERE market='{}'", table, market),
                  ClickHouseConnect::Idempotent::Yes);
    }
    // ClickHouse carries out ALTER DELETE in the background. Without the wait, old bars could
    // still be read next to the new ones.
    waitForMutations(conn, "qvx_data", {kdataTableName(ktype)});
    auto m = std::make_shared<clickhouse::ColumnString>();
    auto c = std::make_shared<clickhouse::ColumnString>();
    auto d = std::make_shared<clickhouse::ColumnDateTime>();
    std::vector<std::shared_ptr<clickhouse::ColumnUInt32>> prices;
    for (int i = 0; i < 4; ++i) prices.push_back(std::make_shared<clickhouse::ColumnUInt32>());
    auto amount = std::make_shared<clickhouse::ColumnUInt64>();
    auto volume = std::make_shared<clickhouse::ColumnUInt64>();
    for (const Stock& s : stocks) {
        // From index 0 with a null end, which takes the whole history.
        for (const KRecord& r : s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), ktype))) {
            m->Append(s.market());
            c->Append(s.code());
            d->Append(static_cast<std::time_t>(chSeconds(r.datetime)));
            // Prices are stored as whole thousandths. Rounding matters because the product can
            // fall just short: 1.005 * 1000 is slightly below 1005 in a double, and a bare cast
            // would store 1004.
            const double p[4] = {r.openPrice, r.highPrice, r.lowPrice, r.closePrice};
            for (int i = 0; i < 4; ++i)
                prices[i]->Append(static_cast<uint32_t>(std::lround(p[i] * 1000)));
            // Amounts are scaled by 10000 and volumes by 1000, so 12.5 is stored as 125000 and
            // 12500 respectively.
            amount->Append(static_cast<uint64_t>(std::llround(r.transAmount * 10000)));
            volume->Append(static_cast<uint64_t>(std::llround(r.transCount * 1000)));
        }
    }
    clickhouse::Block block;
    block.AppendColumn("market", m);
    block.AppendColumn("code", c);
    block.AppendColumn("date", d);
    // Same order as the array p above; the index alone ties a price to its column.
    const char* const names[4] = {"open", "high", "low", "close"};
    for (int i = 0; i < 4; ++i) block.AppendColumn(names[i], prices[i]);
    block.AppendColumn("amount", amount);
    block.AppendColumn("volume", volume);
    conn.insert(table, block);
}

// Needs SetUp to have run, since it reads the scratch database's name. The market name in the
// given spec is overwritten, and the connection and drivers stay as they are.
void FactorStoreTest::rebuildMarket(MarketSpec spec) {
    spec.market = uniqueMarket();
    market = MarketFixture::build(spec);
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    storeKData(StockManager::instance().getStockList(), KQuery::DAY);
}

void FactorStoreTest::SetUp() {
    QVX_REQUIRE_CLICKHOUSE();
    // The pool is created only if none exists, and TearDown leaves it, so later tests in the
    // process reuse it.
    if (!global_steal_thread_pool) init_global_steal_thread_pool(3);
    MarketSpec spec{4, Datetime(2024, 1, 2), 30};
    spec.market = uniqueMarket();
    market = MarketFixture::build(spec);
    storeKData(StockManager::instance().getStockList(), KQuery::DAY);
    db = std::make_unique<test::ScratchDatabase>("qvx_factor");
    // The driver below gets no settings through its constructor, so the manager's must already
    // name the scratch database.
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    conn = std::make_unique<ClickHouseConnect>(test::serverParam(db->name()));
    driver = std::make_unique<ClickHouseFactorDriver>();
    // The store connects on its first use, which makes the fixed tables.
    driver->hasFactor("FIRST_USE", KQuery::DAY);
    // The process's driver, for FactorManager, over the same database.
    replaceFactorDriver();
}

// GoogleTest also runs this after a skipped SetUp; resetting the members that are still empty then
// does nothing.
void FactorStoreTest::TearDown() {
    g_factorDriver.reset();
    driver.reset();
    conn.reset();
    db.reset();
}

// Columns must arrive as Strings and are joined by a bar, as in "a|b". Rows keep the server's
// order, so a test comparing whole lists needs an ORDER BY in its select.
std::vector<std::string> FactorStoreTest::rows(const std::string& sql) {
    std::vector<std::string> out;
    conn->select(
        sql,
        [&](const clickhouse::Block& block) {
            for (size_t r = 0; r < block.GetRowCount(); ++r) {
                std::string row;
                for (size_t c = 0; c < block.GetColumnCount(); ++c) {
                    if (c) row += "|";
                    row += chColumn<clickhouse::ColumnString>(block, c, "test")->At(r);
                }
                out.push_back(row);
            }
        },
        [&] { out.clear(); });
    return out;
}

uint64_t FactorStoreTest::count(const std::string& sql) { return selectCount(*conn, sql, "test"); }

void FactorStoreTest::exec(const std::string& sql) { conn->exec(sql); }

// Waits for these two tables alone; a mutation on a wide table is not covered.
void FactorStoreTest::waitForMutations() {
    qvx::waitForMutations(*conn, "", {"factor_meta", "factor_set"});
}

// The null end leaves the range open, so bars appended later fall within the same query.
KQuery saveQuery(const Factor& f) {
    return KQueryByDate(f.startDate(), Null<Datetime>(), f.ktype(), f.recoverType());
}

// Keys start with the stock's market and code, so the results of different stocks do not collide
// when merged.
ValueMap computedValues(const Indicator& formula, const StockList& stocks, const KQuery& query) {
    ValueMap out;
    for (const Stock& s : stocks) {
        const ValueMap one = indicatorValues(formula(s.getKData(query)), s);
        out.insert(one.begin(), one.end());
    }
    return out;
}

// NaN and infinity become an empty optional. Two empty optionals compare equal, whereas NaN never
// equals itself, so missing values can be matched.
ValueMap indicatorValues(const Indicator& ind, const Stock& stock) {
    ValueMap out;
    const DatetimeList dates = ind.getDatetimeList();
    EXPECT_EQ(dates.size(), ind.size()) << stock.market_code();
    // Both sizes bound the loop because a failed EXPECT_EQ does not stop it.
    for (size_t j = 0; j < dates.size() && j < ind.size(); ++j) {
        const double v = ind[j];
        out[fmt::format("{} {}", stock.market_code(), chSeconds(dates[j]))] =
            std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    return out;
}

::testing::AssertionResult sameValues(const ValueMap& got, const ValueMap& expected,
                                      double rounding) {
    // The tolerance is relative to the larger magnitude: with rounding 1e-6, 1000 and 1000.0005
    // agree, as 0.0005 is below about 0.001. An empty value matches only another empty one, and
    // rounding 0 demands exact equality.
    auto same = [rounding](const std::optional<double>& a, const std::optional<double>& b) {
        if (!a || !b || rounding == 0.0) return a == b;
        return std::fabs(*a - *b) <= rounding * std::max(std::fabs(*a), std::fabs(*b));
    };
    // With equal sizes, finding each expected key below also proves that got holds no extra ones.
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " values, expected " << expected.size();
    }
    for (const auto& [key, value] : expected) {
        const auto it = got.find(key);
        if (it == got.end()) return ::testing::AssertionFailure() << "no value at " << key;
        if (!same(it->second, value)) {
            return ::testing::AssertionFailure()
                   << "at " << key << ": " << (it->second ? std::to_string(*it->second) : "none")
                   << ", expected " << (value ? std::to_string(*value) : "none");
        }
    }
    return ::testing::AssertionSuccess();
}

ValueMap wideColumnOf(ClickHouseConnect& conn, const std::string& table,
                      const std::string& column) {
    ValueMap out;
    // The select builds its keys in the form indicatorValues uses, so both maps can be compared
    // directly. toNullable makes a plain Float64 column arrive as Nullable too, which the callback
    // relies on.
    conn.select(
        fmt::format("SELECT concat(CAST(market AS String), code, ' ', toString(toUInt64(date))), "
                    "toNullable({}) FROM {}",
                    sqlIdentifier(column), sqlIdentifier(table)),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto keys = chColumn<clickhouse::ColumnString>(block, 0, table);
            auto values = block[1]->As<clickhouse::ColumnNullable>();
            // A failed assertion leaves only this callback; the outer function still returns what
            // it has gathered.
            ASSERT_TRUE(values) << column << " of " << table << " is not Nullable";
            auto nested = values->Nested()->As<clickhouse::ColumnFloat64>();
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                // NULL and NaN both count as no value, in line with indicatorValues.
                const bool none = values->IsNull(i) || std::isnan((*nested)[i]);
                out[std::string(keys->At(i))] =
                    none ? std::nullopt : std::optional<double>((*nested)[i]);
            }
        },
        [&] { out.clear(); });
    return out;
}

ValueMap FactorStoreTest::wideColumn(const std::string& table, const std::string& column) {
    return wideColumnOf(*conn, table, column);
}

std::vector<std::string> FactorStoreTest::columnsOf(const std::string& table) {
    return rows("SELECT name FROM system.columns WHERE database=currentDatabase() AND table='" +
                table + "'");
}

// Extends each stock by the given number of weekday bars, each derived from the one before, then
// stores the full history again because storeKData deletes the old rows first.
void FactorStoreTest::appendBars(size_t days) {
    const StockList all = StockManager::instance().getStockList();
    for (Stock s : all) {
        KRecordList bars = s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY));
        // bars.back() below needs at least one bar to continue from.
        ASSERT_FALSE(bars.empty());
        for (size_t i = 0; i < days; ++i) {
            KRecord next = bars.back();
            // Steps at least one day and passes over Sunday (0) and Saturday (6), so a Friday bar
            // is followed by a Monday one.
            do {
                next.datetime = next.datetime + Days(1);
            } while (next.datetime.dayOfWeek() == 0 || next.datetime.dayOfWeek() == 6);
            // Raises the close by one percent, rounded to two decimals: 10.13 * 101 = 1023.13,
            // which gives 10.23.
            next.closePrice = std::round(next.closePrice * 101) / 100;
            // Keeps the high from falling below the raised close.
            next.highPrice = std::max(next.highPrice, next.closePrice);
            bars.push_back(next);
        }
        s.setKRecordList(KQuery::DAY, bars);
    }
    storeKData(all, KQuery::DAY);
}

// Cuts the column's comment before " from ", so "x from y" becomes "x", and returns the full old
// text for the caller to compare or restore. A column that does not exist throws at at(0).
std::string FactorStoreTest::markWithFormulaAlone(const std::string& table,
                                                  const std::string& column) {
    const std::string mark =
        rows(fmt::format("SELECT comment FROM system.columns WHERE database=currentDatabase() "
                         "AND table='{}' AND name='{}'",
                         table, column))
            .at(0);
    const size_t from = mark.find(" from ");
    EXPECT_NE(from, std::string::npos) << mark;
    exec(fmt::format("ALTER TABLE {} COMMENT COLUMN {} '{}'", table, column, mark.substr(0, from)));
    return mark;
}

// The market must hold at least two stocks, as the block takes the first two. The start date is
// one day after the date in SetUp's spec.
Factor FactorStoreTest::maFactor(const std::string& name, int n, const KQuery::KType& ktype) const {
    const StockList& stocks = market->stocks();
    Block block("TEST", "first two", StockList{stocks[0], stocks[1]});
    return Factor(name, MA(CLOSE(), n), ktype, "MA of close", "details", false,
                  Datetime(2024, 1, 3), block, KQuery::NO_RECOVER);
}

// Only the keys of rows are used: each starts without a value, then computed ones overwrite or add
// theirs. Rows {A: 1, B: 2} with computed {B: 3} give A none and B 3.
ValueMap onRows(const ValueMap& rows, const ValueMap& computed) {
    ValueMap out;
    for (const auto& [key, value] : rows) out[key] = std::nullopt;
    for (const auto& [key, value] : computed) out[key] = value;
    return out;
}

}  // namespace factor_test
