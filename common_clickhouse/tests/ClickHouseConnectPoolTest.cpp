// ResourcePool<ClickHouseConnect> with real connections to the test server:
// reuse, lending order, the maximum with waiting and with a time-out, the
// idle limit, connections that outlive their pool, broken idle links, and the
// exception of a connection that cannot be made.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include "quanvex/Log.h"
#include "quanvex/utilities/ResourcePool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace qvx::test {
namespace {

using Pool = ResourcePool<ClickHouseConnect>;
using ConnectPtr = std::shared_ptr<ClickHouseConnect>;
using namespace std::chrono_literals;

// Connections go through a proxy, so the tests see every connect.
struct PoolTest : ::testing::Test {
    // param() reads the relay's port, so the relay has to exist before a test builds its pool.
    // Each test gets a relay of its own, and nothing connects here, so accepted() starts at 0 and
    // counts only that test's links.
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        proxy = std::make_unique<TcpProxy>(testServer()->host, testServer()->port);
    }
    Parameter param() const { return paramForPort(proxy->port()); }
    // A full round trip to the server, so a dead link can't pass for a working one; at(0) throws
    // if no row comes back.
    static uint64_t one(ClickHouseConnect& c) {
        return selectUInt64(c, "SELECT toUInt64(1)").at(0);
    }

    std::unique_ptr<TcpProxy> proxy;
};

TEST_F(PoolTest, IdleConnectionIsLentAgainWithoutConnecting) {
    Pool pool(param());
    // A plain pointer, kept only to compare addresses: a shared_ptr here would keep the connection
    // lent past the block below.
    ClickHouseConnect* first;
    {
        ConnectPtr c = pool.getWaitFor(0);
        first = c.get();
        EXPECT_EQ(pool.count(), 1u);
        EXPECT_EQ(one(*c), 1u);
    }
    EXPECT_EQ(pool.idleCount(), 1u);
    ConnectPtr again = pool.getWaitFor(0);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.count(), 1u);
    // Still the one link made for the first loan, so the second loan opened none.
    EXPECT_EQ(proxy->accepted(), 1u);
}

TEST_F(PoolTest, GivenBackInOrderLentInOrder) {
    Pool pool(param());
    ConnectPtr a = pool.getWaitFor(0), b = pool.getWaitFor(0);
    ClickHouseConnect *pa = a.get(), *pb = b.get();
    // The idle list now holds a, then b, and lending takes the one that has waited longest.
    // Lending the newest first would hand out pb before pa.
    a.reset();
    b.reset();
    ConnectPtr first = pool.getWaitFor(0), second = pool.getWaitFor(0);
    EXPECT_EQ(first.get(), pa);
    EXPECT_EQ(second.get(), pb);
    EXPECT_EQ(proxy->accepted(), 2u);
}

TEST_F(PoolTest, AtMaximumWaitsForTheConnectionGivenBack) {
    Pool pool(param(), 2, 2);
    ConnectPtr a = pool.getWaitFor(0), b = pool.getWaitFor(0);
    ClickHouseConnect* pb = b.get();
    // A wait of 0 means no time limit, not an immediate failure. The call needs a thread of its
    // own, since this one has to give b back to end the wait.
    auto waiter = std::async(std::launch::async, [&] { return pool.getWaitFor(0); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "should wait at the maximum";
    b.reset();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    ConnectPtr got = waiter.get();
    EXPECT_EQ(got.get(), pb);
    EXPECT_EQ(one(*got), 1u);
    EXPECT_EQ(pool.count(), 2u);
    EXPECT_EQ(proxy->accepted(), 2u);
}

TEST_F(PoolTest, AtMaximumTimesOut) {
    Pool pool(param(), 1, 1);
    ConnectPtr held = pool.getWaitFor(0);
    const auto start = std::chrono::steady_clock::now();
    try {
        pool.getWaitFor(50);
        FAIL() << "no connection came back";
    } catch (const GetResourceTimeoutException& e) {
        const auto waited = std::chrono::steady_clock::now() - start;
        // 5 ms below the 50 ms asked for, so a wait that ends a shade early still passes.
        EXPECT_GE(waited, 45ms);
        EXPECT_LT(waited, 2s);
        const std::string text = e.what();
        // rfind from position 0 can match only at the start, so this checks the prefix of the
        // text.
        EXPECT_EQ(text.rfind("GetResourceTimeoutException EXCEPTION: Failed get resource! [", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("ClickHouseConnect>::getWaitFor]"), std::string::npos) << text;
    }
    EXPECT_EQ(pool.count(), 1u);
}

TEST_F(PoolTest, IdleLimitDeletesTheSurplus) {
    // A maximum of 0 sets no limit that three loans would reach; the 2 is how many idle
    // connections are kept.
    Pool pool(param(), 0, 2);
    std::vector<ConnectPtr> lent;
    for (int i = 0; i < 3; ++i) lent.push_back(pool.getWaitFor(0));
    ClickHouseConnect* last = lent.back().get();
    EXPECT_EQ(pool.count(), 3u);
    for (auto& c : lent) c.reset();  // given back first to last
    EXPECT_EQ(pool.idleCount(), 2u);
    EXPECT_EQ(pool.count(), 2u);
    // The last one found the idle list full and was deleted: its link closes.
    for (int i = 0; i < 200 && proxy->open() > 2; ++i) std::this_thread::sleep_for(5ms);
    // The relay sees the close some time after the delete, so the loop above allows it up to 200 *
    // 5 ms = 1 s.
    EXPECT_EQ(proxy->open(), 2u);
    ConnectPtr a = pool.getWaitFor(0), b = pool.getWaitFor(0);
    // The object behind last is gone, so its address is only compared. A new connection could
    // reuse that address, but accepted() staying at 3 shows that none was made.
    EXPECT_NE(a.get(), last);
    EXPECT_NE(b.get(), last);
    EXPECT_EQ(proxy->accepted(), 3u);
}

TEST_F(PoolTest, CopyKeptPastTheOperationStaysLent) {
    Pool pool(param());
    ConnectPtr kept;
    {
        ConnectPtr c = pool.getWaitFor(0);
        // Both pointers share one loan, which ends with the last of them; the end of this block
        // therefore gives nothing back, and the next call has to make a second connection.
        kept = c;
    }
    ConnectPtr next = pool.getWaitFor(0);
    EXPECT_NE(next.get(), kept.get());
    EXPECT_EQ(pool.count(), 2u);
}

TEST_F(PoolTest, ConnectionLentWhenPoolGoesIsDeletedWhenGivenBack) {
    auto pool = std::make_unique<Pool>(param());
    ConnectPtr c = pool->getWaitFor(0);
    // From here on, c must work and be released without its pool. With no idle list to return to,
    // c.reset() deletes the connection and the relay's open links drop to 0.
    pool.reset();
    EXPECT_EQ(one(*c), 1u);
    EXPECT_EQ(proxy->open(), 1u);
    c.reset();
    for (int i = 0; i < 200 && proxy->open() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(proxy->open(), 0u);
}

TEST_F(PoolTest, BrokenIdleLinkIsLentAndRepairsItself) {
    Pool pool(param());
    ClickHouseConnect* first;
    {
        ConnectPtr c = pool.getWaitFor(0);
        first = c.get();
    }
    proxy->cutAll();
    ConnectPtr c = pool.getWaitFor(0);
    EXPECT_EQ(c.get(), first) << "no connection is tested before it is lent";
    // The select fails on the cut link, reconnects and runs again inside the connection, unseen by
    // the pool. That makes two links: one from creation, one from the repair.
    EXPECT_EQ(one(*c), 1u);
    EXPECT_EQ(proxy->accepted(), 2u);
}

TEST(PoolFailure, RefusedPortGivesCreateResourceExceptionWithoutPassword) {
    QVX_REQUIRE_CLICKHOUSE();
    const uint16_t port = unusedPort();
    Parameter p = paramForPort(port);
    p.set<std::string>("usr", "qvx_test");
    p.set<std::string>("pwd", "secret-pw");
    // Each connect is tried again for a second.
    p.set<int>("connect_timeout", 1);
    Pool pool(p);
    LogCapture log;
    // The second round shows that a failed creation leaves the pool able to try again and to
    // report the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            pool.getWaitFor(0);
            FAIL() << "nothing listens on the port";
        } catch (const CreateResourceException& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("CreateResourceException EXCEPTION: Failed create a new Resource! "
                                 "fail to connect to 127.0.0.1:" +
                                     std::to_string(port),
                                 0),
                      0u)
                << text;
            EXPECT_NE(text.find("ClickHouseConnect>::getWaitFor]"), std::string::npos) << text;
            EXPECT_EQ(text.find("secret-pw"), std::string::npos) << text;
        }
        // A failed creation that stayed counted would take up a place in the pool with no
        // connection behind it.
        EXPECT_EQ(pool.count(), 0u);
    }
    // The password must stay out of the log lines written during both attempts as well as out of
    // the exception text.
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.message.find("secret-pw"), std::string::npos) << r.message;
    }
}

TEST(PoolFailure, WrongPasswordGivesServerTextWithoutPassword) {
    QVX_REQUIRE_CLICKHOUSE();
    Parameter p = serverParam();
    p.set<std::string>("usr", "qvx_test");
    p.set<std::string>("pwd", "not-the-pw-1234");
    Pool pool(p);
    try {
        pool.getWaitFor(0);
        FAIL() << "login should fail";
    } catch (const CreateResourceException& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Wrong password for user qvx_test"), std::string::npos) << text;
        EXPECT_EQ(text.find("not-the-pw-1234"), std::string::npos) << text;
    }
    EXPECT_EQ(pool.count(), 0u);
}

}  // namespace
}  // namespace qvx::test
