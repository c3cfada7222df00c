// ClickHouseConnect: one connection to a ClickHouse server, built from a
// Parameter. Every operation survives one broken link: on any failure it
// reconnects once and runs the same work once more. A connection serves one
// thread at a time and has no lock.
#pragma once

#include "quanvex/Parameter.h"

#include <clickhouse/client.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qvx {

class ClickHouseConnect {
public:
    using BlockCallback = std::function<void(const clickhouse::Block&)>;

    // Reads "host", "port", "usr", "pwd", "db", "recv_timeout",
    // "send_timeout" and "mutation_timeout" (a missing or wrongly typed key
    // gives its default), then connects and logs in; connection failures are
    // thrown. "mutation_timeout" is the longest wait, in whole seconds, for
    // the server to apply deletes (waitForMutations); default 600, which no
    // caller changes.
    explicit ClickHouseConnect(const Parameter& param);
    // The client options that the constructor connects with: the seven keys
    // above, then rethrown exceptions, 2 connection attempts and TCP
    // keep-alive; no compression, no TLS.
    static clickhouse::ClientOptions makeOptions(const Parameter& param);
    ~ClickHouseConnect();
    ClickHouseConnect(const ClickHouseConnect&) = delete;
    ClickHouseConnect& operator=(const ClickHouseConnect&) = delete;

    // Replaces the client by a new one from the stored options; false (and
    // the old client kept) when that fails.
    bool reconnect();

    // Hands every block of the result to callback. When the first run fails
    // and a reconnect succeeds, onRestart is called before the second run,
    // which delivers the whole result again from its start: a reader drops
    // there what the failed run gave it, so each stored row is kept once.
    void select(const std::string& sql, BlockCallback callback,
                const std::function<void()>& onRestart = nullptr);
    void exec(const clickhouse::Query& query);
    void exec(const std::string& sql) { exec(clickhouse::Query(sql)); }
    void insert(const std::string& table, const clickhouse::Block& block);
    // Runs the statements of a text split at every ";", one by one, each
    // with the retry rule; pieces of white space alone are skipped. Stops at
    // the first statement that still fails; those before it stay done.
    void execMulti(const std::string& sql);

    // Removes leading blanks, then trailing blanks, trailing CRs and
    // trailing LFs, one run of each; leading LFs and CRs stay.
    static std::string trimStatement(const std::string& statement);

    const clickhouse::ClientOptions& options() const { return m_options; }
    std::chrono::seconds mutationTimeout() const { return m_mutationTimeout; }

private:
    template <typename Work>
    void retryOnce(Work&& work, const std::function<void()>& onRestart = nullptr);

    clickhouse::ClientOptions m_options;
    std::chrono::seconds m_mutationTimeout;
    std::unique_ptr<clickhouse::Client> m_client;
};

}  // namespace qvx
