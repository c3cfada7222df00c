// When ClickHouseConnect runs work a second time, against the real server
// through the relay: an insert or a statement whose answer is lost after the
// server got it is never sent again (ClickHouseOutcomeUnknown, one copy in
// the table), one that failed before the server could act on it is; an
// idempotent statement and a select run again after any failure; a silent
// server ends a call after the time-out instead of holding it.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include <clickhouse/columns/numeric.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <system_error>

namespace qvx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = TcpProxy::Reply;

std::vector<uint64_t> iota(uint64_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

clickhouse::Block numbers(uint64_t n) {
    clickhouse::Block block;
    block.AppendColumn("x", std::make_shared<clickhouse::ColumnUInt64>(iota(n)));
    return block;
}

// A scratch table t (x UInt64), and a connection to the server through the
// relay with 1 s socket time-outs.
struct Outcome : ::testing::Test {
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<ScratchDatabase>();
        table = db->name() + ".t";
        db->conn().exec("CREATE TABLE " + table + " (x UInt64) ENGINE = MergeTree ORDER BY x");
        proxy = std::make_unique<TcpProxy>(*testServer());
        Parameter p = paramForPort(proxy->port());
        p.set<int>("recv_timeout", 1);
        p.set<int>("send_timeout", 1);
        conn = std::make_unique<ClickHouseConnect>(p);
    }
    std::vector<uint64_t> stored() {
        return selectUInt64(db->conn(), "SELECT x FROM " + table + " ORDER BY x");
    }

    std::unique_ptr<ScratchDatabase> db;
    std::string table;
    std::unique_ptr<TcpProxy> proxy;
    std::unique_ptr<ClickHouseConnect> conn;
};

TEST_F(Outcome, InsertWhoseAnswerIsLostIsNotSentAgain) {
    // Cut as the answer arrives, or left silent until the time-out.
    for (bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "link cut" : "link silent");
        db->conn().exec("TRUNCATE TABLE " + table);
        const size_t acceptedBefore = proxy->accepted();
        proxy->dropReplyTo("INSERT INTO " + table, Reply::AfterInsertData, cut);
        const auto begin = Clock::now();
        try {
            conn->insert(table, numbers(1000));
            FAIL() << "the lost answer must be reported";
        } catch (const ClickHouseOutcomeUnknown& e) {
            EXPECT_NE(std::string(e.what()).find("outcome unknown"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("the insert of 1000 rows into " + table),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(proxy->replyDropped());
        EXPECT_LT(Clock::now() - begin, 3s);
        // One new link, on which the server is asked whether the insert has
        // ended there; the rows are not sent again.
        EXPECT_EQ(proxy->accepted(), acceptedBefore + 1);
        EXPECT_EQ(stored(), iota(1000)) << "the server stored the rows once";
        // The next call runs on that link.
        EXPECT_EQ(selectUInt64(*conn, "SELECT count() FROM " + table), std::vector<uint64_t>{1000});
        EXPECT_EQ(proxy->accepted(), acceptedBefore + 1);
    }
}

TEST_F(Outcome, InsertLeftRunningOnTheServerIsWaitedForWithinABound) {
    // The client's link goes in the middle of the data while the server's
    // stays open, as after a link lost on the way: the server waits for the
    // rest of the data. The connection waits for the insert to end there
    // (10 s at least), asks the server to stop it, and waits 10 s more; the
    // rows are then either counted or reported not seen to end.
    const clickhouse::Block first = numbers(100000);
    int more = 10;
    proxy->cutClientAfter("INSERT INTO " + table, 3'000'000, {}, true);
    const auto begin = Clock::now();
    std::string what;
    try {
        conn->insert(table, first,
                     [&]() -> const clickhouse::Block* { return more-- > 0 ? &first : nullptr; });
        ADD_FAILURE() << "the cut must be reported";
    } catch (const ClickHouseOutcomeUnknown& e) {
        what = e.what();
        EXPECT_NE(what.find("outcome unknown"), std::string::npos) << what;
    } catch (const clickhouse::Error& e) {
        what = e.what();
        EXPECT_NE(what.find("could not be seen to end it"), std::string::npos) << what;
    }
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(proxy->clientCut());
    EXPECT_GE(took, 10s) << what;
    EXPECT_LT(took, 25s) << what;
}

// A link that stops taking the client's bytes (a relay that stops
// forwarding and keeps both sides open), or takes a few of them now and
// then: the write fails once it has waited the send time-out without 1 MiB
// moving, naming the statement, however often the kernel takes a little.
TEST_F(Outcome, AWriteThatStopsMovingFailsAfterTheSendTimeOut) {
    struct Case {
        const char* label;
        size_t trickle;  // bytes the relay takes every few ms once stalled
    };
    const Case cases[] = {{"stalled", 0}, {"crawling", 512}};
    const clickhouse::Block block = numbers(2'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clickhouse::Client client(conn->options());
        proxy->stallClientAfter("INSERT INTO " + table, 1'000'000, c.trickle);
        std::string what;
        try {
            client.Insert(table, block);
            ADD_FAILURE() << "the stalled write must fail";
        } catch (const clickhouse::SendTimeoutError& e) {
            what = e.what();
        }
        const auto failed = Clock::now();
        ASSERT_TRUE(proxy->clientCut());
        EXPECT_GE(failed - proxy->stalledAt(), 900ms) << what;
        EXPECT_LT(failed - proxy->stalledAt(), 2500ms) << what;
        EXPECT_NE(what.find("send time-out"), std::string::npos) << what;
        EXPECT_NE(what.find("in 1 s of waiting while sending \"INSERT INTO " + table),
                  std::string::npos)
            << what;
        EXPECT_FALSE(client.IsConnected());
        EXPECT_TRUE(client.LastRequestSent());
        proxy->cutAll();
    }
}

TEST_F(Outcome, InsertCutBeforeItsDataIsSentAgain) {
    // The server's header, which asks for the data, never arrives: nothing
    // was stored, so the insert runs once more on a new link.
    proxy->dropReplyTo("INSERT INTO " + table, Reply::Whole);
    conn->insert(table, numbers(1000));
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_EQ(proxy->accepted(), 2u);
    EXPECT_EQ(stored(), iota(1000));
}

TEST_F(Outcome, LinkClosedWhileIdleIsFoundBeforeSending) {
    // The server (here the relay) closed the idle link: the insert sees that
    // before it sends a byte and runs on a new link, also for a statement
    // that must never run twice.
    proxy->cutAll();
    conn->insert(table, numbers(10));
    proxy->cutAll();
    conn->exec("INSERT INTO " + table + " SELECT number + 10 FROM system.numbers LIMIT 5");
    EXPECT_EQ(proxy->accepted(), 3u);
    EXPECT_EQ(stored(), iota(15));
}

TEST_F(Outcome, StatementsWhoseAnswerIsLostRunOnce) {
    const std::string other = db->name() + ".renamed";
    struct Case {
        const char* label;
        std::string sql;
    };
    const Case cases[] = {
        {"insert select", "INSERT INTO " + table + " SELECT number FROM system.numbers LIMIT 100"},
        {"rename", "RENAME TABLE " + table + " TO " + other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A sound link first: the one that lost the last answer is broken.
        EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(1)"), std::vector<uint64_t>{1});
        const size_t acceptedBefore = proxy->accepted();
        proxy->dropReplyTo(c.sql, Reply::Whole);
        EXPECT_THROW(conn->exec(c.sql), ClickHouseOutcomeUnknown);
        EXPECT_TRUE(proxy->replyDropped());
        EXPECT_EQ(proxy->accepted(), acceptedBefore);
    }
    // Both ran, each once: the rows are in the renamed table, and the old
    // name is gone (a second RENAME would have failed, a second INSERT
    // doubled the rows).
    EXPECT_EQ(selectUInt64(db->conn(), "SELECT x FROM " + other + " ORDER BY x"), iota(100));
    EXPECT_EQ(selectUInt64(db->conn(), "SELECT count() FROM system.tables WHERE database = '" +
                                           db->name() + "' AND name = 't'"),
              std::vector<uint64_t>{0});
}

TEST_F(Outcome, AnInsertSelectWhoseAnswerIsLostIsReportedOnceItHasEnded) {
    // The select sleeps, so the server sends progress before it has written
    // anything, and the relay cuts the link there. A caller that settles the
    // lost answer by asking the table must not ask while the statement still
    // runs: it would find no rows and send them again beside the ones still
    // to come.
    const std::string sql =
        "INSERT INTO " + table + " SELECT number FROM system.numbers WHERE sleep(2) = 0 LIMIT 3";
    proxy->dropReplyTo(sql, Reply::Whole);
    EXPECT_THROW(conn->execInsert(sql), ClickHouseOutcomeUnknown);
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_EQ(selectUInt64(db->conn(),
                           "SELECT count() FROM system.processes WHERE "
                           "startsWith(query, 'INSERT INTO " +
                               table + " SELECT')"),
              std::vector<uint64_t>{0})
        << "the statement still ran when its lost answer was reported";
    // Ended, it wrote all of its rows or none.
    const std::vector<uint64_t> rows = stored();
    EXPECT_TRUE(rows.empty() || rows == iota(3)) << rows.size();
}

TEST_F(Outcome, FailureAnsweredByTheServerIsNotRunAgain) {
    // Rows in the text of an INSERT do not travel over this protocol: the
    // client ends the insert without data and says so; the server answered,
    // stored nothing, and the statement is not sent a second time.
    EXPECT_THROW(conn->exec("INSERT INTO " + table + " VALUES (1)"), clickhouse::ValidationError);
    EXPECT_THROW(conn->exec("INSERT INTO " + table + " SELECT throwIf(1)"),
                 clickhouse::ServerException);
    EXPECT_EQ(proxy->accepted(), 1u);
    EXPECT_TRUE(stored().empty());
}

TEST_F(Outcome, IdempotentStatementAndSelectRunAgain) {
    const std::string create =
        "CREATE TABLE IF NOT EXISTS " + db->name() + ".u (x UInt64) ENGINE = Memory";
    proxy->dropReplyTo(create, Reply::Whole);
    conn->exec(create, ClickHouseConnect::Idempotent::Yes);
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_EQ(proxy->accepted(), 2u);

    const std::string count = "SELECT count() FROM " + db->name() + ".u";
    proxy->dropReplyTo(count, Reply::Whole);
    EXPECT_EQ(selectUInt64(*conn, count), std::vector<uint64_t>{0});
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_EQ(proxy->accepted(), 3u);
}

TEST_F(Outcome, SilentServerEndsACallAfterTheTimeOut) {
    // Silent from now on: the select waits 1 s for its reply and gives up,
    // without sending the statement again.
    proxy->setSilent(true);
    const auto begin = Clock::now();
    try {
        selectUInt64(*conn, "SELECT toUInt64(1)");
        FAIL() << "a silent server must fail the select";
    } catch (const clickhouse::ReplyTimeoutError& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
        EXPECT_NE(std::string(e.what()).find("SELECT toUInt64(1)"), std::string::npos) << e.what();
    }
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(proxy->accepted(), 1u) << "no reconnect, the statement sent once";

    // An insert sent to the silent server: its data may have reached it.
    proxy->setSilent(false);
    EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(2)"), std::vector<uint64_t>{2});
    proxy->dropReplyTo("INSERT INTO " + table, Reply::AfterInsertData, /*thenCut=*/false);
    EXPECT_THROW(conn->insert(table, numbers(5)), ClickHouseOutcomeUnknown);
    EXPECT_EQ(stored(), iota(5));
}

// A server that goes silent once it has the statement, showing it either
// way: sending nothing (the socket's wait runs out) or only progress of no
// rows and no bytes. Either way the call waits one time-out and ends with
// the reply time-out naming the statement; the statement reached the server
// once (no new link, on which alone it could go out again).
TEST_F(Outcome, ASilentReplyEndsOnceAfterTheTimeOutNamingTheStatement) {
    struct Case {
        const char* label;
        bool flood;  // empty progress, else nothing at all
        bool select;
    };
    const Case cases[] = {
        {"select, nothing sent", false, true},
        {"select, empty progress", true, true},
        {"statement safe to repeat, nothing sent", false, false},
        {"statement safe to repeat, empty progress", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string sql = c.select ? "SELECT count() FROM " + table + " WHERE x = 7"
                                         : "ALTER TABLE " + table + " DELETE WHERE x = 7";
        // The connection's link is up before the silence.
        EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(3)"), std::vector<uint64_t>{3});
        const size_t acceptedBefore = proxy->accepted();
        if (c.flood) {
            proxy->floodReplyTo(" x = 7", Reply::Whole);
        } else {
            proxy->dropReplyTo(" x = 7", Reply::Whole, /*thenCut=*/false);
        }
        const auto begin = Clock::now();
        try {
            if (c.select) {
                selectUInt64(*conn, sql);
            } else {
                conn->exec(sql, ClickHouseConnect::Idempotent::Yes);
            }
            FAIL() << "a silent reply must end the call";
        } catch (const clickhouse::ReplyTimeoutError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.code().value(), ETIMEDOUT) << what;
            EXPECT_NE(what.find("neither data nor progress for 1 s"), std::string::npos) << what;
            EXPECT_NE(what.find(sql), std::string::npos) << what;
        }
        EXPECT_GE(Clock::now() - begin, 1s);
        EXPECT_TRUE(proxy->replyDropped());
        EXPECT_EQ(proxy->accepted(), acceptedBefore) << "the statement was sent again";
        // The link was dropped; the next call connects again.
        EXPECT_EQ(selectUInt64(*conn, "SELECT toUInt64(4)"), std::vector<uint64_t>{4});
    }
}

}  // namespace
}  // namespace qvx::test
