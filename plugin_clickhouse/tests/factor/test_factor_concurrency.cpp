// Changes of one wide value table from several processes at once, against
// the test server: two processes (this program run again as a helper, see
// FactorSaveHelper) each save factors of their own of one K type again and
// again while this one loads a stored factor; afterwards every factor holds
// exactly its direct computation, no row is doubled and no stray table is
// left. And the lease that keeps those changes apart: one whose holder died
// is taken over once it runs out, and a holder whose lease was taken over
// stops.
#include "factor_fixture.h"

#include "factor/FactorLease.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

using namespace qvx;
using namespace factor_test;

namespace {

// The helper's order: "<database> <market> <name prefix> <rounds>".
const char* const kHelperOrder = "QVX_FACTOR_SAVE_HELPER";
constexpr size_t kFactorsPerHelper = 3;
constexpr size_t kRounds = 4;

// The formula a helper saves for its factor k in round r: another one each
// round, so that every save drops the column and rebuilds the table.
Indicator helperFormula(size_t k, size_t round) {
    return MA(CLOSE(), static_cast<int>(2 + (k + round) % 3));
}

Factor helperFactor(const std::string& name, size_t k, size_t round) {
    return Factor(name, helperFormula(k, round), KQuery::DAY, "", "", true, Datetime(2024, 1, 3),
                  Block(), KQuery::NO_RECOVER);
}

std::string helperName(const std::string& prefix, size_t k) {
    return fmt::format("{}{}", prefix, k);
}

// Starts this program again as a helper with the given order.
pid_t startHelper(const std::string& order) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kHelperOrder) + "=" + order);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=FactorSaveHelper.*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

bool running(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == 0; }

}  // namespace

// The helper's side: without an order it has nothing to do.
TEST(FactorSaveHelper, SavesItsFactorsRound) {
    const char* order = std::getenv(kHelperOrder);
    if (!order) GTEST_SKIP() << "run by TwoProcessesSaveFactorsOfOneKTypeAtOnce only";
    QVX_REQUIRE_CLICKHOUSE();
    std::istringstream in(order);
    std::string db, marketName, prefix;
    size_t rounds = 0;
    in >> db >> marketName >> prefix >> rounds;
    init_global_steal_thread_pool(2);
    // The same market as the test's (its bars are in qvx_data already).
    MarketSpec spec{4, Datetime(2024, 1, 2), 30};
    spec.market = marketName;
    const MarketFixture market = MarketFixture::build(spec);
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db));
    ClickHouseFactorDriver driver;
    LogCapture log;
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < kFactorsPerHelper; ++k) {
            driver.saveFactor(helperFactor(helperName(prefix, k), k, r));
        }
    }
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    for (const LogRecord& r : log.records()) {
        if (r.level >= spdlog::level::err) ADD_FAILURE() << r.message;
    }
}

TEST_F(FactorStoreTest, TwoProcessesSaveFactorsOfOneKTypeAtOnce) {
    const StockList all = StockManager::instance().getStockList();
    Factor base("BASE", MA(CLOSE(), 3), KQuery::DAY, "", "", true, Datetime(2024, 1, 3), Block(),
                KQuery::NO_RECOVER);
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    driver->saveFactor(base);
    const KQuery query = saveQuery(base);
    auto load = [&] {
        const std::vector<IndicatorList> rows =
            driver->loadIndicatorValues({base.formula()}, all, query, false, false, false, {});
        ValueMap out;
        for (size_t i = 0; i < rows.size(); ++i) {
            const ValueMap one = indicatorValues(rows[i].at(0), all[i]);
            out.insert(one.begin(), one.end());
        }
        return out;
    };
    const ValueMap before = load();
    ASSERT_TRUE(sameValues(before, computedValues(base.formula(), all, query)));

    const pid_t a =
        startHelper(fmt::format("{} {} A {}", db->name(), market->spec().market, kRounds));
    const pid_t b =
        startHelper(fmt::format("{} {} B {}", db->name(), market->spec().market, kRounds));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    // Loads while the two save: each one whole, never empty.
    LogCapture log;
    size_t loads = 0;
    int statusA = 0, statusB = 0;
    bool aRuns = true, bRuns = true;
    while ((aRuns = aRuns && running(a, statusA)) | (bRuns = bRuns && running(b, statusB))) {
        const ValueMap got = load();
        ASSERT_FALSE(got.empty()) << "load " << loads;
        ASSERT_TRUE(sameValues(got, before)) << "load " << loads;
        ++loads;
    }
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << statusA;
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0) << statusB;
    EXPECT_GT(loads, 0u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);

    // Every factor of both holds its last formula's values, computed
    // directly; the base factor is untouched.
    const ValueMap rowsOfTable = wideColumn("factor_day", "BASE");
    for (const char* prefix : {"A", "B"}) {
        for (size_t k = 0; k < kFactorsPerHelper; ++k) {
            const std::string name = helperName(prefix, k);
            const ValueMap computed = computedValues(helperFormula(k, kRounds - 1), all,
                                                     saveQuery(helperFactor(name, k, 0)));
            EXPECT_TRUE(sameValues(wideColumn("factor_day", name), onRows(rowsOfTable, computed)))
                << name;
            EXPECT_TRUE(driver->hasFactor(name, KQuery::DAY)) << name;
        }
    }
    EXPECT_TRUE(
        sameValues(rowsOfTable, onRows(rowsOfTable, computedValues(base.formula(), all, query))));
    EXPECT_EQ(count("SELECT count() FROM factor_day"),
              count("SELECT uniqExact(market, code, date) FROM factor_day"));
    EXPECT_EQ(columnsOf("factor_day").size(), 3u + 1u + 2u * kFactorsPerHelper);
    EXPECT_EQ(
        rows("SELECT name FROM system.tables WHERE database=currentDatabase() ORDER BY name"),
        (std::vector<std::string>{"factor_day", "factor_lease_day", "factor_meta", "factor_set"}));
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

TEST_F(FactorStoreTest, ALeaseWhoseHolderDiedIsTakenOverOnceItRunsOut) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    ASSERT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
    // A holder that took the lease until two seconds from now and is gone.
    const uint64_t now = count("SELECT toUInt64(now())");
    exec(
        fmt::format("ALTER TABLE factor_lease_day DROP COLUMN `free`, ADD COLUMN `held until {} "
                    "by gone` UInt8",
                    now + 2));
    Factor f = maFactor("TAKEN", 3);
    f.needSaveValue(true);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    driver->saveFactor(f);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(log.count(spdlog::level::info,
                        "Waiting for factor_day: another operation changes "
                        "it (held until"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const ValueMap taken = wideColumn("factor_day", "TAKEN");
    EXPECT_TRUE(sameValues(
        taken, onRows(taken, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                            saveQuery(f)))));
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

TEST_F(FactorStoreTest, AHolderWhoseLeaseWasTakenOverStops) {
    auto connect = [&] {
        return std::make_shared<ClickHouseConnect>(test::serverParam(db->name()));
    };
    std::optional<TableLease> first;
    first.emplace(connect, "factor_day", std::chrono::seconds(1));
    EXPECT_EQ(columnsOf("factor_lease_day").size(), 1u);
    EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    LogCapture log;
    {
        TableLease second(connect, "factor_day", std::chrono::seconds(60));
        EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
        EXPECT_THROW(first->confirm(), qvx::exception);
        first.reset();  // gives back nothing: the lease is not its own
        EXPECT_EQ(log.count(spdlog::level::warn, "had been taken over before it was given back"),
                  1u);
        EXPECT_EQ(columnsOf("factor_lease_day")[0].rfind("held until ", 0), 0u);
    }
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}
