// Lost answers, against the test server through a relay that lets a chosen
// statement through and drops the server's answer to it (the server did the
// work, the store never hears of it), one statement at a time for every
// statement of a save, a set save, a removal and a price-list replace: each
// run ends as a clean run does, with a warning that says what was settled.
// A price-list append cut in its data, or whose answer is lost, stores its
// rows once, also rows later in the last stored second.
#include "factor_fixture.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

using namespace qvx;
using namespace factor_test;
using Reply = qvx::test::TcpProxy::Reply;

namespace {

// A statement whose answer is dropped: the first request holding the text
// (with "{}" standing for the case's own name) after `skip` such requests.
struct Drop {
    const char* text;
    Reply part;
    size_t skip;
};

// The fixture's store reached through a relay.
class RelayedStore {
public:
    explicit RelayedStore(const std::string& db) : proxy(*test::testServer()) {
        Parameter settings = storeSettings(db);
        settings.set<std::string>("port", std::to_string(proxy.port()));
        // A relay stopped for good is given up after a second of connects.
        settings.set<std::string>("connect_timeout", "1");
        StockManager::instance().setBaseInfoDriverParameter(settings);
        driver = std::make_unique<ClickHouseFactorDriver>();
        StockManager::instance().setBaseInfoDriverParameter(storeSettings(db));
    }
    void drop(const Drop& d, const std::string& name) {
        proxy.dropReplyTo(fmt::format(fmt::runtime(d.text), name), d.part, true, d.skip);
    }
    // Saves the factor with the answer of its rebuild's copy lost twice:
    // the value work, run once more after the first, fails.
    void saveLosingTheCopyTwice(const Factor& f) {
        proxy.dropReplyTo("INSERT INTO `factor_day_new_", Reply::Whole);
        std::atomic<bool> done{false};
        std::thread again([&] {
            while (!proxy.replyDropped() && !done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            proxy.dropReplyTo("INSERT INTO `factor_day_new_", Reply::Whole);
        });
        driver->saveFactor(f);
        done = true;
        again.join();
    }

    test::TcpProxy proxy;
    std::unique_ptr<ClickHouseFactorDriver> driver;
};

std::string caseName(const Drop& d) { return fmt::format("{} (skip {})", d.text, d.skip); }

}  // namespace

TEST_F(FactorStoreTest, ADroppedAnswerToAnyStatementOfASaveEndsAsACleanSave) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    RelayedStore relayed(db->name());
    const std::vector<Drop> drops = {
        // The lease, taken and confirmed once its fence stands.
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 0},
        {"CREATE TABLE IF NOT EXISTS `factor_lease_day_fence_", Reply::Whole, 0},
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 1},
        // The definition row: into the holder's own table, then by the
        // fenced insert into factor_meta.
        {"CREATE TABLE IF NOT EXISTS `factor_day_meta_", Reply::Whole, 0},
        {"INSERT INTO factor_day_meta_", Reply::AfterInsertData, 0},
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 2},
        {"INSERT INTO `factor_meta`", Reply::Whole, 0},
        {"DROP TABLE IF EXISTS `factor_day_meta_", Reply::Whole, 1},
        // The values, under the same lease.
        {"CREATE TEMPORARY TABLE", Reply::Whole, 0},
        {"INSERT INTO factor_day_{}_tmp", Reply::AfterInsertData, 0},
        {"CREATE TABLE `factor_day_new_", Reply::Whole, 0},
        {"ALTER TABLE `factor_day_new_", Reply::Whole, 0},  // its column
        {"INSERT INTO `factor_day_new_", Reply::Whole, 0},
        {"DROP TABLE IF EXISTS `factor_day_{}_tmp`", Reply::Whole, 1},  // after the copy
        {"ALTER TABLE `factor_day_new_", Reply::Whole, 1},              // the mark
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 3},            // renewed for the swap
        {"RENAME TABLE", Reply::Whole, 0},
        {"DROP TABLE IF EXISTS `factor_day_old_", Reply::Whole, 0},
        {"DROP TABLE IF EXISTS `factor_lease_day_fence_", Reply::Whole, 0},
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 4},  // given back
    };
    for (size_t i = 0; i < drops.size(); ++i) {
        const Drop& d = drops[i];
        Factor f = maFactor(fmt::format("DROPPED{}", i), 3);
        f.needSaveValue(true);
        relayed.drop(d, f.name());
        LogCapture log;
        relayed.driver->saveFactor(f);
        EXPECT_TRUE(relayed.proxy.replyDropped()) << caseName(d);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << caseName(d);
        EXPECT_GE(log.count(spdlog::level::warn), 1u) << caseName(d);
        const ValueMap stored = wideColumn("factor_day", f.name());
        EXPECT_TRUE(sameValues(
            stored,
            onRows(stored, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                          saveQuery(f)))))
            << caseName(d);
        EXPECT_EQ(count(fmt::format("SELECT count() FROM factor_meta WHERE name='{}'", f.name())),
                  1u)
            << caseName(d);
        EXPECT_TRUE(driver->hasFactor(f.name(), KQuery::DAY)) << caseName(d);
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                        "name LIKE 'factor_day_%'"),
                  0u)
            << caseName(d);
        EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"})) << caseName(d);
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                        "startsWith(name, 'factor_lease_day_')"),
                  0u)
            << caseName(d);
    }
    EXPECT_EQ(count("SELECT count() FROM factor_day"),
              count("SELECT uniqExact(market, code, date) FROM factor_day"));
    EXPECT_EQ(columnsOf("factor_day").size(), 3u + drops.size());
}

TEST_F(FactorStoreTest, ADroppedAnswerToASetSaveOrARemovalEndsAsACleanRun) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    RelayedStore relayed(db->name());
    const StockList& stocks = market->stocks();

    // A set saved again with other members: the old rows go, the new ones
    // are there once each, in order.
    for (const Drop& d : {Drop{"ALTER TABLE factor_set DELETE", Reply::Whole, 0},
                          Drop{"INSERT INTO factor_set", Reply::AfterInsertData, 0}}) {
        const std::string name = fmt::format("SET{}", d.part == Reply::Whole ? 1 : 2);
        FactorSet before(name, KQuery::DAY, Block());
        before.add(maFactor("OLD_MEMBER", 3));
        driver->saveFactor(maFactor("OLD_MEMBER", 3));
        driver->saveFactorSet(before);
        FactorSet after(name, KQuery::DAY, Block());
        for (const char* m : {"M_B", "M_A", "M_C"}) {
            driver->saveFactor(maFactor(m, 3));
            after.add(maFactor(m, 3));
        }
        relayed.drop(d, name);
        LogCapture log;
        relayed.driver->saveFactorSet(after);
        EXPECT_TRUE(relayed.proxy.replyDropped()) << caseName(d);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << caseName(d);
        EXPECT_GE(log.count(spdlog::level::warn), 1u) << caseName(d);
        waitForMutations();
        EXPECT_EQ(
            rows(fmt::format("SELECT concat(factor_name, toString(factor_seq)) FROM factor_set "
                             "WHERE name='{}' ORDER BY factor_seq",
                             name)),
            (std::vector<std::string>{"M_B0", "M_A1", "M_C2"}))
            << caseName(d);
    }

    // A removal: the definition retired and the column gone; a new factor
    // of the same name then gets values of its own formula.
    const std::vector<Drop> removals = {
        {"ALTER TABLE factor_meta UPDATE", Reply::Whole, 0},
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 0},  // taken
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 1},  // confirmed with its fence
        {"CREATE TABLE `factor_day_new_", Reply::Whole, 0},   // the rebuild without it
        {"ALTER TABLE `factor_day_new_", Reply::Whole, 0},    // the column dropped there
        {"INSERT INTO `factor_day_new_", Reply::Whole, 0},
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 2},  // confirmed for the swap
        {"RENAME TABLE", Reply::Whole, 0},
        {"DROP TABLE IF EXISTS `factor_day_old_", Reply::Whole, 0},
        {"ALTER TABLE `factor_lease_day`", Reply::Whole, 3},  // given back
    };
    for (size_t i = 0; i < removals.size(); ++i) {
        const Drop& d = removals[i];
        Factor f = maFactor(fmt::format("REMOVED{}", i), 5);
        f.needSaveValue(true);
        driver->saveFactor(f);
        ASSERT_TRUE(driver->hasFactor(f.name(), KQuery::DAY));
        relayed.drop(d, f.name());
        LogCapture log;
        relayed.driver->removeFactor(f.name(), KQuery::DAY);
        EXPECT_TRUE(relayed.proxy.replyDropped()) << caseName(d);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << caseName(d);
        EXPECT_GE(log.count(spdlog::level::warn), 1u) << caseName(d);
        EXPECT_FALSE(driver->hasFactor(f.name(), KQuery::DAY)) << caseName(d);
        const std::vector<std::string> columns = columnsOf("factor_day");
        EXPECT_EQ(std::count(columns.begin(), columns.end(), f.name()), 0) << caseName(d);
        EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"})) << caseName(d);
        EXPECT_EQ(
            count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                  "(startsWith(name, 'factor_day_') OR startsWith(name, 'factor_lease_day_'))"),
            0u)
            << caseName(d);

        Factor again(f.name(), MA(CLOSE(), 10), KQuery::DAY, "", "", true, f.startDate(), f.block(),
                     f.recoverType());
        driver->saveFactor(again);
        const ValueMap stored = wideColumn("factor_day", f.name());
        EXPECT_TRUE(sameValues(
            stored, onRows(stored, computedValues(again.formula(), {stocks[0], stocks[1]},
                                                  saveQuery(again)))))
            << caseName(d);
    }
}

TEST_F(FactorStoreTest, ASaveWhoseValuesCannotBeStoredWithdrawsItsDefinition) {
    // The rebuild's copy loses its answer twice: the value work, run once
    // more after the first, fails. The definition row that went in first
    // is withdrawn again, so that no active factor stands without values.
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    RelayedStore relayed(db->name());
    Factor f = maFactor("UNSTORED", 3);
    f.needSaveValue(true);
    LogCapture log;
    relayed.saveLosingTheCopyTwice(f);
    EXPECT_TRUE(relayed.proxy.replyDropped());
    EXPECT_EQ(log.count(spdlog::level::err,
                        "The values of factor 'UNSTORED' (DAY) could not be stored: its definition "
                        "is withdrawn"),
              1u);
    waitForMutations();
    EXPECT_FALSE(driver->hasFactor("UNSTORED", KQuery::DAY));
    const std::vector<std::string> columns = columnsOf("factor_day");
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "UNSTORED"), 0);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "(startsWith(name, 'factor_day_') OR startsWith(name, 'factor_lease_day_'))"),
              0u);
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));

    // Saved again, it stands with its values.
    driver->saveFactor(f);
    EXPECT_TRUE(driver->hasFactor("UNSTORED", KQuery::DAY));
    const ValueMap stored = wideColumn("factor_day", "UNSTORED");
    EXPECT_TRUE(sameValues(
        stored,
        onRows(stored, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                      saveQuery(f)))));
}

TEST_F(FactorStoreTest, AWithdrawalKeepsAnEarlierDefinitionWhoseColumnAnEarlierStoreMarked) {
    // The stored definition's column carries the mark of an earlier store
    // (its formula alone). A save of another formula whose values cannot be
    // stored withdraws its own definition only: the earlier one stands with
    // its values.
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    Factor f = maFactor("KEPTOLD", 3);
    f.needSaveValue(true);
    driver->saveFactor(f);
    const ValueMap before = wideColumn("factor_day", "KEPTOLD");
    markWithFormulaAlone("factor_day", "KEPTOLD");

    RelayedStore relayed(db->name());
    Factor changed = f;
    changed.formula(MA(CLOSE(), 5));
    LogCapture log;
    relayed.saveLosingTheCopyTwice(changed);
    EXPECT_EQ(log.count(spdlog::level::err, "could not be stored: its definition is withdrawn"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::err, "with the earlier ones"), 0u);
    waitForMutations();
    // The current definition is the earlier one again.
    const std::vector<Factor> active = driver->getAllFactors();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].formula().str(), f.formula().str());
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "KEPTOLD"), before));
}

// A save whose links (its lease's among them) are cut for good while it
// copies the table: it can neither store its values nor withdraw its
// definition. The next holder of the lease (a save of another factor, in
// another driver) finds the factor active without values and computes
// them, saying so; afterwards no factor stands without values.
TEST_F(FactorStoreTest, ASaveCutOffForGoodIsMendedByTheNextHolder) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    driver->setLeaseTimeout(kMinLeaseTimeout);
    RelayedStore relayed(db->name());
    relayed.driver->setLeaseTimeout(kMinLeaseTimeout);
    Factor f = maFactor("CUTOFF", 3);
    f.needSaveValue(true);
    relayed.proxy.dropReplyTo("INSERT INTO `factor_day_new_", Reply::Whole, false);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        while (!relayed.proxy.replyDropped() && !done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        relayed.proxy.stop();  // for good: connecting is refused from now on
    });
    {
        LogCapture log;
        relayed.driver->saveFactor(f);
        done = true;
        cutter.join();
        EXPECT_TRUE(relayed.proxy.replyDropped());
        EXPECT_GE(log.count(spdlog::level::err), 1u);
    }
    // Whatever the cut-off save left, the next holder puts right.
    LogCapture log;
    Factor other = maFactor("NEXT_ONE", 4);
    other.needSaveValue(true);
    driver->saveFactor(other);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    waitForMutations();
    const std::vector<std::string> columns = columnsOf("factor_day");
    for (const Factor& a : driver->getAllFactors()) {
        ASSERT_NE(std::find(columns.begin(), columns.end(), a.name()), columns.end())
            << a.name() << " is active without values";
        const ValueMap stored = wideColumn("factor_day", a.name());
        EXPECT_TRUE(sameValues(
            stored,
            onRows(stored, computedValues(a.formula(), {market->stocks()[0], market->stocks()[1]},
                                          saveQuery(a)))))
            << a.name();
    }
    if (driver->hasFactor("CUTOFF", KQuery::DAY)) {
        EXPECT_EQ(log.count(spdlog::level::warn,
                            "Factor 'CUTOFF' (DAY) is active without its values in factor_day"),
                  1u);
    }
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

TEST_F(FactorStoreTest, ADroppedAnswerToAPriceListReplaceEndsAsACleanReplace) {
    RelayedStore relayed(db->name());
    const Stock s = market->stocks()[0];
    auto day = [](int d) { return Datetime(2024, 1, d); };
    const std::vector<Drop> drops = {
        {"INSERT INTO factor_{}_day_values", Reply::AfterInsertData, 0},  // the new rows
        {"DELETE WHERE", Reply::Whole, 0},
        {"INSERT INTO factor_{}_day_values", Reply::AfterInsertData, 1},  // copies put back
    };
    for (size_t i = 0; i < drops.size(); ++i) {
        const Drop& d = drops[i];
        const Factor priced(fmt::format("priced{}", i), PRICELIST(), KQuery::DAY, "", "", true);
        const std::string table = fmt::format("factor_priced{}_day_values", i);
        // Held: two copies of (2nd, 1) and (3rd, 2); wanted: one (2nd, 1),
        // (3rd, 5) and (4th, 3).
        driver->savePriceList(priced, s.market(), s.code(), {day(2), day(2), day(3)}, {1, 1, 2},
                              true);
        ASSERT_EQ(count("SELECT count() FROM " + table), 3u);
        relayed.drop(d, fmt::format("priced{}", i));
        LogCapture log;
        relayed.driver->savePriceList(priced, s.market(), s.code(), {day(2), day(3), day(4)},
                                      {1, 5, 3}, true);
        EXPECT_TRUE(relayed.proxy.replyDropped()) << caseName(d);
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << caseName(d);
        EXPECT_GE(log.count(spdlog::level::warn), 1u) << caseName(d);
        qvx::waitForMutations(*conn, "", {table});
        EXPECT_EQ(rows("SELECT concat(toString(toUInt64(date)), ' ', toString(value)) FROM " +
                       table + " ORDER BY date, value"),
                  (std::vector<std::string>{fmt::format("{} 1", chSeconds(day(2))),
                                            fmt::format("{} 5", chSeconds(day(3))),
                                            fmt::format("{} 3", chSeconds(day(4)))}))
            << caseName(d);
    }
}

TEST_F(FactorStoreTest, APriceListAppendInTheLastStoredSecondIsStoredOnceAfterALink) {
    // The new first row falls later in the second of the stored one, with its
    // value: both are stored as the same row.
    const Stock s = market->stocks()[0];
    const Datetime t0(2024, 1, 5);
    DatetimeList dates{t0 + Milliseconds(700)};
    PriceList values{5.0};
    for (int i = 1; i <= 1000; ++i) {
        dates.push_back(t0 + Days(i));
        values.push_back(i);
    }
    struct Case {
        const char* name;
        std::function<void(test::TcpProxy&, const std::string&)> arm;
    };
    const Case cases[] = {
        {"CLEAN", [](test::TcpProxy&, const std::string&) {}},
        {"CUT", [](test::TcpProxy& p,
                   const std::string& table) { p.cutClientAfter("INSERT INTO " + table, 10'000); }},
        {"LOST",
         [](test::TcpProxy& p, const std::string& table) {
             p.dropReplyTo("INSERT INTO " + table, Reply::AfterInsertData);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Factor f(fmt::format("APPEND_{}", c.name), PRICELIST(), KQuery::DAY, "", "", true);
        std::string table = fmt::format("factor_append_{}_day_values", c.name);
        std::transform(table.begin(), table.end(), table.begin(),
                       [](unsigned char ch) { return char(std::tolower(ch)); });
        RelayedStore relayed(db->name());
        relayed.driver->savePriceList(f, s.market(), s.code(), {t0 + Milliseconds(200)}, {5.0},
                                      false);
        ASSERT_EQ(count("SELECT count() FROM " + table), 1u);
        c.arm(relayed.proxy, table);
        LogCapture log;
        relayed.driver->savePriceList(f, s.market(), s.code(), dates, values, false);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_EQ(count("SELECT count() FROM " + table), 1002u);
        EXPECT_EQ(count(fmt::format("SELECT count() FROM {} WHERE toUInt64(date)={}", table,
                                    t0.timestampUTC() / 1000000)),
                  2u);
    }
}
