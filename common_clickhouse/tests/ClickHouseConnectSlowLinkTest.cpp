// The time-outs of a link that stalls or crawls, against the real server
// through the relay, at 5 s time-outs: a half-open upload whose peer still
// takes a gulp of bytes after the stall fails within the send time-out of
// that last progress, a long wait says so while it waits, and an upload on
// a slow link above 1 MiB per time-out ends exact and without a warning,
// also while the end of it still drains from the kernel's send queue.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include "quanvex/Log.h"

#include <clickhouse/columns/numeric.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace qvx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The numbers from, from + 1, ..., n of them.
clickhouse::Block numbers(uint64_t n, uint64_t from = 0) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), from);
    clickhouse::Block block;
    block.AppendColumn("x", std::make_shared<clickhouse::ColumnUInt64>(std::move(v)));
    return block;
}

// The settings of a connection through the relay with time-outs of `seconds`.
Parameter throughRelay(const TcpProxy& proxy, int seconds) {
    Parameter p = paramForPort(proxy.port());
    p.set<int>("recv_timeout", seconds);
    p.set<int>("send_timeout", seconds);
    return p;
}

struct SlowLink : ::testing::Test {
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<ScratchDatabase>();
        table = db->name() + ".t";
        db->conn().exec("CREATE TABLE " + table + " (x UInt64) ENGINE = MergeTree ORDER BY x");
    }
    std::unique_ptr<ScratchDatabase> db;
    std::string table;
};

// Ten uploads at once, each on a relay of its own that stalls after 1 MB
// and then takes 1.3 MB more a quarter of a second later, while the client
// waits for room: each fails within the send time-out (and a second and a
// half) of the link's last progress, and not before the send time-out has
// passed since the stall.
TEST_F(SlowLink, AHalfOpenUploadFailsWithinTheSendTimeOutOfItsLastProgress) {
    constexpr int kRuns = 10;
    struct Run {
        std::unique_ptr<TcpProxy> proxy;
        std::future<std::string> failure;  // the error's text
        Clock::time_point failed;
    };
    std::vector<Run> runs(kRuns);
    for (Run& run : runs) {
        run.proxy = std::make_unique<TcpProxy>(*testServer());
        run.proxy->stallClientAfter("INSERT INTO " + table, 1'000'000, 0, 1'300'000);
    }
    for (Run& run : runs) {
        run.failure = std::async(std::launch::async, [&run, this] {
            clickhouse::Client client(ClickHouseConnect::makeOptions(throughRelay(*run.proxy, 5)));
            const clickhouse::Block block = numbers(2'000'000);
            std::string what = "no failure";
            try {
                client.Insert(table, block);
            } catch (const clickhouse::SendTimeoutError& e) {
                what = e.what();
            } catch (const std::exception& e) {
                what = std::string("another failure: ") + e.what();
            }
            run.failed = Clock::now();
            // Frees the relay's side at once.
            run.proxy->cutAll();
            return what;
        });
    }
    for (Run& run : runs) {
        // The relay ends a stalled link after 30 s at the latest.
        ASSERT_EQ(run.failure.wait_for(60s), std::future_status::ready);
        const std::string what = run.failure.get();
        SCOPED_TRACE(what);
        EXPECT_NE(what.find("send time-out"), std::string::npos);
        ASSERT_TRUE(run.proxy->clientCut());
        EXPECT_GT(run.proxy->lastTakenAt(), run.proxy->stalledAt()) << "the gulp came";
        EXPECT_GE(run.failed - run.proxy->stalledAt(), 5s - 50ms);
        EXPECT_LT(run.failed - run.proxy->lastTakenAt(), 5s + 1500ms);
    }
}

// A wait longer than a few seconds says while it waits what it waits for,
// and how long it may still last.
TEST_F(SlowLink, AStalledUploadSaysSoWhileItWaits) {
    TcpProxy proxy(*testServer());
    proxy.stallClientAfter("INSERT INTO " + table, 1'000'000);
    LogCapture log;
    clickhouse::Client client(ClickHouseConnect::makeOptions(throughRelay(proxy, 8)));
    EXPECT_THROW(client.Insert(table, numbers(2'000'000)), clickhouse::SendTimeoutError);
    ASSERT_TRUE(proxy.clientCut());
    proxy.cutAll();
    // One note at 5 s of waiting; the time-out at 8 s comes before the next.
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "The link to 127.0.0.1:" + std::to_string(proxy.port()) + " has taken "),
              1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "of \"INSERT INTO " + table + " (`x`) VALUES\""));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "unless 1 MiB more moves by then"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "(send time-out 8 s)"));
}

// Uploads on links of 300 KB/s and 2 MB/s, above 1 MiB per time-out, longer
// than the kernels' buffers hold: the wait for the answer counts the end of
// the upload that still leaves the send queue, so neither is called failed.
TEST_F(SlowLink, UploadsAboveOneMiBPerTimeOutEndExactWithoutAWarning) {
    struct Case {
        const char* label;
        size_t rate;  // bytes a second
        uint64_t rows;
    };
    const Case cases[] = {
        {"300 KB/s", 300'000, 750'000},    // 6 MB: 20 s
        {"2 MB/s", 2'000'000, 2'500'000},  // 20 MB: 10 s
    };
    struct Run {
        const Case* c;
        std::unique_ptr<TcpProxy> proxy;
        std::future<std::string> done;
    };
    LogCapture log;
    std::vector<Run> runs;
    for (const Case& c : cases) {
        Run run{&c, std::make_unique<TcpProxy>(*testServer()), {}};
        run.proxy->throttleClient(c.rate);
        runs.push_back(std::move(run));
    }
    uint64_t offset = 0;
    for (Run& run : runs) {
        run.done = std::async(std::launch::async, [&run, this, offset] {
            try {
                ClickHouseConnect conn(throughRelay(*run.proxy, 5));
                conn.insert(table, numbers(run.c->rows, offset));
                return std::string();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
        offset += run.c->rows;
    }
    offset = 0;
    for (Run& run : runs) {
        SCOPED_TRACE(run.c->label);
        ASSERT_EQ(run.done.wait_for(120s), std::future_status::ready);
        EXPECT_EQ(run.done.get(), "");
        EXPECT_EQ(selectUInt64(db->conn(), "SELECT count() FROM " + table +
                                               " WHERE x >= " + std::to_string(offset) +
                                               " AND x < " + std::to_string(offset + run.c->rows)),
                  std::vector<uint64_t>{run.c->rows});
        offset += run.c->rows;
    }
    EXPECT_EQ(selectUInt64(db->conn(), "SELECT uniqExact(x) FROM " + table),
              std::vector<uint64_t>{offset});
    EXPECT_EQ(log.count(spdlog::level::warn), 0u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

}  // namespace
}  // namespace qvx::test
