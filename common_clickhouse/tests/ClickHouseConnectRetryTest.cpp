// The reconnect-and-retry-once rule of ClickHouseConnect against the real
// server, with a TcpProxy in between that breaks the link on cue: a select
// cut in the middle of its result, a server that stays away, a callback that
// throws, and statements and inserts on a link that was cut while idle.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include <clickhouse/columns/numeric.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qvx::test {
namespace {

constexpr uint64_t kRows = 300000;
// system.numbers comes in blocks of 65536 UInt64 values (512 KiB each); a
// cut 700,000 bytes into the reply lets the first block through and breaks
// the second.
const std::string kNumbers = "SELECT number FROM system.numbers LIMIT " + std::to_string(kRows);
constexpr uint64_t kCutInSecondBlock = 700000;

// Reads a numbers query the way the drivers' readers do, and notes what
// each run of the query delivered.
struct NumbersReader {
    std::vector<uint64_t> rows;
    std::vector<size_t> rowsPerRun;  // one entry per header block seen
    size_t restarts = 0;

    void operator()(const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) {
            // The 0-row header opens a run; the 0-column block closes it.
            if (b.GetColumnCount() > 0) rowsPerRun.push_back(0);
            return;
        }
        auto col = b[0]->As<clickhouse::ColumnUInt64>();
        if (!col) throw std::runtime_error("number is not UInt64");
        rows.insert(rows.end(), col->GetData().begin(), col->GetData().end());
        rowsPerRun.back() += b.GetRowCount();
    }
};

std::vector<uint64_t> iota(uint64_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

struct ThroughProxy : ::testing::Test {
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        proxy = std::make_unique<TcpProxy>(testServer()->host, testServer()->port);
        // A server that stays away is given up after a second of connects.
        Parameter p = paramForPort(proxy->port());
        p.set<int>("connect_timeout", 1);
        conn = std::make_unique<ClickHouseConnect>(p);
        ASSERT_EQ(proxy->accepted(), 1u);
    }
    std::unique_ptr<TcpProxy> proxy;
    std::unique_ptr<ClickHouseConnect> conn;
};

TEST_F(ThroughProxy, SelectCutMidResultReconnectsOnceAndRunsAgain) {
    // With the reset hook the reader keeps every stored row once; without it
    // the rows of the failed run stay in front of the full second result,
    // since the connection itself takes nothing back.
    for (bool withHook : {true, false}) {
        SCOPED_TRACE(withHook ? "reader resets on restart" : "reader without reset");
        const size_t acceptedBefore = proxy->accepted();
        NumbersReader reader;
        proxy->cutAfterServerBytes(kCutInSecondBlock);
        conn->select(
            kNumbers, [&](const clickhouse::Block& b) { reader(b); },
            [&] {
                ++reader.restarts;
                if (withHook) reader.rows.clear();
            });

        EXPECT_EQ(proxy->accepted() - acceptedBefore, 1u) << "one reconnect";
        EXPECT_EQ(reader.restarts, 1u);
        ASSERT_EQ(reader.rowsPerRun.size(), 2u) << "two runs of the query";
        const size_t firstRun = reader.rowsPerRun[0];
        EXPECT_GT(firstRun, 0u) << "the cut came too early to show duplicates";
        EXPECT_LT(firstRun, kRows);
        EXPECT_EQ(reader.rowsPerRun[1], kRows);
        if (withHook) {
            EXPECT_EQ(reader.rows, iota(kRows));
        } else {
            EXPECT_EQ(reader.rows.size(), firstRun + kRows);
        }
    }
}

TEST_F(ThroughProxy, SelectAfterCutWhileIdleRunsOnNewLink) {
    proxy->cutAll();
    EXPECT_EQ(selectUInt64(*conn, kNumbers), iota(kRows));
    EXPECT_EQ(proxy->accepted(), 2u);
}

TEST_F(ThroughProxy, CallbackExceptionCountsAsFailure) {
    // The readers' column checks throw from inside the callback; that too
    // reconnects (the link is out of step) and reruns the query.
    std::vector<uint64_t> rows;
    int run = 0;
    conn->select(
        "SELECT number FROM system.numbers LIMIT 10",
        [&](const clickhouse::Block& b) {
            if (b.GetRowCount() == 0) return;
            if (run == 0) throw std::runtime_error("column check failed");
            auto col = b[0]->As<clickhouse::ColumnUInt64>();
            rows.insert(rows.end(), col->GetData().begin(), col->GetData().end());
        },
        [&] { ++run; });
    EXPECT_EQ(run, 1);
    EXPECT_EQ(rows, iota(10));
    EXPECT_EQ(proxy->accepted(), 2u);
}

struct FirstFailure : std::runtime_error {
    FirstFailure() : std::runtime_error("the first failure") {}
};

TEST_F(ThroughProxy, ServerStayingAwayGivesFirstFailureAfterOneReconnect) {
    // The first run fails with an exception of its own, and from that moment
    // on the proxy accepts and drops every connection. The reconnect tries
    // again for its connect time-out of 1 s.
    const size_t refusedBefore = proxy->refused();
    size_t restarts = 0;
    const auto begin = std::chrono::steady_clock::now();
    try {
        conn->select(
            kNumbers,
            [&](const clickhouse::Block& b) {
                if (b.GetRowCount() == 0) return;
                proxy->setRefuse(true);
                throw FirstFailure();
            },
            [&] { ++restarts; });
        FAIL() << "select should fail";
    } catch (const FirstFailure&) {}
    EXPECT_EQ(restarts, 0u) << "no second run without a link";
    // One reconnect: a new client, which makes its two connection attempts
    // and tries again, with pauses, until its second is over.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_GT(proxy->refused() - refusedBefore, 2u);

    // The old, broken client stayed in place; the next call reconnects on
    // its own once the server is back.
    proxy->setRefuse(false);
    const size_t acceptedBefore = proxy->accepted();
    EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(42)"), std::vector<uint64_t>{42});
    EXPECT_EQ(proxy->accepted() - acceptedBefore, 1u);
}

TEST_F(ThroughProxy, SelectWithServerGoneThrowsTheBrokenLinkNotTheRefusedConnect) {
    proxy->cutAfterServerBytes(kCutInSecondBlock, /*thenStop=*/true);
    try {
        selectUInt64(*conn, kNumbers);
        FAIL() << "select should fail";
    } catch (const std::system_error& e) {
        EXPECT_NE(e.code().value(), ECONNREFUSED) << e.what();
        EXPECT_EQ(std::string(e.what()).find("fail to connect"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
        // A link cut inside a packet may also surface as a decoding error.
        EXPECT_EQ(std::string(e.what()).find("fail to connect"), std::string::npos) << e.what();
    }
    EXPECT_EQ(proxy->accepted(), 1u);

    proxy->start();
    EXPECT_EQ(selectUInt64(*conn, kNumbers), iota(kRows));
    EXPECT_EQ(proxy->accepted(), 2u);
}

TEST_F(ThroughProxy, ExecRetriesOnceOnCutLink) {
    ScratchDatabase db;
    proxy->cutAll();
    conn->exec("CREATE TABLE " + db.name() + ".t (x UInt64) ENGINE = Memory");
    EXPECT_EQ(proxy->accepted(), 2u);
    EXPECT_EQ(selectUInt64(db.conn(), "SELECT count() FROM system.tables WHERE database = '" +
                                          db.name() + "' AND name = 't'"),
              std::vector<uint64_t>{1});
}

TEST_F(ThroughProxy, ExecRefusedByTheServerIsNotRunAgain) {
    ScratchDatabase db;
    try {
        conn->exec("SELECT * FROM " + db.name() + ".no_such_table");
        FAIL() << "exec should fail";
    } catch (const clickhouse::ServerException& e) {
        EXPECT_EQ(e.GetCode(), 60) << e.what();
        EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
    }
    // The statement was sent and answered: the server's error goes to the
    // caller, and the link, still usable, is kept.
    EXPECT_EQ(proxy->accepted(), 1u);
    EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(3)"), std::vector<uint64_t>{3});
    EXPECT_EQ(proxy->accepted(), 1u);
}

TEST_F(ThroughProxy, InsertRetriesOnceOnCutLinkAndStoresTheRowsOnce) {
    ScratchDatabase db;
    const std::string table = db.name() + ".t";
    db.conn().exec("CREATE TABLE " + table + " (x UInt64) ENGINE = Memory");
    auto x = std::make_shared<clickhouse::ColumnUInt64>(iota(1000));
    clickhouse::Block block;
    block.AppendColumn("x", x);

    proxy->cutAll();
    conn->insert(table, block);
    EXPECT_EQ(proxy->accepted(), 2u);
    EXPECT_EQ(selectUInt64(db.conn(), "SELECT x FROM " + table + " ORDER BY x"), iota(1000));
}

TEST_F(ThroughProxy, ReconnectKeepsOldClientWhenServerIsAway) {
    proxy->stop();
    EXPECT_FALSE(conn->reconnect());
    proxy->start();
    // The old client stayed in place; stop() cut its link as well, so this
    // call fails on it, reconnects and runs again.
    EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(7)"), std::vector<uint64_t>{7});
    EXPECT_EQ(proxy->accepted(), 2u);
}

TEST_F(ThroughProxy, ReconnectReplacesAWorkingClient) {
    EXPECT_TRUE(conn->reconnect());
    EXPECT_EQ(proxy->accepted(), 2u);
    EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(7)"), std::vector<uint64_t>{7});
    EXPECT_EQ(proxy->accepted(), 2u) << "a working link needs no retry";
}

// The server restarts: it closes every link, refuses connects for 2 s and
// then listens again on its port. A new connection and an insert on a
// connection whose link the restart cut each wait for it, with the default
// connect time-out, and the insert stores every row once.
TEST_F(ThroughProxy, AServerThatRestartsIsWaitedForByEveryConnect) {
    using namespace std::chrono_literals;
    ScratchDatabase db;
    const std::string table = db.name() + ".t";
    db.conn().exec("CREATE TABLE " + table + " (x UInt64) ENGINE = MergeTree ORDER BY x");
    clickhouse::Block block;
    block.AppendColumn("x", std::make_shared<clickhouse::ColumnUInt64>(iota(1000)));

    // A connection of the default connect time-out, its link up.
    ClickHouseConnect patient(paramForPort(proxy->port()));
    EXPECT_EQ(selectUInt64(patient, "SELECT toUInt64(1)"), std::vector<uint64_t>{1});

    const TcpProxy::Outage restart(*proxy, 2s);

    auto fresh = std::async(std::launch::async, [&] {
        auto c = std::make_unique<ClickHouseConnect>(paramForPort(proxy->port()));
        return selectUInt64(*c, "SELECT toUInt64(7)");
    });
    patient.insert(table, block);
    EXPECT_GE(std::chrono::steady_clock::now() - restart.stopped(), 2s);
    EXPECT_EQ(fresh.get(), std::vector<uint64_t>{7});
    EXPECT_EQ(selectUInt64(db.conn(), "SELECT x FROM " + table + " ORDER BY x"), iota(1000));
}

}  // namespace
}  // namespace qvx::test
