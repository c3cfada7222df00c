// The fixture of the factor store's tests: a market of a few stocks in the
// stock manager, whose settings point at the test server and a database of
// the test's own, a driver made over them, a connection to that database
// for setting up and checking tables, and the host's pool. The process's
// driver (g_factorDriver, which FactorManager uses) is made over the same
// settings.
//
// The market has a name of this process's own, so that its bars can stand
// in the importer's K-line tables of "qvx_data" (which every test program
// on the server shares) as the store's check of stored values expects them.
#pragma once

#include "factor/ClickHouseFactorDriver.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/Log.h"
#include "quanvex/testing/MarketFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace factor_test {

// Texts that must reach the server as data only: quotes, backslashes, a
// statement separator, comments, line breaks, a NUL byte, a backquote and
// UTF-8.
extern const std::vector<std::string> kHostileTexts;

// The stock manager's settings for the test server and database db.
qvx::Parameter storeSettings(const std::string& db);

// A market key of this process's own: "F" and three letters or digits.
std::string uniqueMarket();

// The bars of ktype of the stocks in the importer's K-line table of that
// type in "qvx_data" (the schema made as the importer makes it), after the
// rows stored there for the stocks' markets are deleted.
void storeKData(const qvx::StockList& stocks, const qvx::KQuery::KType& ktype);

// Values by stock and date: "SH600000 <UTC seconds>" to the value, or to no
// value for a NULL (or, for computed values, a NaN).
using ValueMap = std::map<std::string, std::optional<double>>;

// The query a save computes a factor's values for: from its start date on,
// open-ended, of its K type and recover type.
qvx::KQuery saveQuery(const qvx::Factor& f);

// The formula computed directly on each stock's K data for the query, as a
// save must store it (a value that is not finite is none).
ValueMap computedValues(const qvx::Indicator& formula, const qvx::StockList& stocks,
                        const qvx::KQuery& query);
// The values of an indicator of a stock, by date (NaN is none).
ValueMap indicatorValues(const qvx::Indicator& ind, const qvx::Stock& stock);
// A wide table's column as a save leaves it: every row of the table with no
// value, then the computed values on top.
ValueMap onRows(const ValueMap& rows, const ValueMap& computed);

// The column of a wide value table of conn's database (market and code
// joined into the key); NULL is none.
ValueMap wideColumnOf(qvx::ClickHouseConnect& conn, const std::string& table,
                      const std::string& column);

// Two value maps over the same keys, each value equal to the expected one, or
// within `rounding` of it relative to the larger of the two (0: exactly);
// names the first difference.
::testing::AssertionResult sameValues(const ValueMap& got, const ValueMap& expected,
                                      double rounding = 0.0);

class FactorStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rows of a select in the test's database, every column read as text
    // (wrap numbers in toString), columns joined by "|".
    std::vector<std::string> rows(const std::string& sql);
    uint64_t count(const std::string& sql);
    void exec(const std::string& sql);
    // Until the server has applied the retirements and deletes sent so far.
    void waitForMutations();
    // The column of a wide value table of the test's database (market and
    // code joined into the key); NULL is none.
    ValueMap wideColumn(const std::string& table, const std::string& column);
    // The column names of a table of the test's database, in table order.
    std::vector<std::string> columnsOf(const std::string& table);
    // Gives a value column the mark an earlier store set, of its formula
    // alone (the part of its mark before " from "); returns the mark it had.
    std::string markWithFormulaAlone(const std::string& table, const std::string& column);

    // The fixture's market again, as `spec` gives it (its DAY bars stored in
    // qvx_data): for tests that need more stocks or bars.
    void rebuildMarket(qvx::MarketSpec spec);

    // Adds `days` daily bars after the last one to every stock the host
    // knows, the index among them (weekdays, closes rising 1% a day from
    // the last), and stores every stock's bars in qvx_data again.
    void appendBars(size_t days);

    // A factor of MA(CLOSE(), n) with a block of the first two stocks.
    qvx::Factor maFactor(const std::string& name, int n,
                         const qvx::KQuery::KType& ktype = qvx::KQuery::DAY) const;

    std::optional<qvx::MarketFixture> market;
    std::unique_ptr<qvx::test::ScratchDatabase> db;
    std::unique_ptr<qvx::ClickHouseConnect> conn;
    std::unique_ptr<qvx::ClickHouseFactorDriver> driver;
};

}  // namespace factor_test
