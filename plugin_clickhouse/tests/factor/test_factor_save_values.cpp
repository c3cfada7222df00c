// Saving a factor that keeps values, against the test server: every stock of
// its block gets the formula's value at every bar from the start date on,
// the rebuilt wide table keeps every other column and every row (also of
// markets the host does not list), batches follow the pool's width, a
// changed formula is computed anew, a standalone factor keeps its own
// stock's series, and a lost answer during the rebuild leaves one table.
#include "factor_fixture.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <cmath>

using namespace qvx;
using namespace factor_test;

namespace {

// The pool's worker count for one test.
class PoolOf {
public:
    explicit PoolOf(size_t workers) {
        if (workers == 0) {
            release_global_steal_thread_pool();
        } else {
            init_global_steal_thread_pool(workers);
        }
    }
    ~PoolOf() { init_global_steal_thread_pool(3); }
};

}  // namespace

TEST_F(FactorStoreTest, SaveStoresEveryBarOfItsStocksAndKeepsEveryOtherRowAndColumn) {
    const StockList& stocks = market->stocks();
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    // Another factor's column, with values, and rows of a market the host
    // does not list.
    exec("ALTER TABLE factor_day ADD COLUMN `OTHER` Nullable(Float64)");
    exec(
        "INSERT INTO factor_day (market, code, date) SELECT 'ZZ', '000001', "
        "toDateTime(1704240000 + number * 86400) FROM numbers(3)");
    exec("ALTER TABLE factor_day UPDATE OTHER = toFloat64(toUInt64(date) % 97) + 0.5 WHERE 1");
    qvx::waitForMutations(*conn, "", {"factor_day"});
    const ValueMap other = wideColumn("factor_day", "OTHER");
    // Every stock the host knows, the market's index among them.
    ASSERT_EQ(other.size(), StockManager::instance().getStockList().size() * 30 + 3);

    Factor ma5 = maFactor("MA5", 5);  // the first two stocks, from 2024-01-03
    ma5.needSaveValue(true);
    LogCapture log;
    driver->saveFactor(ma5);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(columnsOf("factor_day"),
              (std::vector<std::string>{"market", "code", "date", "OTHER", "MA5"}));
    EXPECT_TRUE(sameValues(
        wideColumn("factor_day", "MA5"),
        onRows(other, computedValues(ma5.formula(), {stocks[0], stocks[1]}, saveQuery(ma5)))));
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "OTHER"), other));
    // The first values of a five-day average are no number: stored as NULL.
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE isNaN(MA5)"), 0u);
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE market != 'ZZ' AND isNull(MA5) AND "
                    "code = '" +
                    stocks[0].code() + "' AND toUInt64(date) > " +
                    std::to_string(chSeconds(Datetime(2024, 1, 3)))),
              3u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "name LIKE 'factor_day_%'"),
              0u);

    // A second factor adds its column; the first keeps its values.
    const ValueMap ma5Values = wideColumn("factor_day", "MA5");
    Factor ma10("MA10", MA(CLOSE(), 10), KQuery::DAY, "", "", true, Datetime(2024, 1, 2));
    driver->saveFactor(ma10);
    EXPECT_EQ(columnsOf("factor_day"),
              (std::vector<std::string>{"market", "code", "date", "OTHER", "MA5", "MA10"}));
    EXPECT_TRUE(sameValues(
        wideColumn("factor_day", "MA10"),
        onRows(other, computedValues(ma10.formula(), StockManager::instance().getStockList(),
                                     saveQuery(ma10)))));
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "MA5"), ma5Values));
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "OTHER"), other));
}

TEST_F(FactorStoreTest, BatchesAreAsWideAsThePool) {
    rebuildMarket({10, Datetime(2024, 1, 2), 12});
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor all("WIDE", MA(CLOSE(), 2), KQuery::DAY, "", "", true, Datetime::min(),
               Block("", "", market->stocks()));
    const ValueMap expected = computedValues(all.formula(), market->stocks(), saveQuery(all));
    {
        PoolOf pool(4);
        LogCapture log;
        driver->saveFactor(all);
        for (const char* text :
             {"Processing batch 1/3 (stocks 1-4|10), factor 'WIDE' (DAY)",
              "Processing batch 2/3 (stocks 5-8|10)", "Processing batch 3/3 (stocks 9-10|10)"}) {
            EXPECT_EQ(log.count(spdlog::level::info, text), 1u) << text;
        }
        EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 3u);
        EXPECT_EQ(log.count(spdlog::level::info, "Waiting for completion..."), 1u);
    }
    const ValueMap wide = wideColumn("factor_day", "WIDE");
    EXPECT_TRUE(sameValues(wide, onRows(wide, expected)));

    // Without a pool every stock is a batch of its own, computed here.
    PoolOf none(0);
    Factor again("AGAIN", MA(CLOSE(), 2), KQuery::DAY, "", "", true, Datetime::min(),
                 Block("", "", market->stocks()));
    LogCapture log;
    driver->saveFactor(again);
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch 10/10 (stocks 10-10|10)"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "AGAIN"), onRows(wide, expected)));
}

TEST_F(FactorStoreTest, AFactorWithoutStocksOrWithoutResultsStoresNoValues) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    // A block whose stocks the host no longer knows: nothing to compute.
    Factor gone = maFactor("GONE", 3);
    gone.needSaveValue(true);
    gone.block(Block());
    StockManager::instance().reset();
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    LogCapture log;
    driver->saveFactor(gone);
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 0u);
    EXPECT_TRUE(driver->hasFactor("GONE", KQuery::DAY));
    EXPECT_EQ(columnsOf("factor_day"), (std::vector<std::string>{"market", "code", "date"}));

    // A start date after every bar: each batch has nothing to store, the
    // column comes all NULL.
    market = MarketFixture::build({2, Datetime(2024, 1, 2), 5, false, 1, {}, {}, uniqueMarket()});
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    Factor late("LATE", MA(CLOSE(), 2), KQuery::DAY, "", "", true, Datetime(2030, 1, 1));
    driver->saveFactor(late);
    EXPECT_GE(log.count(spdlog::level::warn, "contains no valid data, skipping"), 1u);
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE LATE IS NOT NULL"), 0u);
}

TEST_F(FactorStoreTest, AChangedFormulaIsComputedAnewAnUnchangedOneIsNot) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor f = maFactor("CHG", 3);
    f.needSaveValue(true);
    driver->saveFactor(f);
    LogCapture log;
    driver->saveFactor(f);  // the same formula: the stored values stand
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 0u);
    // Read back and saved again (as a block refresh stores it): the same.
    driver->saveFactor(driver->getFactor("CHG", KQuery::DAY));
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 0u);

    Factor changed = f;
    changed.formula(MA(CLOSE(), 7));
    driver->saveFactor(changed);
    EXPECT_GE(log.count(spdlog::level::info, "Processing batch"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const ValueMap all = wideColumn("factor_day", "CHG");
    EXPECT_TRUE(sameValues(
        all,
        onRows(all, computedValues(changed.formula(), {market->stocks()[0], market->stocks()[1]},
                                   saveQuery(changed)))));
}

TEST_F(FactorStoreTest, AMarkedColumnWithoutValuesIsComputedAnew) {
    // A column that carries its formula's mark but holds no value (an
    // earlier store marked columns before their values were in): a save of
    // that formula computes them, it does not trust the mark.
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor f = maFactor("EMPTIED", 3);
    f.needSaveValue(true);
    driver->saveFactor(f);
    const ValueMap expected = wideColumn("factor_day", "EMPTIED");
    ASSERT_FALSE(rows("SELECT comment FROM system.columns WHERE database=currentDatabase() AND "
                      "table='factor_day' AND name='EMPTIED'")
                     .at(0)
                     .empty());
    exec("ALTER TABLE factor_day UPDATE EMPTIED = NULL WHERE 1");
    qvx::waitForMutations(*conn, "", {"factor_day"});
    ASSERT_EQ(count("SELECT count() FROM factor_day WHERE isNotNull(EMPTIED)"), 0u);

    LogCapture log;
    driver->saveFactor(f);
    EXPECT_GE(log.count(spdlog::level::info, "Processing batch"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "EMPTIED"), expected));
    EXPECT_GT(count("SELECT count() FROM factor_day WHERE isNotNull(EMPTIED)"), 0u);
}

TEST_F(FactorStoreTest, AColumnMarkedWithItsFormulaAloneIsComputedAnewBySaveOnly) {
    // An earlier store marked a column with its formula alone, whatever
    // start date computed it: a save of the factor cannot trust it, the
    // mending of the table (a save of another factor) leaves it.
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor f = maFactor("OLDMARK", 3);
    f.needSaveValue(true);
    driver->saveFactor(f);
    const ValueMap expected = wideColumn("factor_day", "OLDMARK");
    const std::string comment = markWithFormulaAlone("factor_day", "OLDMARK");
    exec("ALTER TABLE factor_day UPDATE OLDMARK = 1000 WHERE isNotNull(OLDMARK)");
    qvx::waitForMutations(*conn, "", {"factor_day"});

    LogCapture log;
    Factor other = maFactor("OTHERMARK", 2);
    other.needSaveValue(true);
    driver->saveFactor(other);
    EXPECT_EQ(log.count(spdlog::level::info, "factor 'OLDMARK'"), 0u);
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE OLDMARK = 1000"),
              count("SELECT count() FROM factor_day WHERE isNotNull(OLDMARK)"));

    driver->saveFactor(f);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "OLDMARK"), expected));
    EXPECT_EQ(rows("SELECT comment FROM system.columns WHERE database=currentDatabase() AND "
                   "table='factor_day' AND name='OLDMARK'"),
              std::vector<std::string>{comment});
}

TEST_F(FactorStoreTest, AStandaloneFactorKeepsOnlyItsOwnStocksSeries) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    const StockList& stocks = market->stocks();
    Indicator own = MA(CLOSE(), 3);
    own.setContext(stocks[2].getKData(KQuery(0, 0, KQuery::DAY, 0, 0)));
    Factor standalone = maFactor("SOLO", 3);  // its block: the first two stocks
    standalone.formula(CONTEXT(own));
    standalone.needSaveValue(true);
    driver->saveFactor(standalone);

    const ValueMap all = wideColumn("factor_day", "SOLO");
    EXPECT_TRUE(sameValues(
        all, onRows(all, computedValues(MA(CLOSE(), 3), {stocks[2]}, saveQuery(standalone)))));
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE SOLO IS NOT NULL AND code != '" +
                    stocks[2].code() + "'"),
              0u);
}

TEST_F(FactorStoreTest, AFactorThatKeepsValuesCannotTakeAKeyColumnsName) {
    LogCapture log;
    for (const std::string name : {"date", "Market", "code"}) {
        Factor f(name, MA(CLOSE(), 3), KQuery::DAY, "", "", true);
        driver->saveFactor(f);
        EXPECT_EQ(
            log.count(spdlog::level::err, "A factor that keeps values cannot be named " + name),
            1u);
    }
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 0u);
    // Without values, or as a price list, the name is no column.
    driver->saveFactor(Factor("date", MA(CLOSE(), 3)));
    driver->saveFactor(Factor("code", PRICELIST({1.0}), KQuery::DAY, "", "", true));
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 2u);
}

TEST_F(FactorStoreTest, ALostAnswerDuringTheRebuildLeavesOneTable) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    test::TcpProxy proxy(*test::testServer());
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>("port", std::to_string(proxy.port()));
    StockManager::instance().setBaseInfoDriverParameter(settings);
    ClickHouseFactorDriver relayed;

    // The swap's answer is lost: asked again, the tables say it happened.
    Factor f = maFactor("SWAPPED", 3);
    f.needSaveValue(true);
    proxy.dropReplyTo("RENAME TABLE", test::TcpProxy::Reply::Whole);
    LogCapture log;
    relayed.saveFactor(f);
    EXPECT_TRUE(proxy.replyDropped());
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const ValueMap swapped = wideColumn("factor_day", "SWAPPED");
    EXPECT_TRUE(sameValues(
        swapped,
        onRows(swapped, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                       saveQuery(f)))));
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "name LIKE 'factor_day_%'"),
              0u);

    // A copy whose outcome is unknown lost the session of the temporary
    // table with the link: the value work runs once more, with a warning,
    // and ends as a clean save does.
    Factor g = maFactor("RETRIED", 3);
    g.needSaveValue(true);
    proxy.dropReplyTo("INSERT INTO `factor_day_new_", test::TcpProxy::Reply::Whole);
    relayed.saveFactor(g);
    EXPECT_TRUE(proxy.replyDropped());
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "outcome unknown: the link to the server failed "
                        "after the statement \"INSERT INTO `factor_day_new_"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "are computed and stored once more"), 1u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "name LIKE 'factor_day_%'"),
              0u);
    EXPECT_EQ(columnsOf("factor_day"),
              (std::vector<std::string>{"market", "code", "date", "SWAPPED", "RETRIED"}));
    const ValueMap retried = wideColumn("factor_day", "RETRIED");
    EXPECT_TRUE(sameValues(
        retried,
        onRows(retried, computedValues(g.formula(), {market->stocks()[0], market->stocks()[1]},
                                       saveQuery(g)))));
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "SWAPPED"), swapped));
}
