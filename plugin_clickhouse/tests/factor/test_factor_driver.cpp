// The factor driver against the test server: its fixed tables, an
// unreachable server, the replacement of the process's driver, and the
// value tables it names and creates.
#include "factor_fixture.h"

#include "factor/FactorNames.h"

#include "quanvex/StockManager.h"
#include "quanvex/exception.h"

#include <boost/lexical_cast.hpp>

using namespace qvx;
using namespace factor_test;

namespace {

const char* const kTablesOfDb =
    "SELECT name, engine, partition_key, sorting_key, primary_key FROM system.tables "
    "WHERE database=currentDatabase() ORDER BY name";

// The index granularity of the value tables, from their engine text.
const char* const kGranularity =
    "SELECT name, extract(engine_full, 'index_granularity = ([0-9]+)') FROM system.tables "
    "WHERE database=currentDatabase() AND engine_full LIKE '%index_granularity%' ORDER BY name";

}  // namespace

TEST_F(FactorStoreTest, FixedTablesAreCreatedOnceAndFoundLater) {
    EXPECT_EQ(rows(kTablesOfDb),
              (std::vector<std::string>{
                  "factor_day|MergeTree|market|market, code, date|market, code, date",
                  "factor_meta|ReplacingMergeTree||name, ktype|name, ktype",
                  "factor_set|MergeTree||name, ktype|name, ktype"}));
    EXPECT_EQ(rows("SELECT name, type FROM system.columns WHERE database=currentDatabase() "
                   "AND table='factor_set'"),
              (std::vector<std::string>{"name|String", "ktype|LowCardinality(String)",
                                        "factor_name|String", "factor_seq|UInt32",
                                        "update_at|DateTime"}));
    EXPECT_EQ(count("SELECT count() FROM system.columns WHERE database=currentDatabase() AND "
                    "table='factor_meta'"),
              12u);
    EXPECT_EQ(rows(kGranularity),
              (std::vector<std::string>{"factor_day|2048", "factor_meta|8192", "factor_set|8192"}));

    // A second driver finds them and logs nothing.
    LogCapture log;
    ClickHouseFactorDriver second;
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(rows(kTablesOfDb).size(), 3u);
}

TEST_F(FactorStoreTest, UnreachableServerIsLoggedAndTheDriverIsMadeAllTheSame) {
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>("port", std::to_string(test::unusedPort()));
    StockManager::instance().setBaseInfoDriverParameter(settings);
    LogCapture log;
    ClickHouseFactorDriver unreachable;
    EXPECT_EQ(log.count(spdlog::level::err, "CreateResourceException"), 1u);
    // Each later operation opens its own connection, fails and answers neutrally.
    log.clear();
    EXPECT_FALSE(unreachable.hasFactor("MA5", KQuery::DAY));
    EXPECT_TRUE(unreachable.getAllFactors().empty());
    EXPECT_EQ(log.count(spdlog::level::err, "CreateResourceException"), 2u);
}

TEST_F(FactorStoreTest, ReplacementKeepsTheOldDriverWhenTheNewOneCannotBeMade) {
    g_factorDriver.reset();
    replaceFactorDriver();
    ClickHouseFactorDriver* first = g_factorDriver.get();
    ASSERT_NE(first, nullptr);

    Parameter bad = storeSettings(db->name());
    bad.set<std::string>("port", "90a0");
    StockManager::instance().setBaseInfoDriverParameter(bad);
    EXPECT_THROW(replaceFactorDriver(), boost::bad_lexical_cast);
    EXPECT_EQ(g_factorDriver.get(), first);
    Parameter numeric;
    numeric.set<int>("port", 9000);
    StockManager::instance().setBaseInfoDriverParameter(numeric);
    EXPECT_THROW(replaceFactorDriver(), std::runtime_error);
    EXPECT_EQ(g_factorDriver.get(), first);

    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    replaceFactorDriver();
    EXPECT_NE(g_factorDriver.get(), nullptr);
    EXPECT_NE(g_factorDriver.get(), first);
    EXPECT_GE(g_factorDriver->maxConnections(), 1u);
    EXPECT_LE(g_factorDriver->maxConnections(), 20u);
    g_factorDriver.reset();
}

TEST_F(FactorStoreTest, WideTablesArePartitionedByTheLengthOfTheirKType) {
    EXPECT_EQ(driver->_getFactorTableName(KQuery::DAY), "factor_day");
    EXPECT_EQ(driver->_getFactorTableName(KQuery::MIN5), "factor_min5");
    EXPECT_EQ(driver->_getFactorTableName(KQuery::HOUR2), "factor_hour2");
    EXPECT_EQ(driver->_getFactorTableName(KQuery::WEEK), "factor_week");
    // Asked again: the statement leaves the table as it is.
    EXPECT_EQ(driver->_getFactorTableName(KQuery::WEEK), "factor_week");
    EXPECT_EQ(
        rows(kTablesOfDb),
        (std::vector<std::string>{
            "factor_day|MergeTree|market|market, code, date|market, code, date",
            "factor_hour2|MergeTree|(market, toYear(date))|market, code, date|market, code, date",
            "factor_meta|ReplacingMergeTree||name, ktype|name, ktype",
            "factor_min5|MergeTree|(market, toYear(date))|market, code, date|market, code, date",
            "factor_set|MergeTree||name, ktype|name, ktype",
            "factor_week|MergeTree|market|market, code, date|market, code, date"}));
    EXPECT_EQ(rows(kGranularity), (std::vector<std::string>{
                                      "factor_day|2048", "factor_hour2|8192", "factor_meta|8192",
                                      "factor_min5|8192", "factor_set|8192", "factor_week|8192"}));
}

TEST_F(FactorStoreTest, UnknownOrHostileKTypesNameNoTable) {
    const std::vector<std::string> bad = {"FOO", "day", "", "DAY'; DROP TABLE factor_meta; --",
                                          "MIN5` (x Int8) ENGINE=Memory; --"};
    for (const std::string& ktype : bad) {
        try {
            driver->_getFactorTableName(ktype);
            FAIL() << ktype;
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "QVX_CHECK(KQuery::isValidKType(ktype)) Invalid ktype! " + ktype),
                      std::string::npos)
                << e.what();
        }
        EXPECT_THROW(driver->_getFactorValuesTableName("MyFactor", ktype), qvx::exception);
    }
    EXPECT_EQ(rows(kTablesOfDb).size(), 3u);
}

TEST_F(FactorStoreTest, PriceListTablesAreNamedInLowerCaseAndShared) {
    EXPECT_EQ(driver->_getFactorValuesTableName("MyFactor", KQuery::DAY),
              "factor_myfactor_day_values");
    EXPECT_EQ(driver->_getFactorValuesTableName("myfactor", KQuery::DAY),
              "factor_myfactor_day_values");
    EXPECT_EQ(driver->_getFactorValuesTableName("MYFACTOR", KQuery::MIN),
              "factor_myfactor_min_values");
    EXPECT_EQ(driver->_getFactorValuesTableName("MyFactor", KQuery::MONTH),
              "factor_myfactor_month_values");
    EXPECT_EQ(rows("SELECT name, partition_key FROM system.tables WHERE "
                   "database=currentDatabase() AND name LIKE '%\\\\_values' ORDER BY name"),
              (std::vector<std::string>{"factor_myfactor_day_values|(market, toYear(date))",
                                        "factor_myfactor_min_values|(market, toYear(date))",
                                        "factor_myfactor_month_values|market"}));
    EXPECT_EQ(rows("SELECT name, type FROM system.columns WHERE database=currentDatabase() AND "
                   "table='factor_myfactor_day_values'"),
              (std::vector<std::string>{"market|LowCardinality(String)", "code|String",
                                        "date|DateTime", "value|Float64"}));
    for (const std::string bad : {"1abc", "a b", "SELECT", "x'); DROP TABLE factor_meta; --", ""}) {
        EXPECT_THROW(driver->_getFactorValuesTableName(bad, KQuery::DAY), qvx::exception) << bad;
    }
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase()"), 6u);
}
