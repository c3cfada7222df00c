// The plug-in object's factor operations: they answer through the factor
// store once the host has asked for a base-information driver, and say that
// the store is not available before.
#include "kdata_fixture.h"

#include "factor/FactorArchive.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <boost/lexical_cast.hpp>
#include <clickhouse/columns.h>

#include <filesystem>
#include <functional>

using kdata_test::ledgerlink;
using namespace qvx;

namespace {

const char* const kNoStore = "factor store is not available";

// A plug-in object of a private copy of the library, loaded for this test
// alone: no base-information driver was ever asked of it.
DataDriverPluginInterface* freshPlugin() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / test::uniqueName("qvx_fresh_ledgerlink");
    std::filesystem::create_directories(dir);
    const std::filesystem::path copy = dir / "libledgerlink.so";
    std::filesystem::copy_file(PluginManager().dir() + "/libledgerlink.so", copy);
    void* handle = nullptr;
    auto* plugin =
        dynamic_cast<DataDriverPluginInterface*>(PluginManager::createFrom(copy.string(), &handle));
    std::filesystem::remove_all(dir);  // the loaded copy stays mapped
    return plugin;
}

// The stock manager's settings for the test server and database db, the
// port as text as the host keeps it.
Parameter storeSettings(const std::string& db) {
    Parameter settings;
    settings.set<std::string>("host", test::testServer()->host);
    settings.set<std::string>("port", std::to_string(test::testServer()->port));
    settings.set<std::string>("db", db);
    return settings;
}

std::vector<std::string> names(const std::vector<Factor>& factors) {
    std::vector<std::string> out;
    for (const Factor& f : factors) out.push_back(f.name() + "/" + f.ktype());
    return out;
}

}  // namespace

TEST(LedgerlinkFactorOperations, SayTheStoreIsNotAvailableBeforeABaseInfoDriver) {
    DataDriverPluginInterface* plugin = freshPlugin();
    ASSERT_NE(plugin, nullptr);
    {
        // The name test needs no store.
        LogCapture log;
        EXPECT_TRUE(plugin->isValidName("MA5"));
        EXPECT_FALSE(plugin->isValidName("SELECT"));
        EXPECT_TRUE(log.records().empty());
    }
    const std::vector<std::function<void()>> calls = {
        [&] { EXPECT_TRUE(plugin->getAllFactors().empty()); },
        [&] { EXPECT_TRUE(plugin->getAllFactorSets().empty()); },
        [&] { plugin->updateAllFactorsValues(KQuery::DAY); },
        [&] { EXPECT_FALSE(plugin->hasFactor("MA5", KQuery::DAY)); },
        [&] { EXPECT_TRUE(plugin->getFactor("MA5", KQuery::DAY).name().empty()); },
        [&] { plugin->saveFactor(Factor(), true); },
        [&] { plugin->removeFactor("MA5", KQuery::DAY); },
        [&] { plugin->saveSpecialFactorValues(Factor(), Stock(), {}, {}, false); },
        [&] { EXPECT_TRUE(plugin->getFactorSet("S", KQuery::DAY).empty()); },
        [&] { plugin->saveFactorSet(FactorSet("S")); },
        [&] { plugin->removeFactorSet("S", KQuery::DAY); },
        [&] {
            EXPECT_TRUE(
                plugin->getValues(FactorSet("S"), {}, KQuery(), false, false, false, {}).empty());
        },
        [&] {
            EXPECT_TRUE(plugin->getValues(Factor(), {}, KQuery(), false, false, false, {}).empty());
        },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        LogCapture log;
        calls[i]();
        EXPECT_EQ(log.count(spdlog::level::err, kNoStore), 1u) << "factor operation " << i;
    }
    delete plugin;
}

TEST(LedgerlinkFactorOperations, AnswerThroughTheStoreOnceItExists) {
    QVX_REQUIRE_CLICKHOUSE();
    const MarketFixture market = MarketFixture::build({3, Datetime(2024, 1, 2), 20});
    test::ScratchDatabase db("qvx_plugin_factor");
    Parameter settings = storeSettings(db.name());
    StockManager::instance().setBaseInfoDriverParameter(settings);
    DataDriverPluginInterface* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    LogCapture log;
    ASSERT_NE(plugin->getBaseInfoDriver(), nullptr);

    // The store made its tables at its first use; a factor "mine" and a set
    // "s" of it are put in as the store keeps them.
    EXPECT_FALSE(plugin->hasFactor("NONE", KQuery::DAY));
    ClickHouseConnect conn(test::serverParam(db.name()));
    EXPECT_EQ(selectCount(conn,
                          "SELECT count() FROM system.tables WHERE "
                          "database=currentDatabase() AND name LIKE 'factor_%'",
                          "t"),
              3u);
    const Indicator formula = MA(CLOSE(), 3);
    conn.exec(
        "INSERT INTO factor_meta (name, ktype, brief, update_at, is_active, formula, block) "
        "SELECT 'mine', 'DAY', 'mine brief', now(), 1, " +
        chQuote(formulaArchiveText(formula)) + ", " +
        chQuote(blockArchiveText(Block("TEST", "b", market.stocks()))) + "");
    conn.exec(
        "INSERT INTO factor_set (name, ktype, factor_name, factor_seq) SELECT 's', 'DAY', "
        "'MINE', 0");
    conn.exec("ALTER TABLE factor_day ADD COLUMN `mine` Nullable(Float64)");

    EXPECT_TRUE(plugin->isValidName("mine"));
    EXPECT_TRUE(plugin->hasFactor("MINE", KQuery::DAY));
    const Factor got = plugin->getFactor("Mine", KQuery::DAY);
    EXPECT_EQ(got.name(), "mine");
    EXPECT_EQ(got.brief(), "mine brief");
    EXPECT_EQ(got.block().size(), 3u);
    EXPECT_EQ(got.formula().formula(), Factor("mine", formula).formula().formula());
    EXPECT_EQ(names(plugin->getAllFactors()), std::vector<std::string>{"mine/DAY"});
    const FactorSet set = plugin->getFactorSet("S", KQuery::DAY);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.getAllFactors()[0].name(), "mine");
    ASSERT_EQ(plugin->getAllFactorSets().size(), 1u);
    plugin->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::info, "Update 0 factors values ..."), 1u);

    plugin->removeFactorSet("s", KQuery::DAY);
    EXPECT_TRUE(plugin->getAllFactorSets().empty());
    plugin->removeFactor("mine", KQuery::DAY);
    waitForMutations(conn, "", {"factor_meta"});
    EXPECT_FALSE(plugin->hasFactor("mine", KQuery::DAY));
    EXPECT_EQ(selectCount(conn,
                          "SELECT count() FROM system.columns WHERE "
                          "database=currentDatabase() AND table='factor_day' AND "
                          "name='mine'",
                          "t"),
              0u);

    // A driver that cannot be made leaves the store in use.
    settings.set<std::string>("port", "90a0");
    StockManager::instance().setBaseInfoDriverParameter(settings);
    EXPECT_THROW(plugin->getBaseInfoDriver(), boost::bad_lexical_cast);
    EXPECT_TRUE(plugin->getAllFactors().empty());
    // The update's check against the importer's K-line table fails when
    // this server has none yet; nothing else failed.
    EXPECT_EQ(log.count(spdlog::level::err) -
                  log.count(spdlog::level::err, "_checkAndRemoveInvalidData failed"),
              0u);
    EXPECT_EQ(log.count(spdlog::level::err, kNoStore), 0u);
}

TEST(LedgerlinkFactorOperations, SaveAndReadValuesThroughTheStore) {
    QVX_REQUIRE_CLICKHOUSE();
    if (!global_steal_thread_pool) init_global_steal_thread_pool(2);
    const MarketFixture market = MarketFixture::build({3, Datetime(2024, 1, 2), 20});
    test::ScratchDatabase db("qvx_plugin_values");
    Parameter settings = storeSettings(db.name());
    StockManager::instance().setBaseInfoDriverParameter(settings);
    DataDriverPluginInterface* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    ASSERT_NE(plugin->getBaseInfoDriver(), nullptr);
    ClickHouseConnect conn(test::serverParam(db.name()));
    const StockList& stocks = market.stocks();
    const KQuery query = KQueryByIndex(0);

    // A factor that keeps values: stored by the save, read back by getValues.
    const Factor kept("KEPTVALUES", MA(CLOSE(), 3), KQuery::DAY, "", "", true, Datetime::min(),
                      Block("", "", stocks));
    plugin->saveFactor(kept, false);
    EXPECT_EQ(selectCount(conn, "SELECT count() FROM factor_day WHERE KEPTVALUES IS NOT NULL", "t"),
              stocks.size() * (20 - 2));
    const std::vector<Indicator> values =
        plugin->getValues(kept, stocks, query, false, false, false, {});
    ASSERT_EQ(values.size(), stocks.size());
    const Indicator direct = kept.formula()(stocks[1].getKData(query));
    ASSERT_EQ(values[1].size(), direct.size());
    EXPECT_EQ(values[1][10], direct[10]);

    // Price-list values from outside, read back.
    const Factor priced("PRICED", PRICELIST(), KQuery::DAY, "", "", true);
    const DatetimeList days = stocks[0].getDatetimeList(query);
    plugin->saveSpecialFactorValues(priced, stocks[0], {days[3]}, {3.25}, true);
    EXPECT_EQ(plugin->getValues(priced, {stocks[0]}, query, false, false, false, {})[0][3], 3.25);

    // A set of both, saved and read back in set order.
    FactorSet set("BOTH", KQuery::DAY);
    set.add(kept);
    set.add(priced);
    plugin->saveFactorSet(set);
    EXPECT_EQ(plugin->getFactorSet("BOTH", KQuery::DAY).size(), 2u);
    const std::vector<std::vector<Indicator>> table =
        plugin->getValues(set, stocks, query, false, false, false, {});
    ASSERT_EQ(table.size(), stocks.size());
    ASSERT_EQ(table[0].size(), 2u);
    EXPECT_EQ(table[1][0][10], direct[10]);
    EXPECT_EQ(table[0][1][3], 3.25);

    // The factor manager's own checks reach the host.
    const Factor nowhere("NOWHERE", CONTEXT(MA(CLOSE(), 2)), KQuery::DAY, "", "", true);
    EXPECT_THROW(plugin->saveFactor(nowhere, false), qvx::exception);
}

// The README's set-up on a server of stock settings (the test server runs
// the Debian package's profile) is all the factor store needs: its tables
// have LowCardinality columns, which 18.16 makes only with a setting that
// such a server has off and that the store's connections turn on.
TEST(LedgerlinkFactorOperations, SaveLoadAndRemoveOnAServerOfStockSettings) {
    QVX_REQUIRE_CLICKHOUSE();
    if (!global_steal_thread_pool) init_global_steal_thread_pool(2);
    {
        clickhouse::Client bare(test::clientOptions());
        std::string listed = "(none)";
        bare.Select(
            "SELECT value FROM system.settings WHERE name = "
            "'allow_experimental_low_cardinality_type'",
            [&listed](const clickhouse::Block& b) {
                if (b.GetRowCount() > 0) listed = b[0]->As<clickhouse::ColumnString>()->At(0);
            });
        EXPECT_NE(listed, "1") << "the test server's profile is not the stock one";
    }
    const MarketFixture market = MarketFixture::build({3, Datetime(2024, 1, 2), 20});
    test::ScratchDatabase db("qvx_plugin_stock");
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db.name()));
    DataDriverPluginInterface* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    LogCapture log;
    ASSERT_NE(plugin->getBaseInfoDriver(), nullptr);
    const StockList& stocks = market.stocks();
    const KQuery query = KQueryByIndex(0);

    const Factor kept("STOCKSRV", MA(CLOSE(), 4), KQuery::DAY, "on a stock server", "", true,
                      Datetime::min(), Block("", "", stocks));
    plugin->saveFactor(kept, false);
    EXPECT_TRUE(plugin->hasFactor("STOCKSRV", KQuery::DAY));
    const Factor got = plugin->getFactor("stocksrv", KQuery::DAY);
    EXPECT_EQ(got.brief(), "on a stock server");
    const std::vector<Indicator> values =
        plugin->getValues(got, stocks, query, false, false, false, {});
    ASSERT_EQ(values.size(), stocks.size());
    for (size_t s = 0; s < stocks.size(); ++s) {
        const Indicator direct = kept.formula()(stocks[s].getKData(query));
        ASSERT_EQ(values[s].size(), direct.size());
        for (size_t i = 3; i < direct.size(); ++i) EXPECT_EQ(values[s][i], direct[i]) << s << i;
    }
    // A price-list factor's values have a table of their own.
    const Factor priced("STOCKPRICED", PRICELIST(), KQuery::DAY, "", "", true);
    const DatetimeList days = stocks[0].getDatetimeList(query);
    plugin->saveSpecialFactorValues(priced, stocks[0], {days[2]}, {2.5}, true);
    EXPECT_EQ(plugin->getValues(priced, {stocks[0]}, query, false, false, false, {})[0][2], 2.5);

    plugin->removeFactor("STOCKSRV", KQuery::DAY);
    ClickHouseConnect conn(test::serverParam(db.name()));
    waitForMutations(conn, "", {"factor_meta"});
    EXPECT_FALSE(plugin->hasFactor("STOCKSRV", KQuery::DAY));
    EXPECT_EQ(log.count(spdlog::level::err), 0u);

    // A factor that is not there is a default one, whose values cannot be
    // computed: the caller gets the exception, the process goes on.
    const Factor none = plugin->getFactor("STOCKSRV", KQuery::DAY);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Can't find factor"));
    EXPECT_THROW(plugin->getValues(none, stocks, query, true, true, false, {}), qvx::exception);
}
