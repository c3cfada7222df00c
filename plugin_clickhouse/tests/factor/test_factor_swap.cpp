// What an interrupted swap of a wide table leaves, against the test server:
// the next change of the table settles it without losing a row (the table
// found only as its "_old" is put back, a swap cut off between its renames
// is completed, leftovers beside the table go), and a lost answer to the
// swap when the server cannot be asked afterwards is logged as unknown and
// settled by the next save. A new formula saved while the table is away
// replaces the values that come back with it, and the fill of a table that
// is away puts it back rather than seed a stand-in.
#include "factor_fixture.h"

#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace qvx;
using namespace factor_test;

// A save of a factor whose values are stored already computes nothing, and
// still settles what a swap cut off by another left.
TEST_F(FactorStoreTest, ASaveOfAStoredFactorSettlesACutSwapToo) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor first = maFactor("KEPT_VALUES", 3);
    first.needSaveValue(true);
    driver->saveFactor(first);
    const ValueMap values = wideColumn("factor_day", "KEPT_VALUES");
    ASSERT_FALSE(values.empty());
    struct Case {
        const char* what;
        std::vector<std::string> setUp;
    };
    const std::vector<Case> cases = {
        // Cut between the RENAME and the drop of the old copy.
        {"after the rename",
         {"CREATE TABLE factor_day_old AS factor_day",
          "INSERT INTO factor_day_old SELECT * FROM factor_day"}},
        // Cut between the two renames.
        {"between the renames",
         {"CREATE TABLE factor_day_new AS factor_day",
          "INSERT INTO factor_day_new SELECT * FROM factor_day",
          "RENAME TABLE factor_day TO factor_day_old"}},
    };
    for (const Case& c : cases) {
        for (const std::string& sql : c.setUp) exec(sql);
        LogCapture log;
        driver->saveFactor(first);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << c.what;
        EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 0u) << c.what;
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                        "name LIKE 'factor_day_%'"),
                  0u)
            << c.what;
        EXPECT_TRUE(sameValues(wideColumn("factor_day", "KEPT_VALUES"), values)) << c.what;
    }
}

TEST_F(FactorStoreTest, LeftoversOfAnInterruptedSwapAreSettledWithoutLosingARow) {
    const StockList& stocks = market->stocks();
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor first = maFactor("SAVED_FIRST", 3);
    first.needSaveValue(true);
    driver->saveFactor(first);
    const ValueMap firstValues = wideColumn("factor_day", "SAVED_FIRST");
    ASSERT_FALSE(firstValues.empty());
    const char* const kLeftovers =
        "SELECT count() FROM system.tables WHERE database=currentDatabase() AND name LIKE "
        "'factor_day_%'";

    struct Case {
        const char* what;
        std::vector<std::string> setUp;
        const char* warning;
    };
    const std::vector<Case> cases = {
        // The first rename of a swap ran, the second failed: the data is only
        // in factor_day_old (a clean-up that dropped it lost everything).
        {"only _old",
         {"RENAME TABLE factor_day TO factor_day_old"},
         "factor_day was found only as factor_day_old: it is put back."},
        // Cut off between the renames, the new table whole.
        {"between the renames",
         {"CREATE TABLE factor_day_new AS factor_day",
          "INSERT INTO factor_day_new SELECT * FROM factor_day",
          "RENAME TABLE factor_day TO factor_day_old"},
         "A swap of factor_day was cut off between its two renames: it is completed now."},
        // An empty table made in the table's place meanwhile.
        {"an empty table in its place",
         {"CREATE TABLE factor_day_new AS factor_day",
          "INSERT INTO factor_day_new SELECT * FROM factor_day",
          "RENAME TABLE factor_day TO factor_day_old", "CREATE TABLE factor_day AS factor_day_old"},
         "factor_day was made anew while it was swapped: the empty table goes."},
        // Beside the table: a staging table and an old copy.
        {"leftovers beside the table",
         {"CREATE TABLE factor_day_new AS factor_day", "CREATE TABLE factor_day_old AS factor_day",
          "INSERT INTO factor_day_old SELECT * FROM factor_day"},
         ""},
    };
    std::vector<std::string> saved{"SAVED_FIRST"};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (const std::string& sql : c.setUp) exec(sql);
        Factor f = maFactor(fmt::format("AFTER_CASE{}", i), 4);
        f.needSaveValue(true);
        LogCapture log;
        driver->saveFactor(f);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << c.what;
        if (*c.warning) {
            EXPECT_EQ(log.count(spdlog::level::warn, c.warning), 1u) << c.what;
        }
        EXPECT_EQ(count(kLeftovers), 0u) << c.what;
        EXPECT_TRUE(sameValues(wideColumn("factor_day", "SAVED_FIRST"), firstValues)) << c.what;
        const ValueMap stored = wideColumn("factor_day", f.name());
        EXPECT_TRUE(sameValues(
            stored,
            onRows(stored, computedValues(f.formula(), {stocks[0], stocks[1]}, saveQuery(f)))))
            << c.what;
        saved.push_back(f.name());
        std::vector<std::string> columns{"market", "code", "date"};
        columns.insert(columns.end(), saved.begin(), saved.end());
        EXPECT_EQ(columnsOf("factor_day"), columns) << c.what;
        EXPECT_EQ(count("SELECT count() FROM factor_day"),
                  count("SELECT uniqExact(market, code, date) FROM factor_day"))
            << c.what;
    }
}

TEST_F(FactorStoreTest, ANewFormulaAfterAnInterruptedSwapReplacesTheOldValues) {
    // The table is away when the formula changes: the column that comes back
    // with it must not keep the old formula's values.
    const StockList& stocks = market->stocks();
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    struct Case {
        const char* what;
        std::vector<std::string> setUp;
    };
    const std::vector<Case> cases = {
        {"only _old", {"RENAME TABLE factor_day TO factor_day_old"}},
        {"between the renames",
         {"CREATE TABLE factor_day_new AS factor_day",
          "INSERT INTO factor_day_new SELECT * FROM factor_day",
          "RENAME TABLE factor_day TO factor_day_old"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = fmt::format("REFORMED{}", i);
        Factor before = maFactor(name, 3);
        before.needSaveValue(true);
        driver->saveFactor(before);
        ASSERT_FALSE(wideColumn("factor_day", name).empty()) << c.what;
        for (const std::string& sql : c.setUp) exec(sql);

        Factor after = maFactor(name, 5);
        after.needSaveValue(true);
        LogCapture log;
        driver->saveFactor(after);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << c.what;
        const ValueMap stored = wideColumn("factor_day", name);
        ASSERT_FALSE(stored.empty()) << c.what;
        EXPECT_TRUE(sameValues(
            stored, onRows(stored, computedValues(after.formula(), {stocks[0], stocks[1]},
                                                  saveQuery(after)))))
            << c.what;
        EXPECT_FALSE(sameValues(
            stored, onRows(stored, computedValues(before.formula(), {stocks[0], stocks[1]},
                                                  saveQuery(before)))))
            << c.what;
    }
}

TEST_F(FactorStoreTest, ALostSwapAnswerWithTheServerGoneIsUnknownUntilTheNextSave) {
    const StockList& stocks = market->stocks();
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    test::TcpProxy proxy(*test::testServer());
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>("port", std::to_string(proxy.port()));
    // While the server is out of reach, connects are given up after a second.
    settings.set<std::string>("connect_timeout", "1");
    StockManager::instance().setBaseInfoDriverParameter(settings);
    ClickHouseFactorDriver relayed;
    // The lease it cannot give back runs out soon.
    relayed.setLeaseTimeout(std::chrono::seconds(2));

    // The swap's answer is dropped, then the server is out of reach.
    proxy.dropReplyTo("RENAME TABLE", test::TcpProxy::Reply::Whole, /*thenCut=*/false);
    std::atomic<bool> done{false};
    std::thread gone([&] {
        while (!proxy.replyDropped() && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        proxy.setRefuse(true);
        proxy.cutAll();
    });
    Factor unsure = maFactor("UNSURE", 3);
    unsure.needSaveValue(true);
    LogCapture log;
    relayed.saveFactor(unsure);
    done = true;
    gone.join();
    EXPECT_TRUE(proxy.replyDropped());
    EXPECT_EQ(log.count(spdlog::level::err,
                        "The server could not be asked afterwards whether the swap happened"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::err), 1u);
    // It did happen: the old table is left beside the new one.
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "startsWith(name, 'factor_day_old_')"),
              1u);

    // The next save (once the lease has run out) removes it.
    proxy.setRefuse(false);
    log.clear();
    Factor next = maFactor("SAVED_LATER", 4);
    next.needSaveValue(true);
    relayed.saveFactor(next);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "name LIKE 'factor_day_%'"),
              0u);
    for (const Factor& f : {unsure, next}) {
        const ValueMap stored = wideColumn("factor_day", f.name());
        EXPECT_TRUE(sameValues(
            stored,
            onRows(stored, computedValues(f.formula(), {stocks[0], stocks[1]}, saveQuery(f)))))
            << f.name();
    }
}

TEST_F(FactorStoreTest, TheFillOfATableFoundOnlyAsItsOldCopyPutsItBack) {
    // Any K type but DAY: the look-up of its table name makes an empty one
    // when it is missing.
    rebuildMarket(MarketSpec{2, Datetime(2024, 1, 2), 5, true});
    driver->fillFactorTableIfEmpty(KQuery::MIN5);
    Factor kept = maFactor("KEPT", 3, KQuery::MIN5);
    kept.needSaveValue(true);
    driver->saveFactor(kept);
    const ValueMap before = wideColumn("factor_min5", "KEPT");
    ASSERT_FALSE(before.empty());
    // The first rename of a swap ran, the second did not.
    exec("RENAME TABLE factor_min5 TO factor_min5_old");

    // In the factor manager's order: the fill, then a save.
    LogCapture log;
    driver->fillFactorTableIfEmpty(KQuery::MIN5);
    Factor later = maFactor("LATER", 4, KQuery::MIN5);
    later.needSaveValue(true);
    driver->saveFactor(later);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "factor_min5 was found only as factor_min5_old"), 1u);
    EXPECT_EQ(columnsOf("factor_min5"),
              (std::vector<std::string>{"market", "code", "date", "KEPT", "LATER"}));
    EXPECT_TRUE(sameValues(wideColumn("factor_min5", "KEPT"), before));
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "name LIKE 'factor_min5_%'"),
              0u);
}
