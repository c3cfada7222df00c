// The lease of a wide table against the test server: renewed on its own
// while its holder works, taken over from a holder that stopped renewing
// (who then stops), a lost race decided from what the lease table holds
// whatever code the server answers with (18.16's and a current server's,
// the latter played through a relay), and a lease table dropped while the
// lease is held.
#include "factor_fixture.h"

#include "factor/FactorLease.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qvx;
using namespace factor_test;

namespace {

// The column of the lease table while it is held: its seconds.
uint64_t heldUntil(const std::string& column) {
    const std::string prefix = "held until ";
    if (column.rfind(prefix, 0) != 0) return 0;
    return std::stoull(column.substr(prefix.size()));
}

}  // namespace

TEST_F(FactorStoreTest, AHeldLeaseIsRenewedWhileItsHolderWorksAndWaitersWait) {
    auto connect = [&] {
        return std::make_shared<ClickHouseConnect>(test::serverParam(db->name()));
    };
    std::optional<TableLease> held;
    held.emplace(connect, "factor_day", std::chrono::seconds(2));
    const uint64_t first = heldUntil(columnsOf("factor_lease_day").at(0));
    ASSERT_GT(first, 0u);

    // A waiter does not get it while the holder renews, long past its 2 s.
    std::atomic<bool> taken{false};
    LogCapture log;
    std::thread waiter([&] {
        TableLease second(connect, "factor_day", std::chrono::seconds(2));
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(taken);
    EXPECT_GT(heldUntil(columnsOf("factor_lease_day").at(0)), first + 1);
    held.reset();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(log.count(spdlog::level::warn), 0u);
    EXPECT_GE(
        log.count(spdlog::level::info, "Waiting for factor_day: another operation changes it"), 1u);
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

TEST_F(FactorStoreTest, AHolderWhoseLeaseWasTakenOverStops) {
    // The first holder's link goes away: its renewals fail, and its lease
    // runs out.
    test::TcpProxy proxy(*test::testServer());
    auto firstConnect = [&] {
        return std::make_shared<ClickHouseConnect>(test::paramForPort(proxy.port(), db->name()));
    };
    auto connect = [&] {
        return std::make_shared<ClickHouseConnect>(test::serverParam(db->name()));
    };
    std::optional<TableLease> first;
    first.emplace(firstConnect, "factor_day", std::chrono::seconds(1));
    EXPECT_EQ(columnsOf("factor_lease_day").size(), 1u);
    EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
    LogCapture log;
    proxy.stop();
    {
        const auto start = std::chrono::steady_clock::now();
        TableLease second(connect, "factor_day", std::chrono::seconds(60));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
        proxy.start();
        EXPECT_THROW(first->confirm(), qvx::exception);
        EXPECT_THROW(first->renewIfDue(), qvx::exception);
        first.reset();  // gives back nothing: the lease is not its own
        EXPECT_EQ(log.count(spdlog::level::warn, "had been taken over before it was given back"),
                  1u);
        EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
    }
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

// The answer of the server to the losing ALTER differs by version (18.16:
// code 44, "Cannot find column ... to drop"; current servers: code 10,
// NOT_FOUND_COLUMN_IN_BLOCK): either way the save reads the lease table,
// finds the lease another's, and waits for it.
TEST_F(FactorStoreTest, ALostLeaseRaceMakesASaveWaitWhateverCodeTheServerAnswers) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    struct Case {
        int32_t code;  // 0: the server's own answer (44)
        const char* name;
    };
    for (const Case& c : {Case{0, "CODE44"}, Case{10, "CODE10"}}) {
        test::TcpProxy proxy(*test::testServer());
        if (c.code != 0) proxy.rewriteExceptionCode(44, c.code);
        Parameter settings = storeSettings(db->name());
        settings.set<std::string>("port", std::to_string(proxy.port()));
        StockManager::instance().setBaseInfoDriverParameter(settings);
        ClickHouseFactorDriver relayed;
        StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));

        // A lease that ran out: the save reads it and replaces it, but
        // another operation takes it first, right after the save read it.
        const uint64_t now = count("SELECT toUInt64(now())");
        const std::string dead = fmt::format("held until {} by dead", now - 1);
        ASSERT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
        exec(fmt::format("ALTER TABLE factor_lease_day DROP COLUMN `free`, ADD COLUMN `{}` UInt8",
                         dead));
        const std::string other = fmt::format("held until {} by other", now + 2);
        proxy.armAtServerText(dead, test::TcpProxy::Action{false, false, [&] {
                                                               exec(fmt::format(
                                                                   "ALTER TABLE factor_lease_day "
                                                                   "DROP COLUMN `{}`, ADD COLUMN "
                                                                   "`{}` UInt8",
                                                                   dead, other));
                                                           }});
        Factor f = maFactor(c.name, 3);
        f.needSaveValue(true);
        LogCapture log;
        relayed.saveFactor(f);
        EXPECT_TRUE(proxy.fired()) << c.name;
        EXPECT_EQ(proxy.rewrittenExceptions(), c.code != 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << c.name;
        EXPECT_GE(log.count(spdlog::level::info,
                            "Waiting for factor_day: another operation changes it (other holds"),
                  1u)
            << c.name;
        EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u)
            << c.name;
        const ValueMap stored = wideColumn("factor_day", f.name());
        EXPECT_TRUE(sameValues(
            stored,
            onRows(stored, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                          saveQuery(f)))))
            << c.name;
        EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"})) << c.name;
    }
}

TEST_F(FactorStoreTest, ALeaseTableDroppedWhileTheLeaseIsHeldIsMadeAgain) {
    auto connect = [&] {
        return std::make_shared<ClickHouseConnect>(test::serverParam(db->name()));
    };
    LogCapture log;
    {
        TableLease lease(connect, "factor_day", std::chrono::seconds(30));
        exec("DROP TABLE factor_lease_day");
        EXPECT_NO_THROW(lease.confirm());
        ASSERT_EQ(columnsOf("factor_lease_day").size(), 1u);
        EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
        EXPECT_EQ(log.count(spdlog::level::warn, "The lease table factor_lease_day was gone"), 1u);
    }
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));

    // Saves after it was dropped again find it made anew and complete.
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    exec("DROP TABLE factor_lease_day");
    for (const char* name : {"AFTER1", "AFTER2"}) {
        Factor f = maFactor(name, 3);
        f.needSaveValue(true);
        driver->saveFactor(f);
        const ValueMap stored = wideColumn("factor_day", name);
        EXPECT_TRUE(sameValues(
            stored,
            onRows(stored, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                          saveQuery(f)))))
            << name;
    }
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

TEST_F(FactorStoreTest, TheLeaseTimeIsASettingOfTheStore) {
    EXPECT_EQ(ClickHouseFactorDriver::leaseTimeoutSetting(Parameter()), kDefaultLeaseTimeout);
    EXPECT_EQ(kDefaultLeaseTimeout, std::chrono::seconds(30));
    Parameter p;
    p.set<std::string>(kLeaseTimeoutKey, "12");
    EXPECT_EQ(ClickHouseFactorDriver::leaseTimeoutSetting(p), std::chrono::seconds(12));
    Parameter n;
    n.set<int>(kLeaseTimeoutKey, 7);
    EXPECT_EQ(ClickHouseFactorDriver::leaseTimeoutSetting(n), std::chrono::seconds(7));
    Parameter zero;
    zero.set<int>(kLeaseTimeoutKey, 0);
    EXPECT_THROW(ClickHouseFactorDriver::leaseTimeoutSetting(zero), qvx::exception);
    // The floor: a shorter lease would be taken over from live holders.
    EXPECT_EQ(kMinLeaseTimeout, std::chrono::seconds(5));
    Parameter floor;
    floor.set<std::string>(kLeaseTimeoutKey, "5");
    EXPECT_EQ(ClickHouseFactorDriver::leaseTimeoutSetting(floor), std::chrono::seconds(5));
    for (const std::string below : {"1", "4"}) {
        Parameter b;
        b.set<std::string>(kLeaseTimeoutKey, below);
        try {
            ClickHouseFactorDriver::leaseTimeoutSetting(b);
            ADD_FAILURE() << below << " was taken";
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "factor_lease_timeout is a number of seconds, 5 or more (a shorter lease "
                          "is taken over from live holders), not " +
                          below + "!"),
                      std::string::npos)
                << e.what();
        }
    }

    // A store made with the setting holds its leases that long.
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>(kLeaseTimeoutKey, "100");
    StockManager::instance().setBaseInfoDriverParameter(settings);
    ClickHouseFactorDriver store;
    std::atomic<uint64_t> until{0};
    std::atomic<uint64_t> now{0};
    Factor f = maFactor("SETTING", 3);
    f.needSaveValue(true);
    // Read while the save holds the lease: its batches are logged under it.
    std::thread watcher([&] {
        ClickHouseConnect c(test::serverParam(db->name()));
        for (int i = 0; i < 400 && until == 0; ++i) {
            c.select(
                "SELECT name, toUInt64(now()) FROM system.columns WHERE "
                "database=currentDatabase() AND table='factor_lease_day'",
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) return;
                    const std::string name(b[0]->As<clickhouse::ColumnString>()->At(0));
                    if (heldUntil(name) != 0) {
                        now = b[1]->As<clickhouse::ColumnUInt64>()->At(0);
                        until = heldUntil(name);
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    store.saveFactor(f);
    watcher.join();
    ASSERT_NE(until.load(), 0u);
    // One second beyond the time set: the lease lasts at least that long
    // however far into its second it was taken.
    EXPECT_GE(until - now, 96u);
    EXPECT_LE(until - now, 101u);
}

TEST_F(FactorStoreTest, ALeaseWhoseLinkBrokeForGoodIsGivenBackOnAFreshConnection) {
    // The lease's first connection goes through a relay that then stops;
    // the ones made after it reach the server directly.
    test::TcpProxy proxy(*test::testServer());
    std::atomic<int> made{0};
    auto connect = [&] {
        const bool first = made++ == 0;
        Parameter p =
            test::paramForPort(first ? proxy.port() : test::testServer()->port, db->name());
        // The relay stops for good: its reconnects are given up after a second.
        if (first) p.set<int>("connect_timeout", 1);
        return std::make_shared<ClickHouseConnect>(p);
    };
    LogCapture log;
    {
        TableLease lease(connect, "factor_day", std::chrono::seconds(30));
        EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
        proxy.stop();
    }
    EXPECT_GE(made.load(), 2);
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
    EXPECT_EQ(log.count(spdlog::level::warn, "was not given back"), 0u);
}

TEST_F(FactorStoreTest, ALeaseThatCannotBeGivenBackIsLeftToRunOutWithAWarning) {
    // Every connection of the lease goes through a relay that then stops:
    // both tries to give it back fail, and only the second one is logged.
    test::TcpProxy proxy(*test::testServer());
    auto connect = [&] {
        Parameter p = test::paramForPort(proxy.port(), db->name());
        // The relay stops for good: its connects are given up after a second.
        p.set<int>("connect_timeout", 1);
        return std::make_shared<ClickHouseConnect>(p);
    };
    LogCapture log;
    {
        TableLease lease(connect, "factor_day", std::chrono::seconds(30));
        proxy.stop();
    }
    EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day was not given back ("), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "); it runs out by itself."), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "not given back"), 0u);
}
