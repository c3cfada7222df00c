// The stock manager's start-up seen from its users: a load succeeds or
// fails as a whole and a failed one keeps the market held before; the wait
// for the data answers at once when no load is under way and waits for one
// in progress; price reads refuse the recover types the host does not
// compute; the thread pool is replaced only once its users are done.
#include "quanvex/KData.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/tests/pool_testing.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace qvx;
using namespace std::chrono_literals;

namespace {

// The text of the qvx::exception that f throws ("" when it throws none).
template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const qvx::exception& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A base-information driver of one market with one stock, whose reads can be
// made to fail the way the ClickHouse driver's do (logged, an empty answer,
// counted in readStatus) or to throw, and whose market read can be held at a
// gate so that a test sees a load in progress.
class FakeBaseDriver : public BaseInfoDriver {
public:
    enum class Mode { Good, FailedRead, Throws };
    explicit FakeBaseDriver(Mode mode, Gate* gate = nullptr)
        : BaseInfoDriver("fake"), m_mode(mode), m_gate(gate) {}

    bool _init() override { return true; }
    std::vector<StockInfo> getAllStockInfo() override {
        // The stocks come through even when another read fails: the load
        // must not take a partial market for a whole one.
        ++m_stockReads;
        StockInfo info;
        info.market = "SH";
        info.code = "600999";
        info.name = "Fake";
        info.type = 1;
        return {info};
    }
    StockInfo getStockInfo(std::string, const std::string&) override { return {}; }
    MarketInfo getMarketInfo(const std::string&) override { return {}; }
    std::vector<MarketInfo> getAllMarketInfo() override {
        if (m_entered) m_entered->set_value();
        if (m_gate) m_gate->wait();
        if (m_mode == Mode::Throws) throw std::runtime_error("the disk is gone");
        if (m_mode == Mode::FailedRead) {
            ++m_status.failures;
            m_status.last = "Connection refused";
            return {};
        }
        return {MarketInfo("SH", "Shanghai", "", "000001", Datetime(2020, 1, 2), TimeDelta(),
                           TimeDelta(), TimeDelta(), TimeDelta())};
    }
    std::vector<StockTypeInfo> getAllStockTypeInfo() override { return {}; }
    StockTypeInfo getStockTypeInfo(uint32_t) override { return {}; }
    ReadStatus readStatus() const override { return m_status; }

    std::promise<void>* m_entered = nullptr;
    int stockReads() const { return m_stockReads; }

private:
    std::atomic<int> m_stockReads{0};
    Mode m_mode;
    Gate* m_gate;
    ReadStatus m_status;
};

// Opens the gate when the scope ends.
struct GateOpener {
    Gate& gate;
    ~GateOpener() { gate.open(); }
};

class HostStartup : public ::testing::Test {
protected:
    void SetUp() override { StockManager::instance().reset(); }
    void TearDown() override { StockManager::instance().reset(); }
};

}  // namespace

TEST_F(HostStartup, WithNoLoadUnderWayTheWaitForDataRaisesAtOnce) {
    StockManager& sm = StockManager::instance();
    const auto start = std::chrono::steady_clock::now();
    const std::string text = thrownText([&] { sm.waitDataReady(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(contains(text,
                         "No market data are loaded and no load is under way: call "
                         "StockManager.init first!"))
        << text;
    EXPECT_FALSE(sm.dataReady());

    // The same after a failed load that had no market before it, with why.
    auto failingDriver = std::make_shared<FakeBaseDriver>(FakeBaseDriver::Mode::FailedRead);
    const std::string failed = thrownText([&] { sm.loadData(failingDriver, nullptr, nullptr); });
    EXPECT_TRUE(contains(failed,
                         "The base information could not be read through the fake "
                         "driver (1 failed read(s), the last: Connection refused)"))
        << failed;
    EXPECT_FALSE(sm.dataReady());
    EXPECT_EQ(sm.size(), 0u);
    const std::string after = thrownText([&] { sm.waitDataReady(); });
    EXPECT_TRUE(contains(after, "the last load failed: "));
    EXPECT_TRUE(contains(after, "Connection refused"));
    // init was called: the text says to call it again once mended.
    EXPECT_TRUE(contains(after, "call StockManager.init again!")) << after;
    EXPECT_FALSE(contains(after, "first!")) << after;
    // No market was held, so none is said to be kept.
    EXPECT_TRUE(contains(failed, "no market was held before, and none is loaded.")) << failed;
    EXPECT_FALSE(contains(failed, "kept")) << failed;
    // The load stopped at the read that failed (the markets): it read no
    // stocks after it.
    EXPECT_EQ(failingDriver->stockReads(), 0);

    // A good load then makes the data ready.
    sm.loadData(std::make_shared<FakeBaseDriver>(FakeBaseDriver::Mode::Good), nullptr, nullptr);
    EXPECT_TRUE(sm.dataReady());
    sm.waitDataReady();
}

TEST_F(HostStartup, AWaitForALoadInProgressWaitsAndEndsWithTheLoad) {
    StockManager& sm = StockManager::instance();
    for (FakeBaseDriver::Mode mode : {FakeBaseDriver::Mode::Good, FakeBaseDriver::Mode::FailedRead,
                                      FakeBaseDriver::Mode::Throws}) {
        SCOPED_TRACE(int(mode));
        sm.reset();
        Gate gate;
        auto driver = std::make_shared<FakeBaseDriver>(mode, &gate);
        std::promise<void> entered;
        driver->m_entered = &entered;
        std::future<void> load, wait;
        // Opened before the futures join, whatever ends the test.
        GateOpener opener{gate};
        load = std::async(std::launch::async, [&] { sm.loadData(driver, nullptr, nullptr); });
        entered.get_future().wait();
        wait = std::async(std::launch::async, [&] { sm.waitDataReady(); });
        EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
        gate.open();
        ASSERT_EQ(load.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
        if (mode == FakeBaseDriver::Mode::Good) {
            load.get();
            EXPECT_NO_THROW(wait.get());
        } else {
            EXPECT_THROW(load.get(), std::exception);
            const std::string text = thrownText([&] { wait.get(); });
            EXPECT_TRUE(contains(text, "the last load failed: ")) << text;
        }
    }
}

TEST_F(HostStartup, APollEndsAWaitByThrowing) {
    StockManager& sm = StockManager::instance();
    sm.setDataReady(false);  // a load under way that never ends
    int polls = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(sm.waitDataReady([&] {
        if (++polls == 3) throw std::runtime_error("interrupted");
    }),
                 std::runtime_error);
    EXPECT_EQ(polls, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Ready data need no poll.
    sm.setDataReady(true);
    sm.waitDataReady([] { FAIL() << "polled although the data are ready"; });
}

TEST_F(HostStartup, AFailedLoadKeepsTheMarketHeldBefore) {
    StockManager& sm = StockManager::instance();
    MarketFixture::build({2, Datetime(2020, 1, 2), 10});
    const KRecordList bars = getStock("SH600000").getKRecordList(KQueryByIndex(0));
    const DatetimeList calendar = sm.getTradingCalendar(KQueryByIndex(0));
    ASSERT_EQ(sm.size(), 3u);
    ASSERT_EQ(calendar.size(), 10u);
    const std::string marketName = sm.getMarketInfo("SH").name();
    ASSERT_FALSE(marketName.empty());

    struct ThrowingBlocks : BlockInfoDriver {
        ThrowingBlocks() : BlockInfoDriver("blocks") {}
        void load() override { throw std::runtime_error("no blocks today"); }
        bool _init() override { return true; }
        std::vector<std::string> getCategoryList() override { return {"x"}; }
        Block getBlock(const std::string&, const std::string&) override { return {}; }
        BlockList getBlockList() override { return {}; }
        BlockList getBlockList(const std::string&) override { return {}; }
        void saveBlock(const Block&) override {}
        void removeBlock(const std::string&, const std::string&) override {}
    };
    struct Case {
        const char* what;
        FakeBaseDriver::Mode mode;
        bool throwingBlocks;
        const char* text;
    };
    const Case cases[] = {
        {"a failed read", FakeBaseDriver::Mode::FailedRead, false, "Connection refused"},
        {"a driver's exception", FakeBaseDriver::Mode::Throws, false, "the disk is gone"},
        {"the blocks' load", FakeBaseDriver::Mode::Good, true, "no blocks today"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockInfoDriverPtr blocks;
        if (c.throwingBlocks) blocks = std::make_shared<ThrowingBlocks>();
        try {
            sm.loadData(std::make_shared<FakeBaseDriver>(c.mode), blocks, nullptr);
            ADD_FAILURE() << "the load reported success";
        } catch (const std::exception& e) {
            EXPECT_TRUE(contains(e.what(), c.text)) << e.what();
        }
        EXPECT_TRUE(sm.dataReady());
        EXPECT_EQ(sm.size(), 3u);
        EXPECT_TRUE(getStock("SH600999").isNull());
        EXPECT_EQ(getStock("SH600000").getKRecordList(KQueryByIndex(0)), bars);
        EXPECT_EQ(sm.getTradingCalendar(KQueryByIndex(0)), calendar);
        EXPECT_EQ(sm.getMarketInfo("SH").name(), marketName);
        EXPECT_TRUE(sm.getCategoryList().empty());  // no block driver came in
    }
}

TEST_F(HostStartup, PriceReadsRefuseTheRecoverTypesTheHostDoesNotCompute) {
    MarketFixture::build({1, Datetime(2020, 1, 2), 10, true});
    const Stock s = getStock("SH600000");
    const KRecordList plain = s.getKRecordList(KQueryByIndex(-5));
    ASSERT_EQ(plain.size(), 5u);
    // The default road is unchanged.
    EXPECT_EQ(s.getKData(KQueryByIndex(-5, Null<int64_t>(), KQuery::DAY, KQuery::NO_RECOVER))
                  .getKRecord(4),
              plain[4]);

    for (KQuery::RecoverType r :
         {KQuery::FORWARD, KQuery::BACKWARD, KQuery::EQUAL_FORWARD, KQuery::EQUAL_BACKWARD}) {
        const std::string name = KQuery::getRecoverTypeName(r);
        SCOPED_TRACE(name);
        const std::string want = "The recover type " + name + " is not computed";
        for (const KQuery& q :
             {KQueryByIndex(-5, Null<int64_t>(), KQuery::DAY, r),
              KQueryByDate(Datetime(2020, 1, 6), Null<Datetime>(), KQuery::MIN5, r)}) {
            EXPECT_TRUE(contains(thrownText([&] { s.getKData(q); }), want));
            EXPECT_TRUE(contains(thrownText([&] { s.getKRecordList(q); }), want));
            // Dates and positions are those of the unadjusted bars.
            KQuery noRecover = q;
            noRecover.recoverType(KQuery::NO_RECOVER);
            EXPECT_EQ(s.getDatetimeList(q), s.getDatetimeList(noRecover));
            size_t a = 0, b = 0, c = 0, d = 0;
            EXPECT_TRUE(s.getIndexRange(q, a, b));
            EXPECT_TRUE(s.getIndexRange(noRecover, c, d));
            EXPECT_EQ(std::make_pair(a, b), std::make_pair(c, d));
        }
    }
}

TEST_F(HostStartup, ReplacingThePoolWaitsForTheParallelForsRunningOnIt) {
    init_global_steal_thread_pool(3);
    Gate gate;
    std::atomic<int> started{0};
    constexpr int kCallers = 20;
    std::vector<std::future<std::vector<size_t>>> callers;
    std::future<void> replace;
    GateOpener opener{gate};  // opened before the futures join
    for (int t = 0; t < kCallers; ++t) {
        callers.push_back(std::async(std::launch::async, [&] {
            return global_parallel_for_index(0, 16, [&](size_t i) {
                ++started;
                gate.wait();
                return i * i;
            });
        }));
    }
    while (started.load() < 3) std::this_thread::sleep_for(1ms);
    replace = std::async(std::launch::async, [] { init_global_steal_thread_pool(2); });
    // It waits for the calls holding the pool.
    EXPECT_EQ(replace.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(global_steal_thread_pool->worker_num(), 3u);
    gate.open();
    ASSERT_EQ(replace.wait_for(30s), std::future_status::ready);
    replace.get();
    for (auto& c : callers) {
        ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
        const std::vector<size_t> got = c.get();  // no broken promise
        ASSERT_EQ(got.size(), 16u);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i * i);
    }
    EXPECT_EQ(global_steal_thread_pool->worker_num(), 2u);
    release_global_steal_thread_pool();
    EXPECT_EQ(global_steal_thread_pool, nullptr);
}

TEST_F(HostStartup, ReplacingThePoolFromAThreadThatUsesItIsRefused) {
    GlobalPoolScope scope(2);
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    const std::string refused =
        "The thread pool can not be replaced or released from a thread "
        "that uses it";
    // From a pool task.
    auto task = pool->submit([] {
        return thrownText([] { init_global_steal_thread_pool(1); }) +
               thrownText([] { release_global_steal_thread_pool(); });
    });
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
    const std::string fromTask = task.get();
    EXPECT_TRUE(contains(fromTask, refused)) << fromTask;
    // From inside a parallel-for, on whichever thread runs the body.
    const std::vector<std::string> fromBody = global_parallel_for_index(
        0, 4, [](size_t) { return thrownText([] { init_global_steal_thread_pool(1); }); });
    for (const std::string& t : fromBody) EXPECT_TRUE(contains(t, refused)) << t;
    EXPECT_EQ(global_steal_thread_pool, pool);
    EXPECT_FALSE(pool->done());
    EXPECT_EQ(global_parallel_for_index(0, 3, [](size_t i) { return i; }),
              (std::vector<size_t>{0, 1, 2}));
}
