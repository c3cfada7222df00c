// Tests of ResourcePool with a counting test resource.

#include "quanvex/utilities/ResourcePool.h"

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace qvx;
using namespace std::chrono_literals;

namespace test_resource {

// A resource that counts its constructions and destructions and reads its
// settings from the pool's Parameter: "name" (a string, kept) and "fail"
// (a string: "std" throws a std::runtime_error, "other" throws an int).
class Counted {
public:
    // The counters are static so that they cover the resources of all pools in a test, and atomic
    // because some tests make and release resources on several threads.
    static std::atomic<int> constructed;
    static std::atomic<int> destroyed;
    // Call this only while no Counted is alive; a later destruction of an older object would make
    // alive() negative.
    static void resetCounts() {
        constructed = 0;
        destroyed = 0;
    }
    // The two counters are read one after the other, so the difference is exact only while no
    // other thread creates or destroys a resource.
    static int alive() { return constructed - destroyed; }

    // A requested failure is thrown before the count is raised. The destructor does not run for an
    // object whose constructor threw, so a failed creation changes neither counter.
    explicit Counted(const Parameter& param) {
        const auto& m = param.map();
        auto fail = m.find("fail");
        if (fail != m.end()) {
            // any_cast needs the exact type, so the map must hold a std::string here; a const
            // char* would raise bad_any_cast in place of the requested failure.
            const auto how = boost::any_cast<std::string>(fail->second);
            if (how == "std") throw std::runtime_error("connection refused by db1:9000");
            if (how == "other") throw 42;
        }
        auto name = m.find("name");
        if (name != m.end()) m_name = boost::any_cast<std::string>(name->second);
        // Counting is the last step, and the first resource after a reset gets serial 1. The test
        // with an idle limit of zero relies on this to tell a new resource from a reused one.
        m_serial = ++constructed;
    }
    ~Counted() { ++destroyed; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    int serial() const { return m_serial; }
    const std::string& name() const { return m_name; }

private:
    int m_serial = 0;
    std::string m_name;
};

std::atomic<int> Counted::constructed{0};
std::atomic<int> Counted::destroyed{0};

}  // namespace test_resource

using test_resource::Counted;
using Pool = ResourcePool<Counted>;

namespace {

// Writes through map() with std::string values, the type that Counted casts to.
Parameter settings(const std::string& name = "conn", const std::string& fail = "") {
    Parameter p;
    p.map()["name"] = name;
    if (!fail.empty()) p.map()["fail"] = fail;
    return p;
}

class ResourcePoolTest : public ::testing::Test {
protected:
    void SetUp() override { Counted::resetCounts(); }
    // Runs after the locals of the test body are destroyed, so the pool and all lent pointers are
    // gone and a resource still alive has leaked.
    void TearDown() override { EXPECT_EQ(Counted::alive(), 0) << "a resource leaked"; }
};

}  // namespace

TEST_F(ResourcePoolTest, DefaultsAndNoResourceUpFront) {
    Pool pool(settings());
    // A maximum of 0 means no limit, not an empty pool: other tests lend several resources from a
    // pool with this default.
    EXPECT_EQ(pool.maxPoolSize(), 0u);
    EXPECT_EQ(pool.maxIdleSize(), 100u);
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_EQ(Counted::constructed.load(), 0);
    static_assert(std::has_virtual_destructor_v<Pool>);
    static_assert(!std::is_copy_constructible_v<Pool>);
}

TEST_F(ResourcePoolTest, ResourcesAreMadeFromThePoolsSettingsCopy) {
    Parameter p = settings("primary");
    Pool pool(p);
    // The change comes after the pool is built but before its first resource is made. A pool that
    // only referred to the caller's Parameter would produce "changed later".
    p.map()["name"] = std::string("changed later");
    auto r = pool.getWaitFor(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name(), "primary");
}

TEST_F(ResourcePoolTest, FirstGetMakesOneThenReusesIt) {
    Pool pool(settings());
    // Kept as a raw address for comparison, because holding the pointer itself would keep the
    // resource lent past the inner scope.
    Counted* first = nullptr;
    {
        auto r = pool.getWaitFor(0);
        first = r.get();
        EXPECT_EQ(pool.count(), 1u);
        EXPECT_EQ(pool.idleCount(), 0u);
        EXPECT_EQ(pool.lentCount(), 1u);
    }
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(pool.lentCount(), 0u);
    auto again = pool.getWaitFor(0);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(Counted::constructed.load(), 1);
    EXPECT_EQ(pool.count(), 1u);
}

// The idle list is first in, first out: returned as B, C, A, the resources are lent again as B, C,
// A, where a stack would hand out A first. Three constructions in all show that the second round
// made nothing new.
TEST_F(ResourcePoolTest, ReturnedInOrderAreLentAgainInThatOrder) {
    Pool pool(settings());
    auto a = pool.getWaitFor(0);
    auto b = pool.getWaitFor(0);
    auto c = pool.getWaitFor(0);
    Counted* pa = a.get();
    Counted* pb = b.get();
    Counted* pc = c.get();
    b.reset();  // given back: B, C, A
    c.reset();
    a.reset();
    EXPECT_EQ(pool.idleCount(), 3u);
    auto x = pool.getWaitFor(0);
    auto y = pool.getWaitFor(0);
    auto z = pool.getWaitFor(0);
    EXPECT_EQ(x.get(), pb);
    EXPECT_EQ(y.get(), pc);
    EXPECT_EQ(z.get(), pa);
    EXPECT_EQ(Counted::constructed.load(), 3);
}

TEST_F(ResourcePoolTest, ACopyKeptLongerKeepsItLent) {
    Pool pool(settings());
    auto a = pool.getWaitFor(0);
    // A lent pointer is shared, and the resource goes back when its last copy is released.
    // Resetting the original therefore leaves nothing idle, and the next get has to make a second
    // resource.
    auto kept = a;
    a.reset();
    EXPECT_EQ(pool.idleCount(), 0u);
    auto b = pool.getWaitFor(0);
    EXPECT_NE(b.get(), kept.get());
    EXPECT_EQ(pool.count(), 2u);
    kept.reset();
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST_F(ResourcePoolTest, AtTheMaximumAWaiterGetsTheOneGivenBack) {
    Pool pool(settings(), 20, 100);
    std::vector<Pool::ResourcePtr> lent;
    for (int i = 0; i < 20; ++i) lent.push_back(pool.getWaitFor(0));
    EXPECT_EQ(pool.count(), 20u);

    // Tells the waiter whether a resource has been given back yet; a get that returned too early
    // would see false.
    std::atomic<bool> returned{false};
    auto waiter = std::async(std::launch::async, [&] {
        // A time-out of 0 waits without limit; it does not mean an immediate failure.
        auto r = pool.getWaitFor(0);
        EXPECT_TRUE(returned.load()) << "got a resource before one came back";
        // Only the address leaves the lambda. The pointer itself is released before the future
        // becomes ready, so the idle count checked at the end is already settled.
        return r.get();
    });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    Counted* back = lent[7].get();
    // The flag is raised before the reset. In the opposite order the waiter could wake and read
    // false although it behaved correctly.
    returned = true;
    lent[7].reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    Counted* got = waiter.get();
    EXPECT_EQ(got, back);
    EXPECT_EQ(pool.count(), 20u);
    EXPECT_EQ(Counted::constructed.load(), 20);
    // the waiter's pointer went back to the pool when its thread let it go
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST_F(ResourcePoolTest, AtTheMaximumATimeOutThrows) {
    Pool pool(settings(), 20, 100);
    std::vector<Pool::ResourcePtr> lent;
    for (int i = 0; i < 20; ++i) lent.push_back(pool.getWaitFor(0));
    // The start is taken before the call, so the measured time cannot be shorter than the wait
    // inside the pool. The upper bound of 2 seconds leaves room for a slow machine.
    const auto begin = std::chrono::steady_clock::now();
    try {
        pool.getWaitFor(50);
        FAIL() << "expected GetResourceTimeoutException";
    } catch (const GetResourceTimeoutException& e) {
        const auto waited = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(waited, 50ms);
        EXPECT_LT(waited, 2s);
        const std::string what = e.what();
        // rfind with position 0 checks the beginning of the text. The line number that follows the
        // file name further on is not compared, so edits to the header do not matter.
        EXPECT_EQ(what.rfind("GetResourceTimeoutException EXCEPTION: Failed get resource! [", 0),
                  0u)
            << what;
        EXPECT_NE(what.find("[qvx::ResourcePool<test_resource::Counted>::getWaitFor]"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("(quanvex/utilities/ResourcePool.h:"), std::string::npos) << what;
    }
    // A wait that ran out must not change the accounting: 20 resources exist, all lent, none idle.
    EXPECT_EQ(pool.count(), 20u);
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_EQ(pool.lentCount(), 20u);
}

TEST_F(ResourcePoolTest, ATimeOutIsMetByAResourceComingBackInTime) {
    Pool pool(settings(), 1, 1);
    auto only = pool.getWaitFor(0);
    // The address is saved before the thread starts, because the thread empties the pointer. From
    // then until the join only that thread touches it.
    Counted* p = only.get();
    std::thread giver([&only] {
        std::this_thread::sleep_for(20ms);
        only.reset();
    });
    auto r = pool.getWaitFor(5000);
    giver.join();
    EXPECT_EQ(r.get(), p);
}

// A time-out far beyond the clock's range waits like no time-out at all
// instead of overflowing the deadline (which UBSan reports and which made the
// wait end at once with a time-out).
TEST_F(ResourcePoolTest, HugeTimeOutsWaitForTheResource) {
    // In a signed 64-bit nanosecond count the limit is about 9.22e18. The first value, 9.3e12 ms,
    // is 9.3e18 ns and so just beyond it; UINT64_MAX does not even fit a signed 64-bit count of
    // milliseconds.
    const uint64_t timeouts[] = {9'300'000'000'000ULL, 10'000'000'000'000ULL, uint64_t(INT64_MAX),
                                 UINT64_MAX};
    // Declared before the lent pointers and the futures, so the pools are destroyed last. A future
    // from std::async waits for its task when destroyed, so no waiter is left using a dead pool.
    std::vector<std::unique_ptr<Pool>> pools;
    std::vector<Pool::ResourcePtr> lent;
    std::vector<std::future<Counted*>> waiters;
    for (uint64_t timeout : timeouts) {
        pools.push_back(std::make_unique<Pool>(settings(), 1, 1));
        Pool& pool = *pools.back();
        lent.push_back(pool.getWaitFor(0));
        // The pool is captured by reference to its heap object, which stays put when the vector
        // grows. The time-out is copied because the loop variable ends with each round.
        waiters.push_back(std::async(std::launch::async,
                                     [&pool, timeout] { return pool.getWaitFor(timeout).get(); }));
    }
    for (size_t i = 0; i < waiters.size(); ++i) {
        // Only the first check waits 100 ms. The other waiters have been blocked during that time
        // as well, so a look without waiting is enough for them.
        EXPECT_EQ(waiters[i].wait_for(i == 0 ? 100ms : 0ms), std::future_status::timeout)
            << timeouts[i];
    }
    std::vector<Counted*> back;
    // The addresses are collected first, since clearing the vector returns each resource to its
    // own pool, where the one waiter must receive exactly that object.
    for (auto& r : lent) back.push_back(r.get());
    lent.clear();
    for (size_t i = 0; i < waiters.size(); ++i) {
        ASSERT_EQ(waiters[i].wait_for(10s), std::future_status::ready) << timeouts[i];
        EXPECT_EQ(waiters[i].get(), back[i]) << timeouts[i];
    }
}

TEST_F(ResourcePoolTest, IdleLimitDeletesTheSurplus) {
    // No maximum but an idle limit of 100, so 101 resources can be lent at once and one too many
    // comes back.
    Pool pool(settings(), 0, 100);
    std::vector<Pool::ResourcePtr> lent;
    for (int i = 0; i < 101; ++i) lent.push_back(pool.getWaitFor(0));
    EXPECT_EQ(pool.count(), 101u);
    Counted* last = lent.back().get();
    std::set<Counted*> kept;
    for (int i = 0; i < 100; ++i) kept.insert(lent[i].get());
    lent.clear();  // in order: the 101st comes back last and finds the list full
    EXPECT_EQ(pool.idleCount(), 100u);
    EXPECT_EQ(pool.count(), 100u);
    EXPECT_EQ(Counted::destroyed.load(), 1);
    // the idle ones are the first 100, not the last one given back
    for (int i = 0; i < 100; ++i) {
        auto r = pool.getWaitFor(0);
        EXPECT_EQ(kept.count(r.get()), 1u);
        EXPECT_NE(r.get(), last);
        // Holding each resource keeps it lent, so the next round must take a different one and the
        // loop walks through the whole idle list.
        lent.push_back(r);
    }
}

struct CreateFailureCase {
    const char* fail;
    const char* message;
};

// A separate fixture because TEST_P needs the parameter base class. It has no leak check in a
// TearDown, so the test compares alive() with 0 itself.
class ResourcePoolCreateFailure : public ::testing::TestWithParam<CreateFailureCase> {
protected:
    void SetUp() override { Counted::resetCounts(); }
};

TEST_P(ResourcePoolCreateFailure, TextAndCountUnchanged) {
    const auto& c = GetParam();
    Pool pool(settings("x", c.fail), 3, 3);
    // The lambda is called at once, so the second pool and its resource are gone before the
    // failing attempts begin and do not disturb the closing alive() check.
    auto ok_first = [&] {
        // one good resource lent from a second pool of the same type does
        // not interfere
        Pool other(settings());
        return other.getWaitFor(0) != nullptr;
    }();
    EXPECT_TRUE(ok_first);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the next call tries again
        try {
            pool.getWaitFor(0);
            FAIL() << "expected CreateResourceException";
        } catch (const CreateResourceException& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(
                          std::string("CreateResourceException EXCEPTION: ") + c.message + " [", 0),
                      0u)
                << what;
            EXPECT_NE(what.find("[qvx::ResourcePool<test_resource::Counted>::getWaitFor]"),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find("(quanvex/utilities/ResourcePool.h:"), std::string::npos) << what;
        }
        // A failed creation must give its place back. With a maximum of 3, places that stayed
        // taken would fill the pool after three failures, and a get with time-out 0 would then
        // wait for a return that cannot come.
        EXPECT_EQ(pool.count(), 0u);
        EXPECT_EQ(pool.idleCount(), 0u);
        EXPECT_EQ(pool.lentCount(), 0u);
    }
    EXPECT_EQ(Counted::alive(), 0);
}

// The last argument names each test after its failure kind; these names must be unique and may
// hold only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ResourcePoolCreateFailure,
    ::testing::Values(
        CreateFailureCase{"std", "Failed create a new Resource! connection refused by db1:9000"},
        CreateFailureCase{"other", "Failed create a new Resource! Unknown error!"}),
    [](const auto& info) { return std::string(info.param.fail); });

TEST_F(ResourcePoolTest, ExceptionsAreQvxExceptions) {
    Pool pool(settings("x", "std"));
    EXPECT_THROW(pool.getWaitFor(0), qvx::exception);
    EXPECT_THROW(pool.getWaitFor(0), std::exception);
    // what() puts the class name and a space before the given text. Both a literal and a
    // std::string are accepted, and the full text is also seen through a reference to the base
    // class.
    GetResourceTimeoutException t("abc");
    EXPECT_STREQ(t.what(), "GetResourceTimeoutException abc");
    CreateResourceException c(std::string("def"));
    EXPECT_STREQ(c.what(), "CreateResourceException def");
    const qvx::exception& base = c;
    EXPECT_STREQ(base.what(), "CreateResourceException def");
}

TEST_F(ResourcePoolTest, ResourcesGivenBackAfterThePoolIsGoneAreDeleted) {
    auto pool = std::make_unique<Pool>(settings());
    auto lent1 = pool->getWaitFor(0);
    auto lent2 = pool->getWaitFor(0);
    { auto idle = pool->getWaitFor(0); }
    EXPECT_EQ(Counted::alive(), 3);
    // The two lent resources outlive the pool. Releasing them later must delete them directly,
    // without going through the idle list of a pool that no longer exists.
    pool.reset();  // the idle one goes with the pool
    EXPECT_EQ(Counted::destroyed.load(), 1);
    lent1.reset();
    EXPECT_EQ(Counted::destroyed.load(), 2);
    // The last-copy rule also holds without a pool: the count of destroyed resources stays at 2
    // until the copy is released too.
    auto copy = lent2;
    lent2.reset();
    EXPECT_EQ(Counted::destroyed.load(), 2);
    copy.reset();
    EXPECT_EQ(Counted::alive(), 0);
}

TEST_F(ResourcePoolTest, ZeroIdleDeletesEveryReturnAndWakesAWaiter) {
    // Below-maximum deletion also wakes waiters, who then make a new one.
    Pool pool(settings(), 1, 0);
    auto only = pool.getWaitFor(0);
    // The temporary pointer lives until the serial has been read and is then released. With an
    // idle limit of 0 that deletes the second resource, which is why the pool ends empty with two
    // destructions.
    auto waiter = std::async(std::launch::async, [&pool] { return pool.getWaitFor(0)->serial(); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    only.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    // Serial 2 proves that the waiter made a new resource: the first was deleted on return, which
    // freed the single place.
    EXPECT_EQ(waiter.get(), 2);
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(Counted::destroyed.load(), 2);
}

TEST_F(ResourcePoolTest, ManyThreadsNeverExceedTheMaximum) {
    constexpr size_t kMax = 4;
    Pool pool(settings(), kMax, kMax);
    std::atomic<int> in_use{0};
    std::atomic<int> peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto r = pool.getWaitFor(0);
                const int now = ++in_use;
                int seen = peak.load();
                // Raises the peak to this thread's reading. A failed exchange reloads seen, so the
                // loop ends once the value is stored or another thread has stored one at least as
                // high.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
                std::this_thread::yield();
                // Lowered before the pointer is released at the end of the round, so in_use cannot
                // exceed the number of resources really lent.
                --in_use;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), static_cast<int>(kMax));
    EXPECT_LE(pool.count(), kMax);
    // All threads have joined and given back what they held, so each remaining resource is idle.
    EXPECT_EQ(pool.idleCount(), pool.count());
    // The idle limit equals the maximum, so no return is surplus and nothing is deleted between
    // uses: 1600 gets are served by at most 4 constructions.
    EXPECT_LE(Counted::constructed.load(), static_cast<int>(kMax));
}
