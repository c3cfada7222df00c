// The factor manager's saves, against the test server: a changed block is
// computed anew, formulas bound to a stock of their own are bound and their
// blocks set, the update flag, price-list values refused or stored, and
// factor sets.
#include "factor_fixture.h"

#include "factor/FactorManager.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/indicator/imp/IContext.h"
#include "quanvex/utilities/Misc.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

using namespace qvx;
using namespace factor_test;

namespace {

// The two warnings the binding cases expect, matched against the log as English text. The first
// comes where the given block holds more than one stock, since the factor is then computed for one
// stock alone.
const char* const kFirstStockOnly =
    "The factor formula is standalone context, only use the first stock, otherwise, the formula "
    "will be ignored.";
// Comes on top of the first warning when the formula is already bound to a stock that does not
// lead the block: the formula's stock wins over the block.
const char* const kNotFirst =
    "The factor formula is standalone context, but the stock is not the first stock in block, "
    "Will use the stock in formula!";

// The stock the stored formula's wrapped indicator is bound to.
Stock boundStock(const Factor& f) {
    // The cast gives null for a formula whose outermost part is no context, and the result is then
    // a null Stock. A context without a stock of its own gives whatever stock its wrapped
    // indicator's context holds.
    const auto* context = dynamic_cast<const IContext*>(f.formula().getImp().get());
    return context ? context->getIndicator().getContext().getStock() : Stock();
}

// The codes of the stocks that have a value in the column.
std::set<std::string> stocksWithValues(const ValueMap& column) {
    // A key is the market code, a space and the bar's time, so "M001 100" counts for M001. Stocks
    // whose rows are all NULL drop out, which matters because the wide table also has rows for
    // stocks outside a factor's block.
    std::set<std::string> out;
    for (const auto& [key, value] : column) {
        // Tests whether the optional holds something, not the number in it: a stored 0.0 counts as
        // a value, a NULL does not.
        if (value) out.insert(key.substr(0, key.find(' ')));
    }
    return out;
}

}  // namespace

// Saves one factor three times: new, unchanged, and with another block. The stored column must
// follow the block, and the unchanged save must cost no computation.
TEST_F(FactorStoreTest, ManagerSaveOfAnotherBlockComputesTheValuesAnew) {
    const StockList& stocks = market->stocks();
    Factor f = maFactor("BLOCKED", 2);
    f.needSaveValue(true);
    FactorManager::saveFactor(f, false);
    EXPECT_EQ(stocksWithValues(wideColumn("factor_day", "BLOCKED")),
              (std::set<std::string>{stocks[0].market_code(), stocks[1].market_code()}));

    // The same block: nothing is computed again.
    LogCapture log;
    FactorManager::saveFactor(f, false);
    // The capture began after the first save, so a batch counted here could only come from the
    // unchanged one.
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 0u);

    // Stock 0 is in both blocks, stock 1 leaves and stock 2 comes in. That shows both possible
    // faults: old values left standing and new ones not computed.
    f.block(Block("TEST", "other", StockList{stocks[0], stocks[2]}));
    FactorManager::saveFactor(f, false);
    EXPECT_EQ(stocksWithValues(wideColumn("factor_day", "BLOCKED")),
              (std::set<std::string>{stocks[0].market_code(), stocks[2].market_code()}));
    // ClickHouse runs mutations in the background by default, so pending ones are waited for
    // before the stored definition is compared with the new block.
    waitForMutations();
    EXPECT_EQ(driver->getFactor("BLOCKED", KQuery::DAY).block(), f.block());
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

// Moves a stored factor's start date and compares the column with two references: the same
// definition saved under a fresh name, and a direct computation. Both are needed, as two saves
// could agree on the same wrong values.
TEST_F(FactorStoreTest, ManagerSaveOfAnotherStartDateEqualsAFreshSave) {
    // ROCP-like: a window of 3, so a start date moves both where values
    // begin and which are NULL at the start.
    struct Case {
        const char* name;
        Datetime first, second;
        // Passed to both saves as the manager's update flag.
        bool force;
    };
    // LATER must lose the values of 3 to 21 January, EARLIER must gain those before 22 January,
    // and FORCED moves back as well but with the update flag set, so that an update runs around
    // the re-save.
    for (const Case& c : {Case{"LATER", Datetime(2024, 1, 3), Datetime(2024, 1, 22), false},
                          Case{"EARLIER", Datetime(2024, 1, 22), Datetime(2024, 1, 2), false},
                          Case{"FORCED", Datetime(2024, 1, 22), Datetime(2024, 1, 4), true}}) {
        SCOPED_TRACE(c.name);
        Factor f = maFactor(c.name, 3);
        f.needSaveValue(true);
        f.startDate(c.first);
        FactorManager::saveFactor(f, c.force);
        f.startDate(c.second);
        // Starts after the first save, so the batch count at the end of the loop covers the
        // re-save, the fresh save and the last unchanged save.
        LogCapture log;
        FactorManager::saveFactor(f, c.force);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_EQ(driver->getFactor(c.name, KQuery::DAY).startDate(), c.second);

        // The same definition saved fresh under another name (its formula
        // a copy of its own: a factor names its formula).
        const Factor fresh(std::string(c.name) + "_FRESH", f.formula().clone(), f.ktype(),
                           f.brief(), f.details(), true, f.startDate(), f.block(), f.recoverType());
        FactorManager::saveFactor(fresh, false);
        const ValueMap resaved = wideColumn("factor_day", c.name);
        EXPECT_TRUE(sameValues(resaved, wideColumn("factor_day", fresh.name())));
        // The direct computation runs over the two stocks of the factor's block with the query a
        // save would use, and is then laid over the rows of the table, which holds more rows than
        // the block needs.
        EXPECT_TRUE(sameValues(
            resaved,
            onRows(resaved, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                           saveQuery(f)))));
        // For LATER this finds values left from the first start date. The name goes into the SQL
        // without quoting, so the names of the cases must be plain identifiers.
        EXPECT_EQ(count("SELECT count() FROM factor_day WHERE isNotNull(" + std::string(c.name) +
                        ") AND toUInt64(date) < " + std::to_string(chSeconds(c.second))),
                  0u);
        // Saved once more unchanged: the values stand.
        FactorManager::saveFactor(f, false);
        // The one batch is the re-save's. The closing quote after the name keeps the fresh save
        // out of the count: 'LATER' does not match 'LATER_FRESH'. A second match would mean that
        // the unchanged save computed again.
        EXPECT_EQ(log.count(spdlog::level::info, "Processing batch 1/1 (stocks 1-2|2), factor '" +
                                                     std::string(c.name) + "'"),
                  1u);
    }
}

// A standalone formula is computed for a single stock. The test walks through where that stock
// comes from, the formula or the block, which block is stored as a result, and which warnings are
// given on the way.
TEST_F(FactorStoreTest, ManagerBindsStandaloneFormulasAndSetsTheirBlocks) {
    const StockList& stocks = market->stocks();
    Indicator unbound = CONTEXT(MA(CLOSE(), 3));
    auto bound = [&](const Stock& s) {
        Indicator inner = MA(CLOSE(), 3);
        // The stock is set on the inner indicator before CONTEXT wraps it, because that is where
        // boundStock reads it from.
        inner.setContext(s.getKData(KQuery(0, 0, KQuery::DAY, 0, 0)));
        return CONTEXT(inner);
    };
    auto standalone = [&](const std::string& name, const Indicator& formula, const Block& block) {
        return Factor(name, formula, KQuery::DAY, "", "", true, Datetime(2024, 1, 2), block);
    };

    // No stock, no block: refused before anything is written, in the
    // user's language.
    setTranslations({{"The factor formula is standalone context, but the block is empty.",
                      "Formula of its own stock, empty block."}});
    // Caught by hand instead of with EXPECT_THROW because the text matters: the translated message
    // must stand between the failed check and the function's name.
    try {
        FactorManager::saveFactor(standalone("NOWHERE", unbound, Block()), false);
        ADD_FAILURE() << "no exception";
    } catch (const qvx::exception& e) {
        EXPECT_NE(
            std::string(e.what()).find("QVX_CHECK(!stks.empty()) Formula of its own stock, "
                                       "empty block. [static qvx::FactorManager::saveFactor]"),
            std::string::npos)
            << e.what();
    }
    // Takes the translation away again so that the cases below run with the untranslated texts
    // they look for.
    setTranslations({});
    // The refusal came before the definition was written: no row is left behind for a factor that
    // has no stock.
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 0u);

    struct Case {
        std::string name;
        Indicator formula;
        Block block;
        std::vector<const char*> warnings;
        Stock own;          // the stock the stored formula is bound to
        Block storedBlock;  // the block it is stored with
    };
    const Block three("TEST", "three", StockList{stocks[0], stocks[1], stocks[2]});
    // What the manager stores for a formula bound to stocks[3]: a block without category or name
    // that holds this stock alone. SA_SELF expects it too, although its given block already holds
    // just that stock.
    const Block justThird("", "", StockList{stocks[3]});
    // SA_FIRST has no stock of its own, takes the block's first and keeps the whole block.
    // SA_OTHER keeps its own stock though the block does not contain it. SA_ALONE has an empty
    // block like the refused factor above, but its formula names a stock, so it is saved without a
    // warning.
    const std::vector<Case> cases = {
        {"SA_FIRST", unbound, three, {kFirstStockOnly}, stocks[0], three},
        {"SA_OTHER",
         bound(stocks[3]),
         Block("TEST", "two", StockList{stocks[1], stocks[2]}),
         {kFirstStockOnly, kNotFirst},
         stocks[3],
         justThird},
        {"SA_SELF",
         bound(stocks[3]),
         Block("TEST", "one", StockList{stocks[3]}),
         {},
         stocks[3],
         justThird},
        {"SA_ALONE", bound(stocks[3]), Block(), {}, stocks[3], justThird},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const Factor given = standalone(c.name, c.formula, c.block);
        FactorManager::saveFactor(given, false);
        // The total is checked as well as each text below, so an unexpected further warning fails
        // the case. Notes about waiting are left out of the total, as they depend on timing.
        EXPECT_EQ(test::warningsBesideWaitNotes(log), c.warnings.size()) << c.name;
        for (const char* w : c.warnings) EXPECT_EQ(log.count(spdlog::level::warn, w), 1u) << c.name;
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << c.name;
        const Factor stored = driver->getFactor(c.name, KQuery::DAY);
        EXPECT_EQ(boundStock(stored), c.own) << c.name;
        EXPECT_EQ(stored.block(), c.storedBlock) << c.name;
        // The caller's factor is left as it was.
        EXPECT_EQ(boundStock(given), boundStock(standalone("", c.formula, Block()))) << c.name;
        // Its values: its own stock's series, under that stock alone.
        EXPECT_EQ(stocksWithValues(wideColumn("factor_day", c.name)),
                  std::set<std::string>{c.own.market_code()})
            << c.name;
    }
}

// The update flag has an effect only for a factor that keeps values and is computed. Four saves
// separate the conditions: flag without values, flag with a price list, values without the flag,
// and both together.
TEST_F(FactorStoreTest, ManagerUpdatesStoredFactorsFirstWhenAsked) {
    Factor first = maFactor("UP1", 2);
    first.needSaveValue(true);
    FactorManager::saveFactor(first, false);
    const uint64_t rowsBefore = count("SELECT count() FROM factor_day");
    // Gives the stored factors something to catch up on. Without new bars an update would add no
    // rows, and the row counts below could not tell whether one had run.
    appendBars(2);

    LogCapture log;
    FactorManager::saveFactor(maFactor("UP2", 2), true);  // keeps no values: no update
    Factor priced("PRICED", PRICELIST(), KQuery::DAY, "", "", true);
    FactorManager::saveFactor(priced, true);  // a price list: no update
    EXPECT_EQ(log.count(spdlog::level::info, "Checking invalid data"), 0u);
    EXPECT_EQ(count("SELECT count() FROM factor_day"), rowsBefore);

    Factor third = maFactor("UP3", 2);
    third.needSaveValue(true);
    FactorManager::saveFactor(third, false);
    // UP3 keeps values but was saved without the flag: its column is filled on the rows already
    // there, and the two new bars stay out of the table.
    EXPECT_EQ(count("SELECT count() FROM factor_day"), rowsBefore);
    Factor fourth = maFactor("UP4", 2);
    fourth.needSaveValue(true);
    FactorManager::saveFactor(fourth, true);
    // The capture has run since before UP2, so the single match belongs to UP4's save.
    EXPECT_EQ(log.count(spdlog::level::info, "Checking invalid data"), 1u);
    // Two new bars for each of the two stocks the factors cover, 4 rows in all.
    EXPECT_EQ(count("SELECT count() FROM factor_day"), rowsBefore + 2 * 2);
    // The new rows have the values of the stored factors, and of the new
    // one, which was added after them.
    for (const char* name : {"UP1", "UP3", "UP4"}) {
        // Two stocks, 29 bars from the start date and 2 new ones, the first
        // without an average of two.
        EXPECT_EQ(count(fmt::format("SELECT count() FROM factor_day WHERE `{}` IS NOT NULL", name)),
                  2u * (29 + 2 - 1))
            << name;
    }
}

TEST_F(FactorStoreTest, ManagerRefusesPriceListValuesItCannotStore) {
    const Stock stock = market->stocks()[0];
    const Factor priced("PRICED", PRICELIST(), KQuery::DAY, "", "", true);
    const DatetimeList dates = {Datetime(2024, 1, 2), Datetime(2024, 1, 3), Datetime(2024, 1, 4)};
    const PriceList values = {1.0, 2.0, 3.0};
    // The copies are changed, never priced itself: it has to stay storable, because other cases
    // use it with one wrong argument each and the end of the test stores it.
    Factor noValues = priced;
    noValues.needSaveValue(false);
    Factor badName = priced;
    badName.name("1x");
    struct Case {
        // Held as a function so that the call runs inside the loop, after that case's log capture
        // has begun.
        std::function<void()> call;
        spdlog::level::level_enum level;
        std::string text;
    };
    // Each case breaks one condition. Only the first is answered at info level; the others are
    // errors.
    const std::vector<Case> cases = {
        {[&] { FactorManager::saveSpecialFactorValues(noValues, stock, dates, values, false); },
         spdlog::level::info,
         "The factor needSaveValue is false, ignore to save the factor value."},
        {[&] { FactorManager::saveSpecialFactorValues(badName, stock, dates, values, false); },
         spdlog::level::err, "Invalid factor name: 1x"},
        {[&] { FactorManager::saveSpecialFactorValues(priced, Stock(), dates, values, false); },
         spdlog::level::err, "Stock is null."},
        {[&] {
             FactorManager::saveSpecialFactorValues(priced, stock, dates, {1.0, 2.0}, false);
         },
         spdlog::level::err, "Invalid factor value size. dates.size() = 3, values.size() = 2"},
        {[&] {
             Factor computed = maFactor("COMPUTED", 2);
             // Made to keep values, since otherwise the answer of the first case could come
             // instead of the one about the kind of formula.
             computed.needSaveValue(true);
             FactorManager::saveSpecialFactorValues(computed, stock, dates, values, false);
         },
         spdlog::level::err,
         "This factor does not support saving factor values in this way. Please use saveFactor"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        c.call();
        // Together with the next check: the expected text is the only record, so a refused call
        // neither goes on nor reports a second problem.
        EXPECT_EQ(log.records().size(), 1u) << c.text;
        EXPECT_EQ(log.count(c.level, c.text), 1u) << c.text;
    }
    LogCapture log;
    // Empty lists of equal length are no error: the call returns without a word, even with its
    // last argument set.
    FactorManager::saveSpecialFactorValues(priced, stock, {}, {}, true);
    EXPECT_TRUE(log.records().empty());
    // Neither the refused calls nor the empty one created a value table; the table must not appear
    // before there is something to store.
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND name "
                    "LIKE '%_values'"),
              0u);

    // The arguments the refused calls varied, now all valid. The values land in a table named
    // after the factor in lower case and the K type, and 1.0 reads back as "1" because ClickHouse
    // prints a whole float without a fraction.
    FactorManager::saveSpecialFactorValues(priced, stock, dates, values, false);
    EXPECT_EQ(rows("SELECT toString(value) FROM factor_priced_day_values ORDER BY date"),
              (std::vector<std::string>{"1", "2", "3"}));
}

// One member that keeps values is enough for the set's save to run an update, and that update is
// what computes the member's column. A set without such a member is stored as definitions only.
TEST_F(FactorStoreTest, ManagerSavesASetWithOneUpdateWhenAMemberKeepsValues) {
    Factor kept = maFactor("KEPT", 2);
    kept.needSaveValue(true);
    driver->fillFactorTableIfEmpty(KQuery::DAY);  // a set's save does not seed the table
    FactorSet set("MIXED", KQuery::DAY);
    set.add(kept);
    set.add(maFactor("PLAIN", 3));
    LogCapture log;
    FactorManager::saveFactorSet(set);
    EXPECT_EQ(log.count(spdlog::level::info, "Checking invalid data"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const FactorSet stored = driver->getFactorSet("MIXED", KQuery::DAY);
    ASSERT_EQ(stored.size(), 2u);
    // Members come back in the order in which they were added.
    EXPECT_EQ(stored.getAllFactors()[0].name(), "KEPT");
    EXPECT_EQ(stored.getAllFactors()[1].name(), "PLAIN");
    EXPECT_EQ(stocksWithValues(wideColumn("factor_day", "KEPT")).size(), 2u);

    FactorSet plain("PLAINS", KQuery::DAY);
    plain.add(maFactor("PLAIN", 3));
    // Drops the first set's "Checking invalid data" record, which would otherwise be counted again
    // below.
    log.clear();
    FactorManager::saveFactorSet(plain);
    EXPECT_EQ(log.count(spdlog::level::info, "Checking invalid data"), 0u);
    EXPECT_EQ(driver->getFactorSet("PLAINS", KQuery::DAY).size(), 1u);
}

// The contrast to a single save: saveFactor refuses an unbound standalone formula with an empty
// block, while a set's save stores it unbound and computes it for the whole market.
TEST_F(FactorStoreTest, AStandaloneFactorOfASetWithAnEmptyBlockIsStoredForAllStocks) {
    const StockList all = StockManager::instance().getStockList();
    // Its formula names no stock: an empty block means all stocks, as for
    // any other factor; the set's save does not bind it.
    Factor alone("ALONE", CONTEXT(MA(CLOSE(), 3)), KQuery::DAY, "", "", true, Datetime(2024, 1, 3),
                 Block(), KQuery::NO_RECOVER);
    Factor other = maFactor("BESIDE", 4);
    other.needSaveValue(true);
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    FactorSet set("WITH_ALONE", KQuery::DAY, Block());
    set.add(alone);
    set.add(other);
    LogCapture log;
    FactorManager::saveFactorSet(set);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    // Every row holds its computed value, the rows before the start date none.
    auto onRows = [](const ValueMap& rows, const ValueMap& computed) {
        ValueMap out;
        // Starts with NULL for each row of the table, then lays the computed values over it. A
        // computed bar that the table lacks adds a key of its own, so a missing row shows up as a
        // difference too.
        for (const auto& [key, value] : rows) out[key] = std::nullopt;
        for (const auto& [key, value] : computed) out[key] = value;
        return out;
    };
    const ValueMap stored = wideColumn("factor_day", "ALONE");
    const ValueMap expected = computedValues(alone.formula(), all, saveQuery(alone));
    // Keeps the comparison from passing on nothing: with no computed values, a column of NULLs
    // would look correct. There are 29 bars from the start date for each stock.
    ASSERT_EQ(expected.size(), all.size() * 29);
    EXPECT_TRUE(sameValues(stored, onRows(stored, expected)));

    // An update brings both current.
    appendBars(2);
    log.clear();
    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(test::warningsBesideWaitNotes(log), 0u);
    const ValueMap updated = wideColumn("factor_day", "ALONE");
    // The stock list is fetched again because the bars have changed since the first one was taken.
    EXPECT_TRUE(sameValues(
        updated,
        onRows(updated, computedValues(alone.formula(), StockManager::instance().getStockList(),
                                       saveQuery(alone)))));
    const ValueMap beside = wideColumn("factor_day", "BESIDE");
    for (const auto& [key, value] : computedValues(
             other.formula(), {market->stocks()[0], market->stocks()[1]}, saveQuery(other))) {
        const auto it = beside.find(key);
        // Stops before the iterator is read when the update left out a bar.
        ASSERT_NE(it, beside.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
}

TEST_F(FactorStoreTest, AFactorOfARecoverTypeTheHostDoesNotComputeGetsNoUnadjustedValues) {
    // The host reads unadjusted prices only: the save says so and stores no
    // value computed from them.
    Factor f = maFactor("FORWARD_MA", 2);
    f.recoverType(KQuery::FORWARD);
    f.needSaveValue(true);
    LogCapture log;
    FactorManager::saveFactor(f, false);
    EXPECT_GT(log.count(spdlog::level::err, "The recover type FORWARD is not computed"), 0u);
    // It is not enough that the values are NULL: the save must not have added the column at all.
    const std::vector<std::string> columns = columnsOf("factor_day");
    EXPECT_EQ(std::find(columns.begin(), columns.end(), "FORWARD_MA"), columns.end());
}

// The manager looks the stored definition up once: a factor removed
// meanwhile is saved anew without an error, and a look-up that fails says
// that the factor is not saved.
TEST_F(FactorStoreTest, ManagerSaveAfterARemovalSavesAndAFailedLookUpSaysWhyNot) {
    const StockList& stocks = market->stocks();
    Factor f = maFactor("REMOVED_BEFORE", 2);
    f.needSaveValue(true);
    FactorManager::saveFactor(f, false);
    driver->removeFactor("REMOVED_BEFORE", KQuery::DAY);
    // The block differs from the one saved before the removal, so values of stocks 0 and 2 can
    // only come from the new save.
    f.block(Block("TEST", "other", StockList{stocks[0], stocks[2]}));
    LogCapture log;
    FactorManager::saveFactor(f, false);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_TRUE(driver->hasFactor("REMOVED_BEFORE", KQuery::DAY));
    EXPECT_EQ(stocksWithValues(wideColumn("factor_day", "REMOVED_BEFORE")),
              (std::set<std::string>{stocks[0].market_code(), stocks[2].market_code()}));

    Parameter away = storeSettings(db->name());
    away.set<std::string>("port", std::to_string(test::unusedPort()));
    // Bounds the wait for the port nobody listens on to one second.
    away.set<std::string>("connect_timeout", "1");
    StockManager::instance().setBaseInfoDriverParameter(away);
    // The settings have to be in place first, so that the manager's new driver is built from them.
    replaceFactorDriver();
    log.clear();
    FactorManager::saveFactor(maFactor("NOT_SAVED", 2), false);
    EXPECT_EQ(log.count(spdlog::level::err,
                        "Factor 'NOT_SAVED' (DAY) is not saved: its stored definition could not "
                        "be read."),
              1u);
}
