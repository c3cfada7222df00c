// The time-outs of a link that stalls or crawls, against the real server
// through the relay, at 5 s time-outs: a half-open upload whose peer still
// takes a gulp of bytes after the stall fails within the send time-out of
// that last progress, a long wait says so while it waits, and an upload on
// a slow link above 1 MiB per time-out ends exact and without a warning,
// also while the end of it still drains from the kernel's send queue. The
// notes of a wait: an upload whose end stays in this machine's send queue
// is told while it waits for its answer, and a link is told exactly when it
// is slower than 1 MiB per time-out, whatever the time-out.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include "quanvex/Log.h"

#include <clickhouse/columns/numeric.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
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

// The notes of the waits of a client as they come, beside the log's.
class StallNotes {
public:
    // The options with each note also kept here.
    clickhouse::ClientOptions hooked(clickhouse::ClientOptions options) {
        options.on_send_stall = [this,
                                 log = options.on_send_stall](const clickhouse::SendStall& s) {
            if (log) log(s);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notes.push_back({Clock::now(), s});
            m_changed.notify_all();
        };
        return options;
    }
    // The request has ended: no note will come any more.
    void ended() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    // The note of index n and when it came, once there, or nothing once
    // the request has ended without it or after `bound`.
    std::optional<std::pair<Clock::time_point, clickhouse::SendStall>> nth(
        size_t n, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, bound, [&] { return m_notes.size() > n || m_ended; });
        if (m_notes.size() <= n) return std::nullopt;
        return m_notes[n];
    }
    std::optional<std::pair<Clock::time_point, clickhouse::SendStall>> first(
        std::chrono::seconds bound) {
        return nth(0, bound);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<Clock::time_point, clickhouse::SendStall>> m_notes;
    bool m_ended = false;
};

// A half-open link after 1 MB of an upload of 4 MB: the rest goes into the
// relay's kernel and this machine's send queue, where its end stays. The
// wait for the answer says so within 5 s, naming the server, the
// statement, what waits and when it fails, long before the receive
// time-out, and again 10 s later.
TEST_F(SlowLink, AnUploadWhoseEndStaysInTheSendQueueIsToldWhileItWaitsForItsAnswer) {
    TcpProxy proxy(*testServer());
    proxy.stallClientAfter("INSERT INTO " + table, 1'000'000);
    StallNotes notes;
    LogCapture log;
    auto upload = std::async(std::launch::async, [&] {
        std::string what = "no failure";
        try {
            clickhouse::Client client(
                notes.hooked(ClickHouseConnect::makeOptions(throughRelay(proxy, 30))));
            client.Insert(table, numbers(500'000));
        } catch (const std::exception& e) {
            what = e.what();
        }
        notes.ended();
        return what;
    });
    // Ends the upload however the test ends.
    struct Release {
        TcpProxy& proxy;
        ~Release() { proxy.stop(); }
    } release{proxy};
    const auto note = notes.first(20s);
    const auto again = notes.nth(1, 20s);
    proxy.stop();
    ASSERT_EQ(upload.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(note) << "no note before the end of the request: " << upload.get();
    ASSERT_TRUE(proxy.clientCut());
    const clickhouse::SendStall& stall = note->second;
    EXPECT_TRUE(stall.awaiting_answer) << "the upload was not handed over whole";
    EXPECT_GT(stall.queued, 0u);
    EXPECT_EQ(stall.limit, 30s);
    EXPECT_LT(note->first - proxy.stalledAt(), 6s);
    ASSERT_TRUE(again) << "no second note";
    EXPECT_TRUE(again->second.awaiting_answer);
    // The next note, 10 s of waiting later (the times are cut to whole ms).
    EXPECT_GE(again->second.waited - stall.waited, 9999ms);
    EXPECT_LT(again->second.waited - stall.waited, 15s);
    const std::string server = "The link to 127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_TRUE(log.contains(spdlog::level::warn, server));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "of the end of \"INSERT INTO " + table +
                                                      " (`x`) VALUES\" in 5 s of waiting for its "
                                                      "answer"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "still wait in this machine's send queue"));
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "unless all of it, or 1 MiB more, moves by then"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "(receive time-out 30 s)"));
}

// Throttled links at rates around the rule of progress, 1 MiB per time-out,
// all at once: one that keeps the rule is never told, at any time-out,
// through the two notes its upload lasts (at 5 s and 15 s of waiting),
// and ends exact; one below it is told at its first note.
TEST_F(SlowLink, ALinkIsToldOnlyWhenItIsSlowerThanTheRuleOfItsTimeOut) {
    struct Case {
        const char* label;
        int timeout;    // s
        double ofRule;  // the rate, in times 1 MiB per time-out
        uint64_t rows;  // 8 bytes each
        bool told;
    };
    const Case cases[] = {
        // Some 17.6 s each.
        {"1.3 times the rule at 20 s", 20, 1.3, 150'000, false},
        {"1.3 times the rule at 60 s", 60, 1.3, 50'000, false},
        // Cut at the first note.
        {"half the rule at 20 s", 20, 0.5, 150'000, true},
        {"0.7 times the rule at 10 s", 10, 0.7, 150'000, true},
    };
    struct Run {
        const Case* c;
        uint64_t from;
        std::unique_ptr<TcpProxy> proxy;
        StallNotes notes;
        std::future<std::string> done;  // the error's text
    };
    LogCapture log;
    std::vector<std::unique_ptr<Run>> runs;
    uint64_t from = 0;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>();
        run->c = &c;
        run->from = from;
        from += c.rows;
        run->proxy = std::make_unique<TcpProxy>(*testServer());
        run->proxy->throttleClient(static_cast<size_t>(c.ofRule * (1 << 20) / c.timeout));
        runs.push_back(std::move(run));
    }
    // Ends every upload however the test ends.
    struct Release {
        std::vector<std::unique_ptr<Run>>& runs;
        ~Release() {
            for (auto& run : runs) run->proxy->stop();
        }
    } release{runs};
    for (auto& run : runs) {
        run->done = std::async(std::launch::async, [r = run.get(), this] {
            std::string what;
            try {
                clickhouse::Client client(r->notes.hooked(
                    ClickHouseConnect::makeOptions(throughRelay(*r->proxy, r->c->timeout))));
                client.Insert(table, numbers(r->c->rows, r->from));
            } catch (const std::exception& e) {
                what = e.what();
            }
            r->notes.ended();
            return what;
        });
    }
    for (auto& run : runs) {
        const Case& c = *run->c;
        SCOPED_TRACE(c.label);
        const auto note = run->notes.first(120s);
        if (c.told) {
            run->proxy->stop();
            ASSERT_TRUE(note) << "not told";
            EXPECT_EQ(note->second.limit, std::chrono::seconds(c.timeout));
            // The first note, at 5 s of waiting.
            EXPECT_GE(note->second.waited, 5s);
            EXPECT_LT(note->second.waited, 15s);
        } else {
            EXPECT_FALSE(note) << "told after " << note->second.waited.count() << " ms, "
                               << note->second.taken << " bytes taken";
        }
        ASSERT_EQ(run->done.wait_for(120s), std::future_status::ready);
        const std::string failure = run->done.get();
        if (c.told) continue;
        EXPECT_EQ(failure, "");
        EXPECT_EQ(selectUInt64(db->conn(), "SELECT count() FROM " + table +
                                               " WHERE x >= " + std::to_string(run->from) +
                                               " AND x < " + std::to_string(run->from + c.rows)),
                  std::vector<uint64_t>{c.rows});
    }
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

}  // namespace
}  // namespace qvx::test
