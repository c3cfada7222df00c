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

#include "common_clickhouse/testing/TcpProxy.h"
#include "factor/FactorLease.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Starts this program again as a helper with the given order, running the
// helper tests that `filter` selects.
pid_t startHelper(const std::string& order,
                  const std::string& helperFilter = "FactorSaveHelper.SavesItsFactorsRound",
                  const char* variable = kHelperOrder) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(variable) + "=" + order);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + helperFilter;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

bool running(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == 0; }

// A folder of the test's own for the files by which it and its helpers
// meet; removed with what it holds.
struct MeetingFolder {
    MeetingFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvx-meet-XXXXXX").string();
        path = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~MeetingFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes the file whole at once (a reader never sees part of it).
    void put(const std::string& name, const std::string& text) const {
        const std::string tmp = file(name + ".part");
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, file(name));
    }
    std::string path;
};

// Waits for a file, up to `limit`; its text, or none.
std::optional<std::string> awaitFile(const std::string& path, std::chrono::seconds limit,
                                     const std::function<bool()>& stillWorthIt = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        if (stillWorthIt && !stillWorthIt() && !std::filesystem::exists(path)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// Ends a helper that is still running when the test ends early.
struct HelperGuard {
    explicit HelperGuard(pid_t p) : pid(p) {}
    ~HelperGuard() {
        if (pid <= 0) return;
        int status = 0;
        if (running(pid, status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    pid_t pid;
};

// The fixture's market in a helper (its bars are in qvx_data already) and
// the store's settings of the test's database.
MarketFixture helperMarket(const std::string& marketName, const std::string& db) {
    init_global_steal_thread_pool(2);
    MarketSpec spec{4, Datetime(2024, 1, 2), 30};
    spec.market = marketName;
    MarketFixture market = MarketFixture::build(spec);
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db));
    return market;
}

const char* const kRaceOrder = "QVX_FACTOR_RACE_HELPER";
const char* const kRaceName = "RACE";
// The offsets by which one of the two saves of a round starts later.
const int kRaceOffsetsMs[] = {0, 5, 10, 20, 50};
constexpr size_t kRaceRounds = 10;

Factor raceFactor(int n) {
    return Factor(kRaceName, MA(CLOSE(), n), KQuery::DAY, "", "", true, Datetime(2024, 1, 3),
                  Block(), KQuery::NO_RECOVER);
}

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
                        "it (gone holds its lease until"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const ValueMap taken = wideColumn("factor_day", "TAKEN");
    EXPECT_TRUE(sameValues(
        taken, onRows(taken, computedValues(f.formula(), {market->stocks()[0], market->stocks()[1]},
                                            saveQuery(f)))));
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

// The helper of the race: "<database> <market> <MA length> <rounds> <folder>
// <who>"; in each round it waits for its file "go-<round>-<who>", waits the
// milliseconds it holds, saves its factor and writes "done-<round>-<who>".
TEST(FactorSaveHelper, SavesOneNameWhenTold) {
    const char* order = std::getenv(kRaceOrder);
    if (!order) GTEST_SKIP() << "run by TwoSavesOfOneNameEndWithTheLaterDefinitionsValues only";
    QVX_REQUIRE_CLICKHOUSE();
    std::istringstream in(order);
    std::string db, marketName, folder, who;
    int n = 0;
    size_t rounds = 0;
    in >> db >> marketName >> n >> rounds >> folder >> who;
    const MarketFixture market = helperMarket(marketName, db);
    ClickHouseFactorDriver driver;
    LogCapture log;
    for (size_t r = 0; r < rounds; ++r) {
        const auto go =
            awaitFile(fmt::format("{}/go-{}-{}", folder, r, who), std::chrono::seconds(60));
        ASSERT_TRUE(go) << "round " << r;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*go)));
        driver.saveFactor(raceFactor(n));
        std::ofstream(fmt::format("{}/done-{}-{}", folder, r, who)) << "";
    }
    for (const LogRecord& rec : log.records()) {
        if (rec.level >= spdlog::level::err) ADD_FAILURE() << rec.message;
    }
}

TEST_F(FactorStoreTest, TwoSavesOfOneNameEndWithTheLaterDefinitionsValues) {
    const StockList all = StockManager::instance().getStockList();
    Factor base("BASE", MA(CLOSE(), 3), KQuery::DAY, "", "", true, Datetime(2024, 1, 3), Block(),
                KQuery::NO_RECOVER);
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    driver->saveFactor(base);
    const ValueMap rowsOfTable = wideColumn("factor_day", "BASE");

    MeetingFolder meet;
    ASSERT_FALSE(meet.path.empty());
    const size_t rounds = kRaceRounds * std::size(kRaceOffsetsMs);
    auto start = [&](int n, const char* who) {
        return startHelper(fmt::format("{} {} {} {} {} {}", db->name(), market->spec().market, n,
                                       rounds, meet.path, who),
                           "FactorSaveHelper.SavesOneNameWhenTold", kRaceOrder);
    };
    const pid_t a = start(5, "A");
    const pid_t b = start(10, "B");
    HelperGuard guardA(a), guardB(b);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    // Whether a helper still runs (its status kept once it has ended).
    int statusA = 0, statusB = 0;
    bool aEnded = false, bEnded = false;
    auto runs = [](pid_t pid, int& status, bool& ended) {
        if (!ended && waitpid(pid, &status, WNOHANG) != 0) ended = true;
        return !ended;
    };
    std::vector<std::string> wrong;
    for (size_t r = 0; r < rounds; ++r) {
        // One save starts at once, the other later by the round's offset;
        // which one is later changes every ten rounds.
        const int offset = kRaceOffsetsMs[r % std::size(kRaceOffsetsMs)];
        const bool aLater = (r / std::size(kRaceOffsetsMs)) % 2 == 1;
        meet.put(fmt::format("go-{}-A", r), std::to_string(aLater ? offset : 0));
        meet.put(fmt::format("go-{}-B", r), std::to_string(aLater ? 0 : offset));
        for (const char* who : {"A", "B"}) {
            const bool isA = who[0] == 'A';
            ASSERT_TRUE(awaitFile(
                meet.file(fmt::format("done-{}-{}", r, who)), std::chrono::seconds(60),
                [&] { return isA ? runs(a, statusA, aEnded) : runs(b, statusB, bEnded); }))
                << "round " << r << " " << who;
        }
        const Factor active = driver->getFactor(kRaceName, KQuery::DAY);
        const ValueMap expected =
            onRows(rowsOfTable, computedValues(active.formula(), all, saveQuery(active)));
        const ::testing::AssertionResult same =
            sameValues(wideColumn("factor_day", kRaceName), expected);
        if (!same) {
            wrong.push_back(fmt::format("round {} (offset {} ms, {} later, active {}): {}", r,
                                        offset, aLater ? "A" : "B", active.formula().name(),
                                        same.message()));
        }
    }
    if (!aEnded) waitpid(a, &statusA, 0);
    if (!bEnded) waitpid(b, &statusB, 0);
    guardA.pid = guardB.pid = 0;
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << statusA;
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0) << statusB;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << rounds
                               << " rounds wrong, first: " << (wrong.empty() ? "" : wrong.front());
    EXPECT_EQ(count("SELECT count() FROM factor_day"),
              count("SELECT uniqExact(market, code, date) FROM factor_day"));
    EXPECT_EQ(
        rows("SELECT name FROM system.tables WHERE database=currentDatabase() ORDER BY name"),
        (std::vector<std::string>{"factor_day", "factor_lease_day", "factor_meta", "factor_set"}));
}

// The helper of the kill: "<database> <market> <folder>". Its store reaches
// the server through a relay that keeps the answer to the rebuild's copy
// back: the save holds the lease mid-rebuild, with factor_day_new made and
// filled, until the test kills it; it writes "held" then.
const char* const kKillOrder = "QVX_FACTOR_KILL_HELPER";

TEST(FactorSaveHelper, HoldsTheLeaseMidRebuild) {
    const char* order = std::getenv(kKillOrder);
    if (!order) GTEST_SKIP() << "run by ASaveKilledMidRebuildCostsOneLeaseTime only";
    QVX_REQUIRE_CLICKHOUSE();
    std::istringstream in(order);
    std::string db, marketName, folder;
    in >> db >> marketName >> folder;
    const MarketFixture market = helperMarket(marketName, db);
    test::TcpProxy proxy(*test::testServer());
    Parameter settings = storeSettings(db);
    settings.set<std::string>("port", std::to_string(proxy.port()));
    StockManager::instance().setBaseInfoDriverParameter(settings);
    ClickHouseFactorDriver driver;
    proxy.dropReplyTo("INSERT INTO `factor_day_new_", test::TcpProxy::Reply::Whole, false);
    std::thread tell([&] {
        while (!proxy.replyDropped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ofstream(folder + "/held") << "";
    });
    tell.detach();
    driver.saveFactor(raceFactor(7));
    ADD_FAILURE() << "the save returned; it was to be killed";
}

TEST_F(FactorStoreTest, ASaveKilledMidRebuildCostsOneLeaseTime) {
    ASSERT_EQ(kDefaultLeaseTimeout, std::chrono::seconds(30));
    const StockList all = StockManager::instance().getStockList();
    Factor base("BASE", MA(CLOSE(), 3), KQuery::DAY, "", "", true, Datetime(2024, 1, 3), Block(),
                KQuery::NO_RECOVER);
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    driver->saveFactor(base);
    const ValueMap before = wideColumn("factor_day", "BASE");
    const uint64_t rowCount = count("SELECT count() FROM factor_day");

    MeetingFolder meet;
    ASSERT_FALSE(meet.path.empty());
    const pid_t helper =
        startHelper(fmt::format("{} {} {}", db->name(), market->spec().market, meet.path),
                    "FactorSaveHelper.HoldsTheLeaseMidRebuild", kKillOrder);
    HelperGuard guard(helper);
    ASSERT_GT(helper, 0);
    int status = 0;
    ASSERT_TRUE(awaitFile(meet.file("held"), std::chrono::seconds(60),
                          [&] { return running(helper, status); }));
    // The copy has reached the server; the holder renews its lease until it
    // is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(columnsOf("factor_lease_day").at(0).rfind("held until ", 0), 0u);
    kill(helper, SIGKILL);
    waitpid(helper, &status, 0);
    guard.pid = 0;

    // Another process's save of that K type: within two lease times, with
    // a warning that it took over.
    Factor after("LATER_ONE", MA(CLOSE(), 4), KQuery::DAY, "", "", true, Datetime(2024, 1, 3),
                 Block(), KQuery::NO_RECOVER);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    driver->saveFactor(after);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2 * kDefaultLeaseTimeout);
    EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
    // A waiter says who holds the lease at intervals.
    EXPECT_GE(
        log.count(spdlog::level::info, "Waiting for factor_day: another operation changes it"),
        took > std::chrono::seconds(12) ? 2u : 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);

    // No value lost or doubled; the killed rebuild's tables are gone.
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "BASE"), before));
    EXPECT_TRUE(sameValues(wideColumn("factor_day", "LATER_ONE"),
                           onRows(before, computedValues(after.formula(), all, saveQuery(after)))));
    EXPECT_EQ(count("SELECT count() FROM factor_day"), rowCount);
    EXPECT_EQ(count("SELECT uniqExact(market, code, date) FROM factor_day"), rowCount);
    EXPECT_EQ(
        rows("SELECT name FROM system.tables WHERE database=currentDatabase() ORDER BY name"),
        (std::vector<std::string>{"factor_day", "factor_lease_day", "factor_meta", "factor_set"}));
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}

// The helper of the exit: "<database>"; takes the lease of factor_day and
// leaves the process by exit() while it holds it.
const char* const kExitOrder = "QVX_FACTOR_EXIT_HELPER";

TEST(FactorSaveHelper, ExitsHoldingTheLease) {
    const char* order = std::getenv(kExitOrder);
    if (!order) GTEST_SKIP() << "run by ANormalExitGivesTheLeaseBack only";
    QVX_REQUIRE_CLICKHOUSE();
    const std::string db = order;
    new TableLease([db] { return std::make_shared<ClickHouseConnect>(test::serverParam(db)); },
                   "factor_day", std::chrono::seconds(600));
    std::exit(0);
}

TEST_F(FactorStoreTest, ANormalExitGivesTheLeaseBack) {
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    ASSERT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
    const pid_t helper =
        startHelper(db->name(), "FactorSaveHelper.ExitsHoldingTheLease", kExitOrder);
    HelperGuard guard(helper);
    ASSERT_GT(helper, 0);
    int status = 0;
    waitpid(helper, &status, 0);
    guard.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
}
