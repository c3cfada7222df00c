// A holder of a wide table's lease that is stopped (SIGSTOP: Ctrl-Z, a
// paused machine, a debugger) for longer than its lease and then goes on,
// against the test server, with the lease at its floor. Process A (this
// program run again as a helper) saves a factor, or removes one, and stops
// itself at one of the steps where it changes tables; meanwhile this process
// (B) takes the lease over and saves the same name with another formula, or
// another factor of the K type; then A goes on. Afterwards every active
// factor holds exactly its direct computation, none stands without values,
// no table of a rebuild or fence is left, and A has said at error level
// that it lost the lease. And three processes saving at once at the floor
// never take the lease from a live holder.
#include "factor_fixture.h"

#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

using namespace qvx;
using namespace factor_test;

namespace {

const char* const kPauseOrder = "QVX_FACTOR_PAUSE_HELPER";
const char* const kFloorOrder = "QVX_FACTOR_FLOOR_HELPER";

// Where A stops itself: the log line right before the step (the lease was
// checked just before the swap's and the drop's line), or, for the copy,
// once the rebuild's INSERT has reached the server and its answer is held.
struct PauseCase {
    const char* name;
    const char* stopAt;  // a debug line; empty: during the rebuild's INSERT
    bool removal;        // A removes the factor instead of saving it
};
const PauseCase kCases[] = {
    {"before-staging", "Rebuilding factor_day with the column", false},
    {"during-insert", "", false},
    {"before-swap", "Swapping factor_day_new_", false},
    {"before-drop", "Dropping the value column", true},
};

Factor dayFactor(const std::string& name, int n) {
    return Factor(name, MA(CLOSE(), n), KQuery::DAY, "", "", true, Datetime(2024, 1, 3), Block(),
                  KQuery::NO_RECOVER);
}

pid_t startHelper(const char* variable, const std::string& order, const std::string& filter) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(variable) + "=" + order);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string f = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), f.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// Ends a helper that still runs (stopped or not) when the test ends.
struct HelperGuard {
    explicit HelperGuard(pid_t p) : pid(p) {}
    ~HelperGuard() {
        if (pid <= 0) return;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);  // ends a stopped process too
            kill(pid, SIGCONT);
            waitpid(pid, &status, 0);
        }
    }
    pid_t pid;
};

// Waits until the helper stops (true) or ends or the limit passes (false).
bool awaitStop(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r == pid) return WIFSTOPPED(status);
        if (r < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The helper's exit status, or -1 when it has not ended within the limit.
int awaitExit(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Stops the process, once, when a record holding `text` is logged.
class StopSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StopSink(std::string text) : m_text(std::move(text)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (m_done || m_text.empty()) return;
        if (std::string_view(msg.payload.data(), msg.payload.size()).find(m_text) ==
            std::string_view::npos) {
            return;
        }
        m_done = true;
        kill(getpid(), SIGSTOP);
    }
    void flush_() override {}

private:
    std::string m_text;
    bool m_done = false;
};

MarketFixture helperMarket(const std::string& marketName, const std::string& db) {
    init_global_steal_thread_pool(2);
    MarketSpec spec{4, Datetime(2024, 1, 2), 30};
    spec.market = marketName;
    MarketFixture market = MarketFixture::build(spec);
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db));
    return market;
}

}  // namespace

// A's side: "<database> <market> <case index>".
TEST(FactorPauseHelper, StopsItselfMidChange) {
    const char* order = std::getenv(kPauseOrder);
    if (!order) GTEST_SKIP() << "run by APausedHolderChangesNothingAfterItsLease only";
    QVX_REQUIRE_CLICKHOUSE();
    std::istringstream in(order);
    std::string db, marketName;
    size_t which = 0;
    in >> db >> marketName >> which;
    const PauseCase& c = kCases[which];
    const MarketFixture market = helperMarket(marketName, db);

    // During the copy: the store reaches the server through a relay that
    // holds the copy's answer back; once it is held the process stops, and
    // when it goes on the link is cut (the copy's outcome is unknown to it).
    std::unique_ptr<test::TcpProxy> proxy;
    std::thread stopper;
    Parameter settings = storeSettings(db);
    if (c.stopAt[0] == 0) {
        proxy = std::make_unique<test::TcpProxy>(*test::testServer());
        settings.set<std::string>("port", std::to_string(proxy->port()));
        proxy->dropReplyTo("INSERT INTO `factor_day_new_", test::TcpProxy::Reply::Whole, false);
        stopper = std::thread([&] {
            while (!proxy->replyDropped())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kill(getpid(), SIGSTOP);
            proxy->cutAll();
        });
    }
    StockManager::instance().setBaseInfoDriverParameter(settings);
    ClickHouseFactorDriver driver;
    driver.setLeaseTimeout(kMinLeaseTimeout);
    LogCapture log;
    auto logger = getQuanvexLogger();
    const auto level = logger->level();
    logger->set_level(spdlog::level::debug);
    logger->sinks().push_back(std::make_shared<StopSink>(c.stopAt));
    if (c.removal) {
        driver.removeFactor("X", KQuery::DAY);
    } else {
        driver.saveFactor(dayFactor("X", 5));
    }
    if (stopper.joinable()) stopper.join();
    logger->sinks().pop_back();
    logger->set_level(level);
    EXPECT_GE(log.count(spdlog::level::err, "lost the lease of factor_day"), 1u);
}

TEST_F(FactorStoreTest, APausedHolderChangesNothingAfterItsLease) {
    const StockList all = StockManager::instance().getStockList();
    driver->setLeaseTimeout(kMinLeaseTimeout);
    for (size_t which = 0; which < std::size(kCases); ++which) {
        const PauseCase& c = kCases[which];
        for (const bool sameName : {true, false}) {
            const std::string label = fmt::format("{}, B saves {}", c.name,
                                                  sameName ? "the same name" : "another factor");
            SCOPED_TRACE(label);
            // A clean table for each run.
            for (const char* t : {"factor_day", "factor_meta"})
                exec(std::string("TRUNCATE TABLE ") + t);
            for (const std::string& column : columnsOf("factor_day")) {
                if (column != "market" && column != "code" && column != "date") {
                    exec(fmt::format("ALTER TABLE factor_day DROP COLUMN `{}`", column));
                }
            }
            driver->fillFactorTableIfEmpty(KQuery::DAY);
            if (c.removal) driver->saveFactor(dayFactor("X", 5));

            const pid_t a = startHelper(
                kPauseOrder, fmt::format("{} {} {}", db->name(), market->spec().market, which),
                "FactorPauseHelper.StopsItselfMidChange");
            HelperGuard guard(a);
            ASSERT_GT(a, 0);
            ASSERT_TRUE(awaitStop(a, std::chrono::seconds(60)));
            // B: takes the lease over once A's has run out, and saves.
            LogCapture log;
            driver->saveFactor(sameName ? dayFactor("X", 10) : dayFactor("Y", 4));
            EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
            EXPECT_EQ(log.count(spdlog::level::err), 0u);
            kill(a, SIGCONT);
            EXPECT_EQ(awaitExit(a, std::chrono::seconds(60)), 0);
            guard.pid = 0;

            // Every active factor holds its direct computation.
            waitForMutations();
            const std::vector<Factor> active = driver->getAllFactors();
            std::vector<std::string> names;
            for (const Factor& f : active) {
                names.push_back(f.name());
                const std::vector<std::string> cols = columnsOf("factor_day");
                ASSERT_NE(std::find(cols.begin(), cols.end(), f.name()), cols.end())
                    << f.name() << " is active without values";
                const ValueMap stored = wideColumn("factor_day", f.name());
                EXPECT_TRUE(sameValues(
                    stored, onRows(stored, computedValues(f.formula(), all, saveQuery(f)))))
                    << f.name();
            }
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected;
            if (sameName) {
                expected = {"X"};  // B's, with MA 10
            } else {
                expected =
                    c.removal ? std::vector<std::string>{"Y"} : std::vector<std::string>{"X", "Y"};
            }
            EXPECT_EQ(names, expected);
            if (sameName) {
                EXPECT_TRUE(sameValues(wideColumn("factor_day", "X"),
                                       onRows(wideColumn("factor_day", "X"),
                                              computedValues(dayFactor("X", 10).formula(), all,
                                                             saveQuery(dayFactor("X", 10))))));
            }
            // No table of a rebuild or a fence is left, and the lease is free.
            EXPECT_EQ(rows("SELECT name FROM system.tables WHERE database=currentDatabase() ORDER "
                           "BY name"),
                      (std::vector<std::string>{"factor_day", "factor_lease_day", "factor_meta",
                                                "factor_set"}));
            EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
            EXPECT_EQ(count("SELECT count() FROM factor_day"),
                      count("SELECT uniqExact(market, code, date) FROM factor_day"));
        }
    }
}

// One of three savers at the floor: "<database> <market> <prefix> <seconds>":
// saves factors of its own, each with another formula every time, until the
// time is up; no lease of a live holder may be taken over meanwhile.
TEST(FactorPauseHelper, SavesAtTheFloor) {
    const char* order = std::getenv(kFloorOrder);
    if (!order) GTEST_SKIP() << "run by AtTheFloorNoLiveHolderIsTakenOver only";
    QVX_REQUIRE_CLICKHOUSE();
    std::istringstream in(order);
    std::string db, marketName, prefix;
    int seconds = 0;
    in >> db >> marketName >> prefix >> seconds;
    const MarketFixture market = helperMarket(marketName, db);
    ClickHouseFactorDriver driver;
    driver.setLeaseTimeout(kMinLeaseTimeout);
    LogCapture log;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    size_t saves = 0;
    while (std::chrono::steady_clock::now() < end) {
        driver.saveFactor(dayFactor(fmt::format("{}{}", prefix, saves % 2), 2 + saves % 3));
        ++saves;
    }
    EXPECT_GE(saves, 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "ran out at"), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "taken over"), 0u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    for (const LogRecord& r : log.records()) {
        if (r.level >= spdlog::level::warn) ADD_FAILURE() << r.message;
    }
}

TEST_F(FactorStoreTest, AtTheFloorNoLiveHolderIsTakenOver) {
    // 15 s in CI; QVX_FACTOR_FLOOR_SECONDS runs it longer.
    const char* env = std::getenv("QVX_FACTOR_FLOOR_SECONDS");
    const int seconds = env ? std::atoi(env) : 15;
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    std::vector<pid_t> savers;
    std::vector<std::unique_ptr<HelperGuard>> guards;
    for (const char* prefix : {"P", "Q", "R"}) {
        const pid_t p = startHelper(
            kFloorOrder,
            fmt::format("{} {} {} {}", db->name(), market->spec().market, prefix, seconds),
            "FactorPauseHelper.SavesAtTheFloor");
        ASSERT_GT(p, 0);
        savers.push_back(p);
        guards.push_back(std::make_unique<HelperGuard>(p));
    }
    for (size_t i = 0; i < savers.size(); ++i) {
        EXPECT_EQ(awaitExit(savers[i], std::chrono::seconds(seconds + 60)), 0) << i;
        guards[i]->pid = 0;
    }
    const StockList all = StockManager::instance().getStockList();
    for (const Factor& f : driver->getAllFactors()) {
        const ValueMap stored = wideColumn("factor_day", f.name());
        EXPECT_TRUE(
            sameValues(stored, onRows(stored, computedValues(f.formula(), all, saveQuery(f)))))
            << f.name();
    }
    EXPECT_EQ(
        rows("SELECT name FROM system.tables WHERE database=currentDatabase() ORDER BY name"),
        (std::vector<std::string>{"factor_day", "factor_lease_day", "factor_meta", "factor_set"}));
}
