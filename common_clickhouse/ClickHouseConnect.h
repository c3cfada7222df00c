// ClickHouseConnect: one connection to a ClickHouse server, built from a
// Parameter. Every operation survives one broken link, as far as that can be
// done without doing the work twice: a failure before the server can have
// acted on the work (while connecting, or before the statement, and for an
// insert its data, was sent) reconnects once and runs the same work once
// more; a select, which changes nothing, is run once more after any failure.
// A statement or insert whose link fails after it was sent is not sent again:
// the caller gets ClickHouseOutcomeUnknown and finds out from the tables
// what the server did. A connection serves one thread at a time and has no
// lock.
#pragma once

#include "quanvex/Parameter.h"

#include <clickhouse/client.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvx {

// A statement or insert was sent whole, and the link failed before the
// server's answer came: the server may have carried it out or not. The work
// was not sent again; what() says which work and why the link failed.
class ClickHouseOutcomeUnknown : public clickhouse::Error {
public:
    using clickhouse::Error::Error;
};

// An insert was sent, its link failed before the server's answer came, and
// the server could not be seen to end it within the wait for that (see
// ClickHouseConnect::queryEndBound): its rows were not sent again, and the
// table may hold some or all of them, or get them later. serverAnswered():
// the server answered the last question of the wait (the insert still ran
// there), so the table can be asked what it holds; false when it could not
// be reached at the end.
class ClickHouseInsertNotEnded : public clickhouse::Error {
public:
    ClickHouseInsertNotEnded(const std::string& what, bool serverAnswered)
        : clickhouse::Error(what), m_serverAnswered(serverAnswered) {}
    bool serverAnswered() const { return m_serverAnswered; }

private:
    bool m_serverAnswered;
};

class ClickHouseConnect {
public:
    using BlockCallback = std::function<void(const clickhouse::Block&)>;
    // Called with each progress report of the server while a select runs.
    using ProgressCallback = std::function<void(const clickhouse::Progress&)>;

    // Whether a statement may run twice with the effect of once (a CREATE
    // ... IF NOT EXISTS, a delete by condition): only such a statement is
    // run again after a failure that came once it had been sent.
    enum class Idempotent { No, Yes };

    // Reads "host", "port", "usr", "pwd", "db", "recv_timeout",
    // "send_timeout", "connect_timeout" and "mutation_timeout" (a missing or
    // wrongly typed key gives its default), then connects and logs in;
    // connection failures are thrown. "connect_timeout" is how long, in
    // whole seconds (int), default 20, 0 for not at all, a connect that the
    // server refuses or cuts before its login is done is tried again, with
    // pauses of up to half a second (clickhouse::ClientOptions::
    // connection_retry_timeout): the first connect and every reconnect ride
    // out a server that restarts; past it the failure names the server and
    // how long it was tried. A negative value gives the default. "recv_timeout" and "send_timeout"
    // are the socket's receive and send time-outs in whole seconds (int), default 300, 0 for none:
    // a server that stays silent, or takes no bytes, for that long fails the operation instead of
    // holding its caller for good; a negative value gives the default. A reply that brings neither
    // data nor progress in rows or bytes for the receive time-out ends with
    // clickhouse::ReplyTimeoutError, which is not run again (the server
    // answers, only without progress). "mutation_timeout" is the longest wait, in whole
    // seconds, for the server to apply deletes (waitForMutations); default
    // 600, which no caller changes.
    // After the first login it asks the server (system.settings) which of
    // the settings that the project's statements need it has off, and turns
    // those on in every session of the connection, reconnects included:
    // allow_experimental_low_cardinality_type on 18.16, so that the factor
    // store's tables are made on a server of stock settings; nothing on
    // current servers, which have no such setting or have it on. These
    // questions are part of the connect: a link cut or timed out while they
    // are asked is connected again as a cut login is, and a failure that
    // remains names the server and the question.
    explicit ClickHouseConnect(const Parameter& param);
    // The client options that the constructor connects with: the eight keys
    // above, then rethrown exceptions, 2 connection attempts, TCP keep-alive
    // and progress reports every 10 ms (so that a reader learns early how
    // many rows the server is about to read); no compression, no TLS. A
    // request that waits for its link to take its bytes, or for its answer
    // while the end of them still waits in this machine's send queue, and
    // sees them move slower than 1 MiB per time-out of the wait logs a
    // warning after 5 s, and every 10 s after, naming the server, the
    // statement and when it fails (clickhouse::SendStall).
    static clickhouse::ClientOptions makeOptions(const Parameter& param);
    ~ClickHouseConnect();
    ClickHouseConnect(const ClickHouseConnect&) = delete;
    ClickHouseConnect& operator=(const ClickHouseConnect&) = delete;

    // Replaces the client by a new one from the stored options; false (and
    // the old client kept) when that fails.
    bool reconnect();
    // How many times the client was replaced. Each client is a session of
    // its own: a caller whose work lives in the session (a temporary table)
    // sees here that it is gone.
    uint64_t sessionNumber() const { return m_sessions; }
    // The settings that each session of this connection turns on.
    const std::vector<std::string>& sessionSettings() const { return m_session->settings; }
    // What the first connect learnt of the settings to turn on.
    struct Session {
        bool probed = false;
        std::vector<std::string> settings;
    };

    // Hands every block of the result to callback. When a run fails (the
    // callback's own exceptions included) and a reconnect succeeds,
    // onRestart is called before the second run, which delivers the whole
    // result again from its start: a reader drops there what the failed run
    // gave it, so each stored row is kept once.
    // onProgress, when given, gets the server's progress reports of each
    // run; their total_rows add up to the rows the server is about to read,
    // an upper bound of the result rows of a plain select, mostly known
    // before the first row comes.
    void select(const std::string& sql, BlockCallback callback,
                const std::function<void()>& onRestart = nullptr,
                const ProgressCallback& onProgress = nullptr);
    // Runs one statement. A failure once it was sent throws the server's
    // error, or ClickHouseOutcomeUnknown when no answer came; only an
    // idempotent statement is then run a second time (with a warning when
    // its answer was lost: the first run may have been carried out).
    void exec(const clickhouse::Query& query, Idempotent idempotent = Idempotent::No);
    void exec(const std::string& sql, Idempotent idempotent = Idempotent::No) {
        exec(clickhouse::Query(sql), idempotent);
    }
    // Runs one statement that writes rows from a select (INSERT ... SELECT),
    // whose lost answer the caller settles by asking the table. As an insert
    // does, it carries a query id of its own, and a lost answer throws
    // ClickHouseOutcomeUnknown only once the server was seen to end it
    // (ClickHouseInsertNotEnded when it could not be, within queryEndBound):
    // a table asked before that could still lack rows the statement is
    // about to write. It is not run a second time.
    void execInsert(const std::string& sql);
    // Inserts the block's rows. A failure once its data was sent throws the
    // server's error, or ClickHouseOutcomeUnknown when no answer came; the
    // rows are not sent again.
    void insert(const std::string& table, const clickhouse::Block& block);
    // One insert of the rows of first and of every further block that more
    // hands over (clickhouse::Client::Insert of several blocks), with
    // meanwhile run while the server stores the rows. As above, the rows go
    // out once: more and meanwhile are called only once the insert has
    // been sent, and a failure after that is not repaired by a second run.
    void insert(const std::string& table, const clickhouse::Block& first,
                const clickhouse::InsertBlocks& more,
                const std::function<void()>& meanwhile = nullptr);
    // Runs the statements of a text split at every ";", one by one, each as
    // exec does; pieces of white space alone are skipped. Stops at the first
    // statement that still fails; those before it stay done.
    void execMulti(const std::string& sql, Idempotent idempotent = Idempotent::No);

    // Removes leading blanks, then trailing blanks, trailing CRs and
    // trailing LFs, one run of each; leading LFs and CRs stay.
    static std::string trimStatement(const std::string& statement);

    const clickhouse::ClientOptions& options() const { return m_options; }
    // How long an insert whose link failed once it was sent is waited for
    // to end on the server, in all, connects included: the receive time-out
    // (at least 10 s; 300 s when there is none), then 10 s more after the
    // server was asked to stop it.
    static std::chrono::seconds queryEndBound(const clickhouse::ClientOptions& options);
    std::chrono::seconds mutationTimeout() const { return m_mutationTimeout; }

private:
    // What a second run may be: none once the work was sent, one after any
    // failure (selects), or one after any failure with a warning when the
    // work had been sent (statements that are safe to repeat).
    enum class Rerun { UnlessSent, Always, SentAgain };

    // reconnect(), with the failure of the new client kept in *failure.
    bool reconnect(std::exception_ptr* failure);
    // queryId, when given, names the query id of the work's last run (an
    // insert), which an outcome unknown waits for (awaitQueryEnd).
    template <typename Work, typename Describe>
    void runWithRetry(Work&& work, Rerun rerun, const Describe& describe,
                      const std::function<void()>& onRestart = nullptr,
                      const std::string* queryId = nullptr);
    // Inside a catch block: when the failed work may have reached the
    // server, throws what the caller gets instead of a second run: the
    // failure itself when the server answered, ClickHouseOutcomeUnknown when
    // the link failed first.
    // For an insert (queryId given) the link is made again first and the
    // server asked until the insert has ended there, so that what the
    // tables hold afterwards is all it will ever store: rows it received
    // before a cut are committed while it ends, which may be well after
    // the client saw the link fail. An insert that cannot be seen to end
    // throws ClickHouseInsertNotEnded, so that nothing is sent again.
    template <typename Describe>
    void throwIfSent(const Describe& describe, const std::string* queryId = nullptr);
    // Waits until no query of the server runs under queryId, asking on a
    // link of its own made again as often as needed: for the receive
    // time-out (at least 10 s; 300 s when there is none), then once more
    // for 10 s after asking the server to stop the query. Every connect and
    // question is bounded by what is left of the wait, so the whole wait
    // stays within queryEndBound. A wait that has not ended after a second
    // logs a warning naming what it waits for (what, the query id, the
    // server, until when), and a line every 10 s after. When the query has
    // ended, the link it was asked on becomes the connection's client.
    struct QueryEnd {
        bool ended = false;
        bool answered = false;  // the server answered the last question
        std::string why;        // why it was not seen to end
    };
    QueryEnd awaitQueryEnd(const std::string& queryId, const std::string& what,
                           const std::string& cause);
    // A query id no other query of this or any other process uses.
    static std::string newQueryId();

    // Shared with the questions that m_options asks at each connect.
    std::shared_ptr<Session> m_session;
    clickhouse::ClientOptions m_options;
    std::chrono::seconds m_mutationTimeout;
    std::unique_ptr<clickhouse::Client> m_client;
    uint64_t m_sessions = 0;
};

}  // namespace qvx
