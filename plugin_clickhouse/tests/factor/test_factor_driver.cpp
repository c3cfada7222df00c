// The factor driver against the test server: its fixed tables, made on
// first use, an unreachable server, the settings it connects with, the
// replacement of the process's driver, and the
// value tables it names and creates.
#include "factor_fixture.h"

#include "factor/FactorNames.h"

#include "quanvex/StockManager.h"
#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/exception.h"

#include <boost/lexical_cast.hpp>

using namespace qvx;
using namespace factor_test;

namespace {

// Limited to the current database, so tables elsewhere on the server do not count. rows() joins
// the columns of a row with '|', and an empty partition key shows as two bars in a row.
const char* const kTablesOfDb =
    "SELECT name, engine, partition_key, sorting_key, primary_key FROM system.tables "
    "WHERE database=currentDatabase() ORDER BY name";

// The index granularity of the value tables, from their engine text.
const char* const kGranularity =
    "SELECT name, extract(engine_full, 'index_granularity = ([0-9]+)') FROM system.tables "
    "WHERE database=currentDatabase() AND engine_full LIKE '%index_granularity%' ORDER BY name";

}  // namespace

TEST_F(FactorStoreTest, FixedTablesAreCreatedOnceAndFoundLater) {
    // factor_day, the value table for DAY, is among the fixed tables. The tables for other K types
    // appear only once they are asked for.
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
    // factor_day has a finer index than the others, 2048 rows to a mark where the server's default
    // is 8192.
    EXPECT_EQ(rows(kGranularity),
              (std::vector<std::string>{"factor_day|2048", "factor_meta|8192", "factor_set|8192"}));

    // A second driver finds them at its first use and logs nothing.
    LogCapture log;
    // Making the driver does not touch the server. The hasFactor call below is its first use and
    // meets tables that exist already.
    ClickHouseFactorDriver second;
    EXPECT_FALSE(second.hasFactor("NONE", KQuery::DAY));
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(rows(kTablesOfDb).size(), 3u);
}

TEST_F(FactorStoreTest, AnUnreachableServerIsLoggedOnlyWhenTheStoreIsUsed) {
    // A driver takes its settings from the stock manager, so they are changed there before the
    // drivers below are made.
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>("port", std::to_string(test::unusedPort()));
    // A refused connect is tried again for a second.
    settings.set<std::string>("connect_timeout", "1");
    StockManager::instance().setBaseInfoDriverParameter(settings);
    LogCapture log;
    {
        // A store that is never used tries nothing and logs nothing.
        ClickHouseFactorDriver unused;
    }
    ClickHouseFactorDriver unreachable;
    EXPECT_EQ(log.records().size(), 0u);
    // Each operation tries the fixed tables and its own statement, fails and
    // answers neutrally.
    EXPECT_FALSE(unreachable.hasFactor("MA5", KQuery::DAY));
    EXPECT_TRUE(unreachable.getAllFactors().empty());
    // Two operations with two failures each, the fixed tables and the statement itself, make four.
    // The failed table creation is not remembered as done: the second operation tries it again.
    EXPECT_EQ(log.count(spdlog::level::err, "CreateResourceException"), 4u);
}

// A stand-in for the base-information driver the host loads its data with.
class GivenBaseInfo : public BaseInfoDriver {
public:
    GivenBaseInfo() : BaseInfoDriver("given") {}
    // Accepts any settings without connecting, so init() below only leaves the given parameters
    // with the driver.
    bool _init() override { return true; }
    // This getter and the others return empty results, since the test needs the driver's
    // parameters and none of its data.
    std::vector<StockInfo> getAllStockInfo() override { return {}; }
    StockInfo getStockInfo(std::string, const std::string&) override { return {}; }
    MarketInfo getMarketInfo(const std::string&) override { return {}; }
    std::vector<MarketInfo> getAllMarketInfo() override { return {}; }
    std::vector<StockTypeInfo> getAllStockTypeInfo() override { return {}; }
    StockTypeInfo getStockTypeInfo(uint32_t) override { return {}; }
};

TEST_F(FactorStoreTest, AStoreMadeBeforeItsSettingsReachesTheServerOfTheBaseInfoDriver) {
    // The host made its drivers without giving the stock manager settings
    // (its data loaded through the drivers alone): nothing is tried at 127.0.0.1:9000.
    Parameter onlyDb;
    // With only a database named, host and port have to come from somewhere else: the
    // base-information driver attached below.
    onlyDb.set<std::string>("db", db->name());
    StockManager::instance().setBaseInfoDriverParameter(onlyDb);
    LogCapture log;
    replaceFactorDriver();
    auto base = std::make_shared<GivenBaseInfo>();
    // The base-information driver is attached before it has any parameters; init() comes later.
    // The factor driver must therefore read them at its first operation and not at this call.
    g_factorDriver->setBaseInfoDriver(base);
    Parameter given;
    given.set<std::string>("host", test::testServer()->host);
    given.set<int>("port", test::testServer()->port);  // as a number, as drivers keep it
    // A different database from the stock manager's. If the factor driver took this one too, the
    // row counted below would not be in the test's database.
    given.set<std::string>("db", "qvx_base");
    base->init(given);
    // Nothing logged up to here means that no connection was tried, neither when the driver was
    // made nor when the other was attached.
    EXPECT_EQ(log.records().size(), 0u);
    // The first factor operation connects to the base-information driver's
    // server and the stock manager's database.
    Factor f = maFactor("GIVEN", 3);
    f.needSaveValue(true);
    // The value table is filled before the save, so that there are rows for the new column to hold
    // values in.
    g_factorDriver->fillFactorTableIfEmpty(KQuery::DAY);
    g_factorDriver->saveFactor(f);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_TRUE(g_factorDriver->hasFactor("GIVEN", KQuery::DAY));
    // Read over the test's own connection, which shows that the row landed in this test's database
    // and not only where the new driver looks.
    EXPECT_EQ(count("SELECT count() FROM factor_meta WHERE name='GIVEN'"), 1u);
    EXPECT_FALSE(wideColumn("factor_day", "GIVEN").empty());
}

TEST_F(FactorStoreTest, ReplacementKeepsTheOldDriverWhenTheNewOneCannotBeMade) {
    // Starts without a driver, so the first replacement also covers the case where there is no old
    // one to keep.
    g_factorDriver.reset();
    replaceFactorDriver();
    // The pointer serves only as an identity to compare with. g_factorDriver owns the object, so
    // it must not be used after the successful replacement below.
    ClickHouseFactorDriver* first = g_factorDriver.get();
    ASSERT_NE(first, nullptr);

    Parameter bad = storeSettings(db->name());
    // The port is not a number. The settings are read while the driver is being made, so the
    // exception leaves replaceFactorDriver() before the old driver is let go.
    bad.set<std::string>("port", "90a0");
    StockManager::instance().setBaseInfoDriverParameter(bad);
    EXPECT_THROW(replaceFactorDriver(), boost::bad_lexical_cast);
    EXPECT_EQ(g_factorDriver.get(), first);
    Parameter numeric;
    // A port held as an int in the stock manager's settings is refused as well, although the
    // number itself would be valid.
    numeric.set<int>("port", 9000);
    StockManager::instance().setBaseInfoDriverParameter(numeric);
    EXPECT_THROW(replaceFactorDriver(), std::runtime_error);
    EXPECT_EQ(g_factorDriver.get(), first);

    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    replaceFactorDriver();
    EXPECT_NE(g_factorDriver.get(), nullptr);
    // The new driver is made while the old one still exists, so the two addresses must differ.
    EXPECT_NE(g_factorDriver.get(), first);
    EXPECT_GE(g_factorDriver->maxConnections(), 1u);
    EXPECT_LE(g_factorDriver->maxConnections(), 20u);
    // Leaves the process without a driver, as the test began.
    g_factorDriver.reset();
}

TEST_F(FactorStoreTest, WideTablesArePartitionedByTheLengthOfTheirKType) {
    // Each call returns the name and also creates the table if it is not there yet, which is why
    // the listing below finds three more tables than the fixed ones.
    EXPECT_EQ(driver->_getFactorTableName(KQuery::DAY), "factor_day");
    EXPECT_EQ(driver->_getFactorTableName(KQuery::MIN5), "factor_min5");
    EXPECT_EQ(driver->_getFactorTableName(KQuery::HOUR2), "factor_hour2");
    EXPECT_EQ(driver->_getFactorTableName(KQuery::WEEK), "factor_week");
    // Asked again: the statement leaves the table as it is.
    EXPECT_EQ(driver->_getFactorTableName(KQuery::WEEK), "factor_week");
    // K types shorter than a day, MIN5 and HOUR2, are split by market and year because they hold
    // many more rows. DAY and WEEK are split by market alone. Sorting and primary key are the same
    // for the four.
    EXPECT_EQ(
        rows(kTablesOfDb),
        (std::vector<std::string>{
            "factor_day|MergeTree|market|market, code, date|market, code, date",
            "factor_hour2|MergeTree|(market, toYear(date))|market, code, date|market, code, date",
            "factor_meta|ReplacingMergeTree||name, ktype|name, ktype",
            "factor_min5|MergeTree|(market, toYear(date))|market, code, date|market, code, date",
            "factor_set|MergeTree||name, ktype|name, ktype",
            "factor_week|MergeTree|market|market, code, date|market, code, date"}));
    // The finer index belongs to DAY alone: WEEK shares its partitioning but has 8192 like the
    // rest.
    EXPECT_EQ(rows(kGranularity), (std::vector<std::string>{
                                      "factor_day|2048", "factor_hour2|8192", "factor_meta|8192",
                                      "factor_min5|8192", "factor_set|8192", "factor_week|8192"}));
}

TEST_F(FactorStoreTest, UnknownOrHostileKTypesNameNoTable) {
    // Besides unknown, lower-case and empty K types, one text tries to close a quoted string and
    // one a backquoted name, the two ways a name can stand in a statement.
    const std::vector<std::string> bad = {"FOO", "day", "", "DAY'; DROP TABLE factor_meta; --",
                                          "MIN5` (x Int8) ENGINE=Memory; --"};
    for (const std::string& ktype : bad) {
        // Caught by hand and not with EXPECT_THROW because the message is checked too. FAIL()
        // leaves the test by a return, so the handler below does not catch it.
        try {
            driver->_getFactorTableName(ktype);
            FAIL() << ktype;
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "QVX_CHECK(KQuery::isValidKType(ktype)) Invalid ktype! " + ktype),
                      std::string::npos)
                << e.what();
        }
        // The factor name is a valid one, so the exception can only come from the K type.
        EXPECT_THROW(driver->_getFactorValuesTableName("MyFactor", ktype), qvx::exception);
    }
    // Still the three fixed tables: the K type is checked before anything is created.
    EXPECT_EQ(rows(kTablesOfDb).size(), 3u);
}

TEST_F(FactorStoreTest, PriceListTablesAreNamedInLowerCaseAndShared) {
    // The name is put into lower case along with the K type, so "MyFactor" and "myfactor" lead to
    // the same table, in line with names being found in any case.
    EXPECT_EQ(driver->_getFactorValuesTableName("MyFactor", KQuery::DAY),
              "factor_myfactor_day_values");
    EXPECT_EQ(driver->_getFactorValuesTableName("myfactor", KQuery::DAY),
              "factor_myfactor_day_values");
    EXPECT_EQ(driver->_getFactorValuesTableName("MYFACTOR", KQuery::MIN),
              "factor_myfactor_min_values");
    EXPECT_EQ(driver->_getFactorValuesTableName("MyFactor", KQuery::MONTH),
              "factor_myfactor_month_values");
    // The pattern is unescaped twice. C++ turns four backslashes into two, the server's string
    // literal turns two into one, and LIKE reads the remaining \_ as a plain underscore, not as
    // its wildcard for any character. Unlike factor_day, a price list's DAY table is split by year
    // too, and only MONTH by market alone.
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
    // Six tables are the three fixed ones and three for the price list. The second spelling shares
    // its table and the refused names added none.
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase()"), 6u);
}

TEST_F(FactorStoreTest, SettingsKeysItDoesNotKnowAreNamedAtItsFirstUseWithoutTheirValues) {
    Parameter settings = storeSettings(db->name());
    // The known keys are usr and pwd, so these two longer spellings are unknown. The lease key
    // below is known and must not appear among the keys left out.
    settings.set<std::string>("user", "default");
    settings.set<std::string>("password", "s3cret-not-logged");
    settings.set<std::string>(kLeaseTimeoutKey, "60");
    StockManager::instance().setBaseInfoDriverParameter(settings);
    LogCapture log;
    ClickHouseFactorDriver store;
    EXPECT_FALSE(store.hasFactor("NONE", KQuery::DAY));
    // The second call shows that the warning belongs to the first use: the count below is still 1.
    EXPECT_FALSE(store.hasFactor("NONE", KQuery::DAY));
    // The unknown keys are listed in alphabetical order, not in the order they were set: password
    // comes before user.
    const char* const lead =
        "The factor store's settings (the base-information ones) have keys "
        "it does not know, left out (their defaults apply): password, user; "
        "it knows type, host, port, usr, pwd, db, recv_timeout, "
        "send_timeout, connect_timeout, factor_lease_timeout";
    EXPECT_EQ(log.count(spdlog::level::warn, lead), 1u);
    // Each captured record is searched, whatever its level, and for a part of the value only, so
    // that a shortened form of it would be found as well.
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    }
}
