// Values of price-list factors handed in from outside, against the test
// server: appending after the last stored date, replacing a stock's values
// (the new rows go in before the old ones are deleted), non-finite values,
// refusals, and reading them back as indicators.
#include "factor_fixture.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <limits>

using namespace qvx;
using namespace factor_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const Factor kPriced("PRICED", PRICELIST(), KQuery::DAY, "", "", true);

std::string day(int d) { return std::to_string(chSeconds(Datetime(2024, 1, d))); }

}  // namespace

TEST_F(FactorStoreTest, AppendingAddsOnlyDatesAfterTheLastStoredOne) {
    const Stock s = market->stocks()[0];
    driver->savePriceList(kPriced, s.market(), s.code(),
                          {Datetime(2024, 1, 3), Datetime(2024, 1, 2), Datetime(2024, 1, 5)},
                          {1.5, kNaN, kInf}, false);
    driver->savePriceList(
        kPriced, s.market(), s.code(),
        {Datetime(2024, 1, 4), Datetime(2024, 1, 5), Datetime(2024, 1, 8), Datetime(2024, 1, 8)},
        {4.0, 5.0, 8.0, -8.0}, false);
    const std::string select =
        "SELECT concat(toString(toUInt64(date)), ' ', toString(value)) FROM "
        "factor_priced_day_values WHERE code='" +
        s.code() + "' ORDER BY date, value";
    // Dates need no order, equal dates are all written, and a value that is
    // not finite is NaN.
    EXPECT_EQ(rows(select),
              (std::vector<std::string>{day(2) + " nan", day(3) + " 1.5", day(5) + " nan",
                                        day(8) + " -8", day(8) + " 8"}));
    // Another stock starts from nothing.
    const Stock t = market->stocks()[1];
    driver->savePriceList(kPriced, t.market(), t.code(),
                          {Datetime(1970, 1, 2), Datetime(2024, 1, 2)}, {1.0, 2.0}, false);
    EXPECT_EQ(count("SELECT count() FROM factor_priced_day_values WHERE code='" + t.code() + "'"),
              1u);
}

TEST_F(FactorStoreTest, ReplacingMakesTheNewRowsTheStocksValuesInsertingFirst) {
    const Stock s = market->stocks()[0];
    const Stock other = market->stocks()[1];
    driver->savePriceList(kPriced, other.market(), other.code(), {Datetime(2024, 1, 2)}, {9.0},
                          false);
    driver->savePriceList(kPriced, s.market(), s.code(),
                          {Datetime(2024, 1, 2), Datetime(2024, 1, 3), Datetime(2024, 1, 4),
                           Datetime(2024, 1, 4), Datetime(2024, 1, 5), Datetime(2024, 1, 8)},
                          {1.0, kNaN, 4.0, 4.0, -0.0, 8.0}, false);
    // Kept: 01-02 (1), both copies of 01-04 (4), 01-08 as NaN now; gone:
    // 01-03, 01-05 (-0 becomes +0); new: 01-09 twice and 01-10. A date on or
    // before 1970-01-02 is never written.
    driver->savePriceList(kPriced, s.market(), s.code(),
                          {Datetime(1970, 1, 2), Datetime(2024, 1, 2), Datetime(2024, 1, 4),
                           Datetime(2024, 1, 4), Datetime(2024, 1, 5), Datetime(2024, 1, 8),
                           Datetime(2024, 1, 9), Datetime(2024, 1, 9), Datetime(2024, 1, 10)},
                          {7.0, 1.0, 4.0, 4.0, 0.0, kInf, 9.0, 9.0, 10.0}, true);
    const std::string select =
        "SELECT concat(toString(toUInt64(date)), ' ', toString(value)) FROM "
        "factor_priced_day_values WHERE code='" +
        s.code() + "' ORDER BY date, value";
    EXPECT_EQ(rows(select), (std::vector<std::string>{day(2) + " 1", day(4) + " 4", day(4) + " 4",
                                                      day(5) + " 0", day(8) + " nan", day(9) + " 9",
                                                      day(9) + " 9", day(10) + " 10"}));
    // The zero is +0, whose bytes are all zero.
    EXPECT_EQ(count("SELECT count() FROM factor_priced_day_values WHERE code='" + s.code() +
                    "' AND toUInt64(date) = " + day(5) + " AND reinterpretAsString(value) = ''"),
              1u);
    EXPECT_EQ(
        count("SELECT count() FROM factor_priced_day_values WHERE code='" + other.code() + "'"),
        1u);

    // The new rows went in before the delete: no part holds rows written
    // after the delete mutation (a part's block numbers and a mutation's
    // share one sequence).
    const uint64_t mutation = count(
        "SELECT toUInt64(max(arrayJoin(block_numbers.number))) FROM system.mutations WHERE "
        "database=currentDatabase() AND table='factor_priced_day_values'");
    ASSERT_GT(mutation, 0u);
    EXPECT_EQ(count("SELECT count() FROM system.parts WHERE database=currentDatabase() AND "
                    "table='factor_priced_day_values' AND active AND max_block_number > " +
                    std::to_string(mutation)),
              0u);

    // Fewer copies of a row than stored: its copies go and the wanted ones
    // come back after the delete.
    driver->savePriceList(kPriced, s.market(), s.code(),
                          {Datetime(2024, 1, 9), Datetime(2024, 1, 4)}, {9.0, 4.0}, true);
    EXPECT_EQ(rows(select), (std::vector<std::string>{day(4) + " 4", day(9) + " 9"}));

    // Replaced by nothing storable: the stock's rows are gone.
    driver->savePriceList(kPriced, s.market(), s.code(), {Datetime(1970, 1, 1)}, {1.0}, true);
    EXPECT_EQ(count("SELECT count() FROM factor_priced_day_values WHERE code='" + s.code() + "'"),
              0u);
}

TEST_F(FactorStoreTest, PriceListRefusalsAreLoggedAndWriteNothing) {
    const Stock s = market->stocks()[0];
    LogCapture log;
    driver->savePriceList(kPriced, s.market(), s.code(), {Datetime(2024, 1, 2)}, {1.0, 2.0}, false);
    EXPECT_EQ(log.count(spdlog::level::err,
                        "Failed to save price list for factor 'PRICED': "
                        "QVX_ASSERT(dates.size() == values.size())"),
              1u);
    driver->savePriceList(kPriced, "ABCDE", s.code(), {Datetime(2024, 1, 2)}, {1.0}, false);
    driver->savePriceList(kPriced, s.market(), "60'0", {Datetime(2024, 1, 2)}, {1.0}, true);
    EXPECT_EQ(log.count(spdlog::level::err, "market 'ABCDE' is not a valid identifier!"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "code '60'0' is not a valid identifier!"), 1u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND name "
                    "LIKE '%_values'"),
              0u);
}

TEST_F(FactorStoreTest, PriceListValuesComeBackAsIndicators) {
    const StockList& stocks = market->stocks();
    const KQuery query = KQueryByIndex(0);
    const DatetimeList dates = stocks[0].getDatetimeList(query);
    driver->savePriceList(kPriced, stocks[0].market(), stocks[0].code(), {dates[1], dates[3]},
                          {1.5, 3.5}, false);
    // Its name in lower case finds the same table and values.
    const Factor lower("priced", PRICELIST(), KQuery::DAY, "", "", true);
    for (const Factor& f : {kPriced, lower}) {
        const std::vector<IndicatorList> got = driver->loadIndicatorValues(
            {f.formula()}, {stocks[0], stocks[1]}, query, false, false, false, {});
        ASSERT_EQ(got.size(), 2u);
        const Indicator& first = got[0][0];
        ASSERT_EQ(first.size(), dates.size()) << f.name();
        EXPECT_EQ(first.getDatetimeList(), dates);
        for (size_t j = 0; j < dates.size(); ++j) {
            if (j == 1 || j == 3) {
                EXPECT_EQ(first[j], j == 1 ? 1.5 : 3.5) << j;
            } else {
                EXPECT_TRUE(std::isnan(first[j])) << j;
            }
        }
        EXPECT_EQ(first.name(), f.formula().name());
        // The other stock has nothing stored: all NaN over its bars.
        EXPECT_EQ(got[1][0].size(), stocks[1].getDatetimeList(query).size());
        EXPECT_EQ(got[1][0].discard(), got[1][0].size());
    }
}
