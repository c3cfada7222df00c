// The importer on a failing link, against the real server through the relay:
// inserts whose answer is lost, or whose data is cut off part-way, leave
// exactly one copy of every row (K-line, derived, time-line and transaction
// rows, markets, stock types) and a warning; a silent server ends an
// operation after the time-out set with setTimeouts; texts of callers reach
// the log as one bounded line.
#include "test_env.h"

#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/KQuery.h"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace {

using namespace qvx;
using namespace bftest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvx::test::TcpProxy;
using Reply = TcpProxy::Reply;

// A base-information database with the market and stock-type tables, and
// the importer configured through a relay with it.
class ImporterOnABrokenLink : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        imp = importer();
        ASSERT_NE(imp, nullptr);
        db = uniqueName("bf_link");
        chExec("CREATE DATABASE " + db);
        createMarketAndStockTypeTables(db);
        proxy = std::make_unique<TcpProxy>(*testServer());
        // A server that stays away is given up after a second of connects.
        ASSERT_TRUE(imp->setTimeouts(1, 1, 1));
        ASSERT_TRUE(imp->setConfig(testServer()->host, proxy->port(), "default", "", db));
    }
    // The row of the market SH, without which its first add warns.
    void addMarketRow() {
        chExec("INSERT INTO " + db +
               ".market SELECT 'SH', 'Shanghai', '', '000001', 19901219, 930, 1130, 1300, 1500");
    }
    void TearDown() override {
        if (!imp) return;
        imp->setTimeouts(300, 300);
        if (!db.empty()) chExec("DROP DATABASE IF EXISTS " + db);
    }

    ImportKDataToClickHousePluginInterface* imp = nullptr;
    std::string db;
    std::unique_ptr<TcpProxy> proxy;
};

std::string where(const std::string& code) { return " where market='SH' and code='" + code + "'"; }

KRecordList dayBars(int n) {
    KRecordList out;
    Datetime d(2022, 1, 3);
    while (static_cast<int>(out.size()) < n) {
        if (d.dayOfWeek() != 0 && d.dayOfWeek() != 6) out.push_back(seededBar(d, int(out.size())));
        d = d + Days(1);
    }
    return out;
}

TEST_F(ImporterOnABrokenLink, LostInsertAnswersLeaveOneCopyOfEveryRow) {
    // The market's row, so that the one warning counted is the lost answer's.
    addMarketRow();
    const std::string code = uniqueName("LA");
    const KRecordList bars = dayBars(1000);
    std::vector<TimeLineRecord> line;
    std::vector<TransRecord> trades;
    // More time-line rows than one block takes: one insert of three blocks.
    for (int i = 0; i < 120001; ++i) {
        line.emplace_back(Datetime(2024, 3, 4, 9, 30) + Minutes(i), 10.0 + i % 5, 100 + i);
    }
    for (int i = 0; i < 600; ++i) {
        const Datetime t = Datetime(2024, 3, 4, 9, 30) + Minutes(i);
        // Three trades in every second: rows that share a date.
        for (int k = 0; k < 3; ++k) trades.emplace_back(t, 10.0 + k, 10 + k, k % 2);
    }
    struct Case {
        const char* label;
        std::string table;  // where the answer is lost
        bool cut;           // cut at the answer, or silent until the reply time-out
        std::function<void()> run;
        std::string distinct;  // what tells the stored rows apart
        uint64_t rows;
    };
    const Case cases[] = {
        {"K-line rows", "qvx_data.day_k", true,
         [&] { imp->addKRecordList("SH", code, bars, KQuery::DAY); }, "date", 1000},
        // 200 weeks, the last of them still open.
        {"derived rows", "qvx_data.week_k", false,
         [&] { imp->updateIndex("SH", code, KQuery::DAY); }, "date", 199},
        {"time-line rows", "qvx_data.timeline", true,
         [&] { imp->addTimeLineList("SH", code, line); }, "date", 120001},
        {"transaction rows", "qvx_data.transdata", false,
         [&] { imp->addTransList("SH", code, trades); }, "date, price", 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Time-outs that every other question and upload of the add meets on
        // a loaded machine; a silent answer ends by the reply time-out.
        ASSERT_TRUE(imp->setTimeouts(c.cut ? 30 : 10, 30));
        proxy->dropReplyTo("INSERT INTO " + c.table, Reply::AfterInsertData, c.cut);
        LogCapture log;
        c.run();
        EXPECT_TRUE(proxy->replyDropped());
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        // The one warning of the lost answer, beside the notes of the wait
        // for the insert to end, which a busy machine makes longer.
        EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "outcome unknown"));
        EXPECT_TRUE(log.contains(spdlog::level::warn, "rows of SH" + code));
        // As many rows as distinct ones: none doubled, none lost.
        EXPECT_EQ(chCount("select count() from " + c.table + where(code)), c.rows);
        EXPECT_EQ(chCount("select uniqExact(" + c.distinct + ") from " + c.table + where(code)),
                  c.rows);
    }
    // The week rows carry the volume of the day rows of their weeks once.
    EXPECT_EQ(chCount("select toUInt64(sum(volume)) from qvx_data.week_k" + where(code)),
              chCount("select toUInt64(sum(volume)) from qvx_data.day_k" + where(code) +
                      " and date<=(select max(date) from qvx_data.week_k" + where(code) + ")"));

    // Nothing more to add: the answers were lost, not the rows. The bars
    // sent again are told as such, and only they.
    LogCapture log;
    imp->addKRecordList("SH", code, bars, KQuery::DAY);
    imp->updateIndex("SH", code, KQuery::DAY);
    EXPECT_EQ(chCount("select count() from qvx_data.day_k" + where(code)), 1000u);
    EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "give 1000 bar(s) at or before"));
}

// The question of the settings that a new connection asks is part of the
// connect: cut in its answer, the configuration's first connect is made
// again and logs nothing, and an add stores every row once.
TEST_F(ImporterOnABrokenLink, AQuestionCutAtConnectIsAskedAgainAndAddsStoreExactly) {
    addMarketRow();
    const KRecordList bars = dayBars(300);
    for (const uint64_t at : {0u, 45u, 120u}) {
        SCOPED_TRACE(at);
        const std::string code = uniqueName("QC");
        proxy->cutReplyTo("FROM system.settings", at);
        LogCapture log;
        ASSERT_TRUE(imp->setConfig(testServer()->host, proxy->port(), "default", "", db));
        EXPECT_TRUE(proxy->replyDropped());
        imp->addKRecordList("SH", code, bars, KQuery::DAY);
        EXPECT_EQ(chCount("select count() from qvx_data.day_k" + where(code)), bars.size());
        EXPECT_EQ(chCount("select uniqExact(date) from qvx_data.day_k" + where(code)), bars.size());
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_EQ(log.count(spdlog::level::warn), 0u);
    }
}

TEST_F(ImporterOnABrokenLink, AnInsertCutInItsDataLeavesOneCopyOfEveryTrade) {
    // The client waits while the relay holds its bytes back.
    ASSERT_TRUE(imp->setTimeouts(60, 60));
    const std::string table = "qvx_data.transdata";
    auto rowsOf = [&](const std::string& code) {
        return chCount("select count() from " + table + where(code));
    };
    auto waitForRows = [&](const std::string& code) {
        const auto until = Clock::now() + 30s;
        while (rowsOf(code) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    };

    // Eleven trades a second in one add of 1,200,000: the server stores a
    // long insert in pieces of at least 1,048,576 rows as they arrive, and
    // the cut falls after the first piece, at about 1,120,000 rows (a row
    // takes 17 bytes and its code), past the middle of a second.
    {
        const std::string code = uniqueName("CP");
        std::vector<TransRecord> trades;
        for (int i = 0; i < 1200000; ++i) {
            trades.emplace_back(Datetime(2024, 3, 4, 9, 30) + Seconds(i / 11),
                                10.0 + (i % 11) * 0.01, 1 + i % 100, i % 2);
        }
        proxy->cutClientAfter("INSERT INTO " + table, 1'120'000 * (17 + code.size()),
                              [&] { waitForRows(code); });
        LogCapture log;
        imp->addTransList("SH", code, trades);
        EXPECT_TRUE(proxy->clientCut());
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "outcome unknown"));
        EXPECT_FALSE(log.contains(spdlog::level::warn, "holds 0 of these"));
        EXPECT_EQ(rowsOf(code), trades.size());
        EXPECT_EQ(chCount("select uniqExact(date, price) from " + table + where(code)),
                  trades.size());
    }

    // New trades later in the stock's last stored second (stored with its
    // whole second): the rows stored before are no sign of the new ones.
    struct Case {
        const char* label;
        std::function<void()> arm;
    };
    const Case cases[] = {
        {"cut in its data: none stored",
         [&] { proxy->cutClientAfter("INSERT INTO " + table, 10'000); }},
        {"answer lost: all stored",
         [&] { proxy->dropReplyTo("INSERT INTO " + table, Reply::AfterInsertData); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string code = uniqueName("LS");
        const Datetime t0(2024, 3, 4, 10, 0);
        imp->addTransList("SH", code, {TransRecord(t0 + Milliseconds(200), 10.0, 100, 1)});
        ASSERT_EQ(rowsOf(code), 1u);
        std::vector<TransRecord> next{TransRecord(t0 + Milliseconds(700), 10.5, 200, 0)};
        for (int i = 1; i <= 1000; ++i) next.emplace_back(t0 + Seconds(i), 11.0, 300, 1);
        c.arm();
        LogCapture log;
        imp->addTransList("SH", code, next);
        EXPECT_TRUE(proxy->clientCut() || proxy->replyDropped());
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "outcome unknown"));
        EXPECT_EQ(rowsOf(code), 1002u);
        EXPECT_EQ(chCount("select count() from " + table + where(code) +
                          " and toUInt32(date)=" + std::to_string(t0.timestampUTC() / 1000000)),
                  2u);
    }
}

TEST_F(ImporterOnABrokenLink, AKLineInsertCutInItsDataKeepsRowsOfDatesStoredBefore) {
    ASSERT_TRUE(imp->setTimeouts(60, 60));
    // A K-line row takes 40 bytes and its code.
    struct Case {
        const char* label;
        std::string table;
        KQuery::KType ktype;
        KRecordList first;  // stored before, not cut
        KRecordList next;   // cut in its data after `cutRows` rows
        size_t cutRows;
    };
    const Datetime day(2024, 1, 5);
    KRecordList laterInSecond{seededBar(day + Milliseconds(700), 1)};
    for (int i = 1; i <= 1000; ++i) laterInSecond.push_back(seededBar(day + Days(i), i + 1));
    // The first row of the second batch of 50,000 repeats the first date.
    const Datetime minute(2024, 1, 2, 9, 30);
    KRecordList repeated;
    for (int i = 0; i < 100000; ++i) repeated.push_back(seededBar(minute + Minutes(i), i));
    repeated[50000] = seededBar(minute, 50000);
    const Case cases[] = {
        {"a bar later in the last stored second",
         "qvx_data.day_k",
         KQuery::DAY,
         {seededBar(day + Milliseconds(200), 0)},
         laterInSecond,
         100},
        {"a date repeated in the next batch", "qvx_data.min_k", KQuery::MIN, {}, repeated, 75000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string code = uniqueName("KC");
        if (!c.first.empty()) imp->addKRecordList("SH", code, c.first, c.ktype);
        proxy->cutClientAfter("INSERT INTO " + c.table, c.cutRows * (40 + code.size()));
        LogCapture log;
        imp->addKRecordList("SH", code, c.next, c.ktype);
        EXPECT_TRUE(proxy->clientCut());
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "outcome unknown"));
        // A date given twice in one batch is stored once.
        std::set<uint64_t> seconds;
        for (const KRecord& k : c.next) seconds.insert(k.datetime.timestampUTC() / 1000000);
        EXPECT_EQ(chCount("select count() from " + c.table + where(code)),
                  c.first.size() + seconds.size());
    }
}

// Long adds whose upload is cut at chosen points, on server defaults and
// for a user whose server stores an insert in pieces of 20,000 rows as they
// arrive: the rows the server received before the cut are committed while
// the cut insert ends on the server, which may be well after the client
// saw the link fail; the rows sent again are exactly those the table lacks.
class LongAddsCutInTheirUpload : public ImporterOnABrokenLink {
protected:
    // One kind of add: its table, a stored prefix and the rows cut.
    struct Kind {
        const char* label;
        std::string table;
        std::function<void(const std::string& code, bool prefix)> add;
        const char* distinct;  // what tells the stored rows apart
        uint64_t prefixRows, rows;
    };
    // Where the upload is cut: client bytes after "INSERT INTO <table>",
    // given the bytes of the whole insert and of one row.
    struct Cut {
        const char* label;
        std::function<uint64_t(uint64_t whole, uint64_t row)> at;
    };

    // Codes of one length, so that inserts of as many rows take as many bytes.
    static std::string code() {
        static int n = 0;
        return fmt::format("CX{:04d}{:05d}", ::getpid() % 10000, ++n);
    }

    void cutEach(const Kind& kind, const std::vector<Cut>& cuts) {
        for (const char* user : {"default", "qvx_small_blocks"}) {
            SCOPED_TRACE(user);
            ASSERT_TRUE(imp->setConfig(testServer()->host, proxy->port(), user, "", db));
            // The bytes of the whole insert, from an add of as many rows.
            const std::string text = "INSERT INTO " + kind.table;
            proxy->cutClientAfter(text, uint64_t(1) << 62);
            const auto uncutBegin = Clock::now();
            kind.add(code(), false);
            // A cut add uploads at most twice what this one did, and the
            // wait for the cut insert to end runs out no time-out: its bound
            // follows this machine's pace, and a time-out waited out (60 s)
            // passes it on any machine where this add took under 30 s.
            const auto bound = 2 * (Clock::now() - uncutBegin) + 30s;
            const uint64_t whole = proxy->bytesAfterCutText();
            ASSERT_GT(whole, kind.rows * 20);
            const uint64_t row = whole / kind.rows;
            for (const Cut& cut : cuts) {
                SCOPED_TRACE(cut.label);
                const std::string c = code();
                kind.add(c, true);
                proxy->cutClientAfter(text, cut.at(whole, row));
                LogCapture log;
                const auto begin = Clock::now();
                kind.add(c, false);
                EXPECT_LT(Clock::now() - begin, bound);
                EXPECT_TRUE(proxy->clientCut());
                EXPECT_EQ(log.count(spdlog::level::err), 0u);
                // The one warning of the cut, beside the notes of the wait
                // for the cut insert to end on the server, which come once
                // that wait lasts over a second (on a busy machine).
                EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 1u);
                EXPECT_TRUE(log.contains(spdlog::level::warn, "outcome unknown"));
                EXPECT_TRUE(log.contains(spdlog::level::warn, "rows of SH" + c));
                const uint64_t expected = kind.prefixRows + kind.rows;
                EXPECT_EQ(chCount("select count() from " + kind.table + where(c)), expected);
                EXPECT_EQ(chCount("select uniqExact(" + std::string(kind.distinct) + ") from " +
                                  kind.table + where(c)),
                          expected);
            }
        }
        ASSERT_TRUE(imp->setConfig(testServer()->host, proxy->port(), "default", "", db));
    }

    // The upload cut at 5, 10 and 20 MB, past the server's first piece on
    // its defaults (1,048,576 rows, and the 50,000 of the block that brings
    // it there), and inside the insert's end marker.
    static std::vector<Cut> cuts(bool all) {
        std::vector<Cut> out = {
            {"at 5 MB", [](uint64_t, uint64_t) { return 5'000'000; }},
            {"at 20 MB", [](uint64_t, uint64_t) { return 20'000'000; }},
            {"past the first piece", [](uint64_t, uint64_t row) { return 1'110'000 * row; }},
            {"inside the end marker", [](uint64_t whole, uint64_t) { return whole - 3; }},
        };
        if (all)
            out.insert(out.begin() + 1,
                       {"at 10 MB", [](uint64_t, uint64_t) { return 10'000'000; }});
        return out;
    }

    void SetUp() override {
        ImporterOnABrokenLink::SetUp();
        // The client waits while the server ends the cut insert.
        ASSERT_TRUE(imp->setTimeouts(60, 60));
    }
};

constexpr int kCutRows = 1'200'000;
constexpr int kPrefixRows = 100'007;

TEST_F(LongAddsCutInTheirUpload, TransactionsAreStoredOnce) {
    // Fifty trades a second, told apart by their price.
    const Datetime t0(2024, 3, 4, 9, 30);
    auto trades = [&](int from, int n) {
        std::vector<TransRecord> out;
        out.reserve(n);
        for (int i = from; i < from + n; ++i) {
            out.emplace_back(t0 + Seconds(i / 50), 10.0 + (i % 50) * 0.01, 1 + i % 100, i % 2);
        }
        return out;
    };
    const auto prefix = trades(0, kPrefixRows);
    // From the next second on: a record at the last stored date is not new.
    const auto rest = trades((kPrefixRows / 50 + 1) * 50, kCutRows);
    cutEach({"transactions", "qvx_data.transdata",
             [&](const std::string& c, bool first) {
                 imp->addTransList("SH", c, first ? prefix : rest);
             },
             "date, price", kPrefixRows, kCutRows},
            cuts(true));
}

TEST_F(LongAddsCutInTheirUpload, TimeLinesAreStoredOnce) {
    const Datetime t0(2020, 1, 2, 9, 30);
    auto line = [&](int from, int n) {
        std::vector<TimeLineRecord> out;
        out.reserve(n);
        for (int i = from; i < from + n; ++i) {
            out.emplace_back(t0 + Minutes(i), 10.0 + i % 5, 100 + i % 1000);
        }
        return out;
    };
    const auto prefix = line(0, kPrefixRows);
    const auto rest = line(kPrefixRows, kCutRows);
    cutEach({"time lines", "qvx_data.timeline",
             [&](const std::string& c, bool first) {
                 imp->addTimeLineList("SH", c, first ? prefix : rest);
             },
             "date", kPrefixRows, kCutRows},
            cuts(false));
}

TEST_F(LongAddsCutInTheirUpload, KLinesAreStoredOnce) {
    const Datetime t0(2020, 1, 2, 9, 30);
    auto bars = [&](int from, int n) {
        KRecordList out;
        out.reserve(n);
        for (int i = from; i < from + n; ++i) out.push_back(seededBar(t0 + Minutes(i), i));
        return out;
    };
    const auto prefix = bars(0, kPrefixRows);
    const auto rest = bars(kPrefixRows, kCutRows);
    cutEach({"K lines", "qvx_data.min_k",
             [&](const std::string& c, bool first) {
                 imp->addKRecordList("SH", c, first ? prefix : rest, KQuery::MIN);
             },
             "date", kPrefixRows, kCutRows},
            cuts(false));
}

// Waits for cond, at most `limit`; whether it came.
template <typename Cond>
bool waitFor(Cond cond, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Trades of one stock: eleven a second from 09:30, told apart by price.
std::vector<TransRecord> elevenASecond(int n) {
    std::vector<TransRecord> trades;
    trades.reserve(n);
    for (int i = 0; i < n; ++i) {
        trades.emplace_back(Datetime(2024, 3, 4, 9, 30) + Seconds(i / 11), 10.0 + (i % 11) * 0.01,
                            1 + i % 100, i % 2);
    }
    return trades;
}

// The add of a test, on a thread of its own, so that the test can watch the
// log meanwhile; the relay is ended first when the test fails early, which
// frees the add.
struct AddOnItsOwn {
    std::future<void> done;
    TcpProxy* proxy;
    ~AddOnItsOwn() {
        if (done.valid() && done.wait_for(0s) != std::future_status::ready) {
            proxy->setRefuse(true);
            proxy->cutAll();
            done.wait();
        }
    }
};

// A link that stops forwarding in the middle of a long upload and keeps
// both sides open: the write fails after the send time-out, the wait for
// the server to end the insert says what it waits for and stays within its
// bound, and the error says how many of the rows the table holds. The
// insert cannot be stopped on the server while it waits for its data, so
// the rows are not sent again: nothing is doubled.
TEST_F(ImporterOnABrokenLink, AHalfOpenLinkEndsALongAddWithinItsBound) {
    ASSERT_TRUE(imp->setTimeouts(5, 5));
    const std::string code = uniqueName("HO");
    const auto trades = elevenASecond(1'200'000);
    const std::string table = "qvx_data.transdata";
    proxy->stallClientAfter("INSERT INTO " + table, 10'000'000);
    LogCapture log;
    AddOnItsOwn add{std::async(std::launch::async, [&] { imp->addTransList("SH", code, trades); }),
                    proxy.get()};
    ASSERT_TRUE(waitFor([&] { return proxy->clientCut(); }, 30s));
    // The wait begins when the write fails, and says so a second later.
    // The write fails within twice the send time-out of the link's last
    // progress: its kernel goes on taking bytes for a while after the
    // relay stops reading, and on a busy machine the client makes its
    // blocks meanwhile.
    ASSERT_TRUE(waitFor([&] { return log.contains(spdlog::level::warn, "Waiting for"); }, 40s));
    const auto waitTold = Clock::now();
    EXPECT_LT(waitTold - proxy->lastTakenAt(), 2 * 5s + 1s + 500ms);
    ASSERT_EQ(add.done.wait_for(40s), std::future_status::ready);
    // Within the bound of the wait (20 s with a receive time-out of 5 s,
    // of which a second had gone when it said so), and the question after
    // it of what the table holds, which its receive time-out bounds.
    EXPECT_LT(Clock::now() - waitTold, 20s - 1s + 5s);
    // The insert as far as it went out.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "to end the insert of "));
    EXPECT_TRUE(log.contains(spdlog::level::warn, " rows into " + table + " (query id "));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "asked until "));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "at most 20 s in all"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "send time-out"));
    // And at intervals while it waits, and when the server is asked to stop.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Still waiting for "));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "still runs on "));
    EXPECT_EQ(log.count(spdlog::level::err), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed add trans SH" + code));
    EXPECT_TRUE(log.contains(spdlog::level::err, "could not be seen to end it within 20 s"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "asked now, the table holds "));
    EXPECT_TRUE(log.contains(spdlog::level::err, " of these 1200000 rows of SH" + code));

    // Once the link is gone the server ends the insert: every row at most once.
    proxy.reset();
    EXPECT_TRUE(waitFor(
        [&] {
            return chCount("select count() from system.processes where query like 'INSERT INTO " +
                           table + "%'") == 0;
        },
        20s));
    const uint64_t rows = chCount("select count() from " + table + where(code));
    EXPECT_LE(rows, trades.size());
    EXPECT_EQ(chCount("select uniqExact(date, price) from " + table + where(code)), rows);
}

// The server gone in the middle of an insert and kept away, refusing new
// links or taking them and never answering: a warning within 2 s says what
// is awaited and until when, and the add fails within the bound of the wait,
// saying that what the table holds is not known.
TEST_F(ImporterOnABrokenLink, AServerGoneMidInsertEndsTheAddWithinTheBound) {
    struct Case {
        const char* label;
        std::function<void(TcpProxy&)> goAway;  // on the relay, at the cut
    };
    const Case cases[] = {
        {"new links refused", [](TcpProxy& p) { p.setRefuse(true); }},
        {"new links never answered", [](TcpProxy& p) { p.setSilent(true); }},
    };
    const auto trades = elevenASecond(200'000);
    const std::string table = "qvx_data.transdata";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string code = uniqueName("GA");
        proxy->cutClientAfter("INSERT INTO " + table, 1'000'000, [&] { c.goAway(*proxy); });
        LogCapture log;
        AddOnItsOwn add{
            std::async(std::launch::async, [&] { imp->addTransList("SH", code, trades); }),
            proxy.get()};
        ASSERT_TRUE(waitFor([&] { return proxy->clientCut(); }, 30s));
        const auto cut = Clock::now();
        ASSERT_TRUE(waitFor([&] { return log.contains(spdlog::level::warn, "Waiting for"); }, 5s));
        EXPECT_LT(Clock::now() - cut, 2s);
        EXPECT_TRUE(log.contains(spdlog::level::warn, " rows into " + table + " (query id "));
        EXPECT_TRUE(log.contains(spdlog::level::warn, "asked until "));
        EXPECT_TRUE(log.contains(spdlog::level::warn, "at most 20 s in all"));
        ASSERT_EQ(add.done.wait_for(30s), std::future_status::ready);
        EXPECT_LT(Clock::now() - cut, 20s + 1s);
        EXPECT_TRUE(log.contains(spdlog::level::err, "Failed add trans SH" + code));
        EXPECT_TRUE(log.contains(spdlog::level::err, "could not be seen to end it within 20 s"));
        EXPECT_TRUE(log.contains(spdlog::level::err, "how many of these 200000 rows of SH" + code +
                                                         " the table holds is not known"));
        proxy->setRefuse(false);
        proxy->setSilent(false);
        // Nothing was sent twice.
        EXPECT_EQ(chCount("select uniqExact(date, price) from " + table + where(code)),
                  chCount("select count() from " + table + where(code)));
    }
}

// The server restarts as an add begins: it closes every link and refuses
// connects for 2 s, then listens again on its port. The add waits for it
// and stores every record once, without an error.
TEST_F(ImporterOnABrokenLink, AnAddWhileTheServerRestartsStoresEveryRecordOnce) {
    addMarketRow();
    const std::string code = uniqueName("RS");
    const auto trades = elevenASecond(1000);
    const std::string table = "qvx_data.transdata";
    // The default connect time-out; the importer's links are up before the
    // restart.
    ASSERT_TRUE(imp->setTimeouts(1, 1));
    imp->addTransList("SH", uniqueName("RW"), elevenASecond(10));
    const TcpProxy::Outage restart(*proxy, 2s);
    LogCapture log;
    imp->addTransList("SH", code, trades);
    EXPECT_GE(Clock::now() - restart.stopped(), 2s);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(chCount("select count() from " + table + where(code)), trades.size());
    EXPECT_EQ(chCount("select uniqExact(date, price) from " + table + where(code)), trades.size());
}

// The answer of an insert lost, and the question of what the table holds
// cut again with the server gone: the add fails saying that the table may
// hold any of the rows, none of which was sent again.
TEST_F(ImporterOnABrokenLink, ARecoveryWhoseCountIsCutSaysWhatIsNotKnown) {
    const std::string code = uniqueName("RC");
    const auto trades = elevenASecond(1000);
    const std::string table = "qvx_data.transdata";
    proxy->dropReplyTo("INSERT INTO " + table, Reply::AfterInsertData);
    proxy->cutClientAfter("count() from " + table, 0, [&] { proxy->setRefuse(true); });
    LogCapture log;
    imp->addTransList("SH", code, trades);
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_TRUE(proxy->clientCut());
    EXPECT_EQ(log.count(spdlog::level::err), 1u);
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "Failed add trans SH" + code + "! outcome unknown"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "asking the table which of these 1000 rows of SH" +
                                                     code + " it holds failed too"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "none was sent again"));
    EXPECT_EQ(chCount("select count() from " + table + where(code)), 1000u);
}

TEST_F(ImporterOnABrokenLink, LostAnswerToAMarketOrStockTypeLeavesOneRow) {
    LogCapture log;
    proxy->dropReplyTo("INSERT INTO " + db + ".market", Reply::AfterInsertData);
    EXPECT_TRUE(imp->addMarket("sz", "Shenzhen", "", "399001", 930, 1130, 1300, 1500));
    EXPECT_TRUE(proxy->replyDropped());
    proxy->dropReplyTo("INSERT INTO " + db + ".stocktypeinfo", Reply::AfterInsertData, false);
    EXPECT_TRUE(imp->addStockType(12, "bond", 3, 0.001, 0.01, 10, 1e6));
    EXPECT_TRUE(proxy->replyDropped());

    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "the table holds 1 of these 1 rows of market SZ"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "rows of stock type 12; the other 0"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Added market SZ"));
    EXPECT_EQ(chCount("select count() from " + db + ".market"), 1u);
    EXPECT_EQ(chCount("select count() from " + db + ".stocktypeinfo"), 1u);
}

TEST_F(ImporterOnABrokenLink, SilentServerEndsOperationsAfterTheTimeOut) {
    const std::string code = uniqueName("SI");
    EXPECT_EQ(imp->getLastDatetime("SH", code, KQuery::DAY), Datetime(1970, 1, 1));
    proxy->setSilent(true);
    LogCapture log;
    const auto begin = Clock::now();
    // On the pooled link: the query waits 1 s and ends, not sent again.
    EXPECT_TRUE(imp->getLastDatetime("SH", code, KQuery::DAY).isNull());
    // A new link's login waits 1 s.
    imp->addKRecordList("SH", code, dayBars(3), KQuery::DAY);
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed get last datetime SH" + code));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed add krecords SH" + code));
    EXPECT_TRUE(log.contains(spdlog::level::err, "receive time-out"));
}

TEST_F(ImporterOnABrokenLink, ServerThatOnlySendsEmptyProgressEndsTheAddWithinTwoTimeOuts) {
    const std::string code = uniqueName("PF");
    proxy->floodReplyTo("INSERT INTO qvx_data.day_k", Reply::AfterInsertData);
    LogCapture log;
    const auto begin = Clock::now();
    imp->addKRecordList("SH", code, dayBars(3), KQuery::DAY);
    EXPECT_LT(Clock::now() - begin, 2s);
    EXPECT_TRUE(proxy->replyDropped());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed add krecords SH" + code));
    EXPECT_TRUE(log.contains(spdlog::level::err, "neither data nor progress for 1 s"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "INSERT INTO qvx_data.day_k"));
    // The rows reached the server, which stored them; they are not sent again.
    EXPECT_EQ(chCount("select count() from qvx_data.day_k" + where(code)), 3u);
    imp->addKRecordList("SH", code, dayBars(3), KQuery::DAY);
    EXPECT_EQ(chCount("select count() from qvx_data.day_k" + where(code)), 3u);
}

TEST_F(ImporterOnABrokenLink, NegativeTimeOutsAreRefused) {
    LogCapture log;
    EXPECT_FALSE(imp->setTimeouts(-1, 5));
    EXPECT_TRUE(log.contains(spdlog::level::err, "recv_timeout -1, send_timeout 5 refused!"));
    // The importer keeps working with what it had.
    EXPECT_EQ(imp->getLastDatetime("SH", uniqueName("NT"), KQuery::DAY), Datetime(1970, 1, 1));
}

// Every record of the capture is one line of bounded length.
void expectTidyRecords(const LogCapture& log) {
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message.substr(0, 300);
        EXPECT_LT(r.message.size(), 700u) << r.message.substr(0, 300);
    }
}

TEST_F(ImporterOnABrokenLink, TextsOfCallersReachTheLogAsOneBoundedLine) {
    const std::string forged = "SH\n2024-01-01 00:00:00.000 [E] forged record";
    const std::string huge(100000, 'K');
    const KRecordList one = dayBars(1);
    LogCapture log;
    for (const std::string& text : {forged, huge}) {
        EXPECT_FALSE(imp->addMarket(text, "n", "d", "c", 930, 1130, 1300, 1500));
        imp->updateIndex("SH", "600000", text);
        EXPECT_TRUE(imp->getLastDatetime("SH", "600000", text).isNull());
        imp->addKRecordList("SH", "600000", one, text);
        imp->remove("SH", "600000", text, Datetime(2024, 1, 1));
        try {
            imp->addKRecordList(text, "600000", one, KQuery::DAY);
            ADD_FAILURE() << "a bad market must throw";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find('\n'), std::string::npos);
            EXPECT_LT(what.size(), 700u);
        }
    }
    EXPECT_TRUE(imp->addStockType(20, "two\nlines", 2, 0.01, 0.01, 100, 1e6));
    EXPECT_TRUE(imp->addMarket("XY", "n", "d", "code\r\nx", 930, 1130, 1300, 1500));
    EXPECT_TRUE(log.contains(spdlog::level::info, "(two\\nlines)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "(index_code=code\\r\\nx)"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Can't support ktype! SH\\n2024-01-01"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "...(100000 bytes)"));
    EXPECT_GE(log.count(spdlog::level::err), 10u);
    expectTidyRecords(log);
}

}  // namespace
