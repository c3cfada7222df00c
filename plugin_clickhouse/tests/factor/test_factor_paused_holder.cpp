// A holder of a wide table's lease that is stopped (SIGSTOP: Ctrl-Z, a
// paused machine, a debugger) for longer than its lease and then goes on,
// against the test server, with the lease at its floor. Process A (this
// program run again as a helper) saves a factor, or removes one, and stops
// itself at one of the steps where it changes tables; meanwhile this process
// (B) takes the lease over and saves the same name with another formula, or
// another factor of the K type; then A goes on. Afterwards every active
// factor holds exactly its direct computation, none stands without values,
// no table of a rebuild or fence is left, and A has said at error level
// that it lost the lease (or, before a withdrawal, that it withdrew its
// definition). An update stopped after it deleted rows it writes again
// leaves them to the next update. And three processes saving at once at
// the floor never take the lease from a live holder.
#include "factor_fixture.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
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
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

using namespace qvx;
using namespace factor_test;

namespace {

const char* const kPauseOrder = "QVX_FACTOR_PAUSE_HELPER";
const char* const kFloorOrder = "QVX_FACTOR_FLOOR_HELPER";
const char* const kLoadOrder = "QVX_FACTOR_LOAD_HELPER";

// What A does: save X (MA 5), remove X, or bring the stored values current.
enum class Op { Save, Remove, Update };

// Where A stops itself: the log line right before the step (the lease was
// checked just before each such line), or, for the copy, once the
// rebuild's INSERT has reached the server and its answer is held. A failing
// save loses the answers of its rebuild's copy twice, so that it withdraws
// its definition. The withdrawal and the purge are mutations, sent after a
// check of the lease only: A stopped past its lease right before one still
// sends it when it goes on, and then says that it lost the lease and what
// stands.
struct PauseCase {
    const char* name;
    const char* stopAt;  // a debug line; empty: during the rebuild's INSERT
    Op op;
    bool failing = false;
    const char* aSays = "lost the lease of factor_day";  // at error level
};
const PauseCase kCases[] = {
    {"before-definition", "Inserting the definition of", Op::Save},
    {"before-staging", "Rebuilding factor_day with the column", Op::Save},
    {"during-insert", "", Op::Save},
    {"before-swap", "Swapping factor_day_new_", Op::Save},
    {"before-withdrawal", "Withdrawing the definitions of", Op::Save, true},
    {"before-removal-rebuild", "Rebuilding factor_day without the value column", Op::Remove},
    {"before-removal-swap", "Swapping factor_day_new_", Op::Remove},
    {"before-purge", "Purging the rows of factor_day", Op::Update},
    {"before-row-insert", "Publishing the", Op::Update},
};

// What B does meanwhile.
enum class BDoes { SavesSameName, SavesAnother, Updates };

const char* bText(BDoes b) {
    switch (b) {
        case BDoes::SavesSameName:
            return "saves the same name";
        case BDoes::SavesAnother:
            return "saves another factor";
        case BDoes::Updates:
            return "updates";
    }
    return "";
}

// The last day whose rows stay when an update's case begins: the rows of
// the days after it are the "new bars" that A's update adds.
const Datetime kUpdateCut(2024, 1, 31);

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
    if (c.stopAt[0] == 0 || c.failing) {
        proxy = std::make_unique<test::TcpProxy>(*test::testServer());
        settings.set<std::string>("port", std::to_string(proxy->port()));
    }
    if (c.failing) {
        // Each lost answer cuts the link; the value work runs once more
        // after the first, and fails after the second.
        proxy->dropReplyTo("INSERT INTO `factor_day_new_", test::TcpProxy::Reply::Whole);
        stopper = std::thread([&] {
            while (!proxy->replyDropped())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            proxy->dropReplyTo("INSERT INTO `factor_day_new_", test::TcpProxy::Reply::Whole);
        });
    } else if (c.stopAt[0] == 0) {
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
    switch (c.op) {
        case Op::Save:
            driver.saveFactor(dayFactor("X", 5));
            break;
        case Op::Remove:
            driver.removeFactor("X", KQuery::DAY);
            break;
        case Op::Update:
            driver.updateAllFactorsValues(KQuery::DAY);
            break;
    }
    if (stopper.joinable()) stopper.join();
    logger->sinks().pop_back();
    logger->set_level(level);
    EXPECT_GE(log.count(spdlog::level::err, c.aSays), 1u);
}

TEST_F(FactorStoreTest, APausedHolderChangesNothingAfterItsLease) {
    const StockList all = StockManager::instance().getStockList();
    uint64_t bars = 0;
    for (const Stock& s : all) bars += s.getKData(KQueryByIndex(0)).size();
    driver->setLeaseTimeout(kMinLeaseTimeout);
    // QVX_FACTOR_PAUSE_CASE runs the cases whose names hold it only.
    const char* only = std::getenv("QVX_FACTOR_PAUSE_CASE");
    for (size_t which = 0; which < std::size(kCases); ++which) {
        const PauseCase& c = kCases[which];
        if (only && std::string(c.name).find(only) == std::string::npos) continue;
        const std::vector<BDoes> others =
            c.op == Op::Update || c.failing
                ? std::vector<BDoes>{BDoes::SavesSameName, BDoes::SavesAnother, BDoes::Updates}
                : std::vector<BDoes>{BDoes::SavesSameName, BDoes::SavesAnother};
        for (const BDoes b : others) {
            const std::string label = fmt::format("{}, B {}", c.name, bText(b));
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
            if (c.op != Op::Save) driver->saveFactor(dayFactor("X", 5));
            if (c.op == Op::Update) {
                // The bars after the cut are new to the table, and the rows
                // of the last days before it hold wrong values, which an
                // update writes again: it deletes them before the insert
                // that A stops at.
                exec(fmt::format("ALTER TABLE factor_day DELETE WHERE toUInt64(date) > {}",
                                 chSeconds(kUpdateCut)));
                exec(
                    fmt::format("ALTER TABLE factor_day UPDATE `X` = `X` + 1 WHERE "
                                "toUInt64(date) > {} AND toUInt64(date) <= {}",
                                chSeconds(kUpdateCut - Days(3)), chSeconds(kUpdateCut)));
                qvx::waitForMutations(*conn, "", {"factor_day"});
                waitForMutations();
                // And a row of a bar that is gone, which the update purges.
                exec(
                    "INSERT INTO factor_day (market, code, date, `X`) SELECT market, code, "
                    "date - 400 * 86400, `X` FROM factor_day LIMIT 1");
            }

            const pid_t a = startHelper(
                kPauseOrder, fmt::format("{} {} {}", db->name(), market->spec().market, which),
                "FactorPauseHelper.StopsItselfMidChange");
            HelperGuard guard(a);
            ASSERT_GT(a, 0);
            ASSERT_TRUE(awaitStop(a, std::chrono::seconds(60)));
            // B: takes the lease over once A's has run out, and works.
            LogCapture log;
            switch (b) {
                case BDoes::SavesSameName:
                    driver->saveFactor(dayFactor("X", 10));
                    break;
                case BDoes::SavesAnother:
                    driver->saveFactor(dayFactor("Y", 4));
                    break;
                case BDoes::Updates:
                    driver->updateAllFactorsValues(KQuery::DAY);
                    break;
            }
            EXPECT_EQ(log.count(spdlog::level::warn, "The lease of factor_day ran out at"), 1u);
            EXPECT_EQ(log.count(spdlog::level::err), 0u);
            kill(a, SIGCONT);
            EXPECT_EQ(awaitExit(a, std::chrono::seconds(60)), 0);
            guard.pid = 0;

            // No key is doubled, before the table is made current again.
            EXPECT_EQ(count("SELECT count() FROM factor_day"),
                      count("SELECT uniqExact(market, code, date) FROM factor_day"));
            // The new bars of an update case come in now, once.
            if (c.op == Op::Update) {
                driver->updateAllFactorsValues(KQuery::DAY);
                EXPECT_EQ(count("SELECT count() FROM factor_day"), bars);
            }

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
            // And no value column lacks its definition.
            for (const std::string& column : columnsOf("factor_day")) {
                if (column == "market" || column == "code" || column == "date") continue;
                EXPECT_NE(std::find(names.begin(), names.end(), column), names.end())
                    << "the column " << column << " has no active definition";
            }
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected;
            // A's X stands after A's save (a failing one's X is mended by
            // B: its values are computed and its definition made B's own, so
            // that A's late withdrawal leaves it; one stopped before its
            // definition starts again under a new lease); an update's X was
            // saved before.
            const bool aDefined = c.op != Op::Remove;
            // A save stopped before its definition defines X after B did.
            const bool aLast = std::string(c.name) == "before-definition";
            switch (b) {
                case BDoes::SavesSameName:
                    expected = {"X"};
                    break;  // B's, with MA 10, or A's when A defined it last
                case BDoes::SavesAnother:
                    expected = aDefined ? std::vector<std::string>{"X", "Y"}
                                        : std::vector<std::string>{"Y"};
                    break;
                case BDoes::Updates:
                    expected = {"X"};
                    break;
            }
            EXPECT_EQ(names, expected);
            if (b == BDoes::SavesSameName) {
                const Factor last = dayFactor("X", aLast ? 5 : 10);
                EXPECT_TRUE(
                    sameValues(wideColumn("factor_day", "X"),
                               onRows(wideColumn("factor_day", "X"),
                                      computedValues(last.formula(), all, saveQuery(last)))));
            }
            // No table of a rebuild, a fenced insert or a fence is left, and
            // the lease is free.
            EXPECT_EQ(rows("SELECT name FROM system.tables WHERE database=currentDatabase() ORDER "
                           "BY name"),
                      (std::vector<std::string>{"factor_day", "factor_lease_day", "factor_meta",
                                                "factor_set"}));
            EXPECT_EQ(columnsOf("factor_lease_day"), (std::vector<std::string>{"free"}));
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
        if (r.level > spdlog::level::warn) ADD_FAILURE() << r.message;
        if (r.level == spdlog::level::warn && !test::isWaitNote(r.message))
            ADD_FAILURE() << r.message;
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

// The side of the loads' tests that changes the table:
// "<database> <market> resave <count>": saves X alternately as MA 10 and
// MA 5, count times; "<database> <market> remove": removes Z, stopping
// itself (within its lease) right before its rebuild.
TEST(FactorPauseHelper, ChangesBesideLoads) {
    const char* order = std::getenv(kLoadOrder);
    if (!order) GTEST_SKIP() << "run by LoadsBesideChangesAreNeverEmptyNorMixed only";
    QVX_REQUIRE_CLICKHOUSE();
    std::istringstream in(order);
    std::string db, marketName, what;
    int saves = 0;
    in >> db >> marketName >> what >> saves;
    const MarketFixture market = helperMarket(marketName, db);
    ClickHouseFactorDriver driver;
    driver.setLeaseTimeout(kMinLeaseTimeout);
    LogCapture log;
    if (what == "resave") {
        for (int i = 0; i < saves; ++i) driver.saveFactor(dayFactor("X", i % 2 == 0 ? 10 : 5));
    } else {
        auto logger = getQuanvexLogger();
        const auto level = logger->level();
        logger->set_level(spdlog::level::debug);
        logger->sinks().push_back(
            std::make_shared<StopSink>("Rebuilding factor_day without the value column"));
        driver.removeFactor("Z", KQuery::DAY);
        logger->sinks().pop_back();
        logger->set_level(level);
    }
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

// Loads of X in a loop, in this process, while another process saves X
// again and again with another formula, and while another removes Z and is
// paused (SIGSTOP, within its lease) before its rebuild: every load gives
// every stock's values of one of X's formulas, never none, never a mix.
TEST_F(FactorStoreTest, LoadsBesideChangesAreNeverEmptyNorMixed) {
    const StockList all = StockManager::instance().getStockList();
    driver->setLeaseTimeout(kMinLeaseTimeout);
    driver->fillFactorTableIfEmpty(KQuery::DAY);
    driver->saveFactor(dayFactor("X", 5));
    driver->saveFactor(dayFactor("Z", 3));
    const Indicator formula = driver->getFactor("X", KQuery::DAY).formula();
    const KQuery kAll = saveQuery(dayFactor("X", 5));
    const ValueMap ma5 = computedValues(dayFactor("X", 5).formula(), all, kAll);
    const ValueMap ma10 = computedValues(dayFactor("X", 10).formula(), all, kAll);

    struct Counts {
        size_t loads = 0, five = 0, ten = 0, empty = 0, mixed = 0;
    };
    // One load: which of the two formulas it gave.
    const auto loadOnce = [&](Counts& n) {
        const auto stored = driver->_readStoredValues({formula}, all, kAll);
        ValueMap got;
        for (size_t i = 0; i < stored.size(); ++i) {
            const StoredSeries& s = stored[i][0];
            for (size_t j = 0; j < s.dates.size(); ++j) {
                const double v = s.values[j];
                got[fmt::format("{} {}", all[i].market_code(), chSeconds(s.dates[j]))] =
                    std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
            }
        }
        ++n.loads;
        if (got.empty()) {
            ++n.empty;
        } else if (sameValues(got, onRows(got, ma5))) {
            ++n.five;
        } else if (sameValues(got, onRows(got, ma10))) {
            ++n.ten;
        } else {
            ++n.mixed;
        }
    };
    const auto loadUntil = [&](pid_t p, Counts& n) {
        int status = -1;
        while (waitpid(p, &status, WNOHANG) == 0) loadOnce(n);
        loadOnce(n);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    {
        SCOPED_TRACE("beside re-saves with another formula");
        const pid_t p = startHelper(
            kLoadOrder, fmt::format("{} {} resave 6", db->name(), market->spec().market),
            "FactorPauseHelper.ChangesBesideLoads");
        HelperGuard guard(p);
        ASSERT_GT(p, 0);
        Counts n;
        EXPECT_EQ(loadUntil(p, n), 0);
        guard.pid = 0;
        EXPECT_EQ(n.empty, 0u) << n.loads << " loads";
        EXPECT_EQ(n.mixed, 0u) << n.loads << " loads";
        EXPECT_GE(n.five + n.ten, 1u);
        std::cout << "beside re-saves: " << n.loads << " loads, " << n.five << " MA 5, " << n.ten
                  << " MA 10, " << n.empty << " empty, " << n.mixed << " mixed\n";
    }
    {
        SCOPED_TRACE("beside a removal paused within its lease");
        // X ends the re-saves as MA 5 (the sixth save).
        const pid_t p =
            startHelper(kLoadOrder, fmt::format("{} {} remove", db->name(), market->spec().market),
                        "FactorPauseHelper.ChangesBesideLoads");
        HelperGuard guard(p);
        ASSERT_GT(p, 0);
        ASSERT_TRUE(awaitStop(p, std::chrono::seconds(60)));
        Counts n;
        // Paused for two seconds: less than the lease's floor.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) loadOnce(n);
        kill(p, SIGCONT);
        EXPECT_EQ(loadUntil(p, n), 0);
        guard.pid = 0;
        EXPECT_EQ(n.empty, 0u) << n.loads << " loads";
        EXPECT_EQ(n.mixed, 0u) << n.loads << " loads";
        EXPECT_EQ(n.ten, 0u) << n.loads << " loads";
        std::cout << "beside a paused removal: " << n.loads << " loads, " << n.empty << " empty, "
                  << n.mixed << " mixed\n";
        EXPECT_FALSE(driver->hasFactor("Z", KQuery::DAY));
        const std::vector<std::string> cols = columnsOf("factor_day");
        EXPECT_EQ(std::find(cols.begin(), cols.end(), "Z"), cols.end());
    }
}
