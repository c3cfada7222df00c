// ClickHouseConnect: settings from a Parameter, the reconnect-and-retry rule
// shared by every operation, and the statement splitting of execMulti.
#include "common_clickhouse/ClickHouseConnect.h"

#include "common_clickhouse/Backoff.h"
#include "common_clickhouse/LogText.h"
#include "common_clickhouse/SetupHint.h"
#include "quanvex/Log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <clickhouse/columns.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvx {

namespace {

// Deletes of a large table can take minutes on a busy server.
constexpr int kDefaultMutationTimeoutSeconds = 600;
// The server's own time-out for a client that stops in the middle of a
// request is 300 s; a silent server is given as long.
constexpr int kDefaultSocketTimeoutSeconds = 300;
// A server that restarts refuses connects for a few seconds (more on a busy
// machine): a connect refused or cut is tried again for as long.
constexpr int kDefaultConnectTimeoutSeconds = 20;
// A sorted result comes only once the server has read it all (some 50 ms
// for a million rows); its first report of what it is reading should come
// before that.
constexpr std::chrono::milliseconds kProgressInterval{10};
// The shortest wait for a cut insert to end on the server, and the wait
// after the server was asked to stop it.
constexpr int kMinQueryEndWaitSeconds = 10;
// The longest single connect or question of that wait, so that it says in
// time what it waits for; shorter ones near its end.
constexpr std::chrono::milliseconds kProbeTimeout{2000};
constexpr std::chrono::milliseconds kLeastProbeTime{20};
// A wait that has not ended after this says so, and again at each interval.
constexpr std::chrono::seconds kQueryEndFirstNote{1};
constexpr std::chrono::seconds kQueryEndNoteInterval{10};

// Settings that statements of the project need and that a server may have
// off by default: 18.16 refuses a LowCardinality column (the factor store's
// tables) unless allow_experimental_low_cardinality_type is 1. Current
// servers have no such setting, or have it on (it is obsolete there), and
// may refuse one they do not know: each is set to 1 for the session only
// where the server lists it with the value 0.
constexpr const char* kSessionSettings[] = {"allow_experimental_low_cardinality_type"};

// A missing key, or a value of another type, gives the default.
std::string textOr(const Parameter& p, const char* key, const std::string& def) {
    try {
        return p.get<std::string>(key);
    } catch (...) {
        return def;
    }
}

// An int64_t value counts as an integer too.
int intOr(const Parameter& p, const char* key, int def) {
    try {
        return p.get<int>(key);
    } catch (...) {
        return def;
    }
}

std::chrono::seconds secondsOr(const Parameter& p, const char* key, int def) {
    const int v = intOr(p, key, def);
    return std::chrono::seconds(v < 0 ? def : v);
}

// The server refuses a statement of white space alone ("Empty query"), so
// such a piece is no statement at all: the CR that the trim leaves of a
// "\r\n" line end, a tab between two ";".
bool isBlank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The first part of the wait for a cut insert to end, before the server is
// asked to stop it.
std::chrono::seconds queryEndWait(const clickhouse::ClientOptions& options) {
    const auto recv =
        std::chrono::duration_cast<std::chrono::seconds>(options.connection_recv_timeout);
    return recv.count() == 0 ? std::chrono::seconds(kDefaultSocketTimeoutSeconds)
                             : std::max(recv, std::chrono::seconds(kMinQueryEndWaitSeconds));
}

}  // namespace

namespace {

// What a request that waits for its link says while it waits.
void noteSendStall(const clickhouse::SendStall& stall) {
    using std::chrono::duration_cast;
    const auto left = stall.limit - stall.waited;
    const auto at = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() +
        duration_cast<std::chrono::system_clock::duration>(left));
    const auto waited = duration_cast<std::chrono::seconds>(stall.waited).count();
    const auto limit = duration_cast<std::chrono::seconds>(stall.limit).count();
    const std::string statement = logText(stall.statement, kLogErrorMax);
    if (stall.awaiting_answer) {
        QVX_WARN(
            "The link to {} has taken {} bytes of the end of \"{}\" in {} s of waiting for its "
            "answer since its last progress, and {} bytes of it still wait in this machine's send "
            "queue: the request fails at {:%H:%M:%S} unless all of it, or 1 MiB more, moves by "
            "then (receive time-out {} s).",
            stall.peer, stall.taken, statement, waited, stall.queued, fmt::localtime(at), limit);
        return;
    }
    QVX_WARN(
        "The link to {} has taken {} bytes of \"{}\" in {} s of waiting since its last progress: "
        "the request fails at {:%H:%M:%S} unless 1 MiB more moves by then (send time-out {} s).",
        stall.peer, stall.taken, statement, waited, fmt::localtime(at), limit);
}

}  // namespace

clickhouse::ClientOptions ClickHouseConnect::makeOptions(const Parameter& param) {
    clickhouse::ClientOptions options;
    options
        .SetHost(textOr(param, "host", "127.0.0.1"))
        // The low 16 bits of the integer: 65536 + 9000 is port 9000.
        .SetPort(static_cast<uint16_t>(intOr(param, "port", 9000)))
        .SetUser(textOr(param, "usr", "default"))
        .SetPassword(textOr(param, "pwd", ""))
        .SetDefaultDatabase(textOr(param, "db", "qvx_base"))
        .SetConnectionRecvTimeout(secondsOr(param, "recv_timeout", kDefaultSocketTimeoutSeconds))
        .SetConnectionSendTimeout(secondsOr(param, "send_timeout", kDefaultSocketTimeoutSeconds))
        .SetConnectionRetryTimeout(
            secondsOr(param, "connect_timeout", kDefaultConnectTimeoutSeconds))
        .SetRethrowException(true)
        .SetSendRetries(2)
        .TcpKeepAlive(true)
        .SetProgressInterval(kProgressInterval);
    options.on_send_stall = noteSendStall;
    return options;
}

namespace {

// Of kSessionSettings, those the server lists as 0.
std::vector<std::string> settingsToTurnOn(clickhouse::Client& client) {
    std::string names;
    for (const char* name : kSessionSettings) {
        names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name);
    }
    std::vector<std::string> off;
    try {
        client.Select(
            fmt::format("SELECT name, value FROM system.settings WHERE name IN ({})", names),
            [&off](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0 || block.GetColumnCount() < 2) return;
                const auto name = block[0]->As<clickhouse::ColumnString>();
                const auto value = block[1]->As<clickhouse::ColumnString>();
                if (!name || !value) return;
                for (size_t i = 0; i < block.GetRowCount(); ++i) {
                    if (value->At(i) == "0") off.emplace_back(name->At(i));
                }
            });
    } catch (const clickhouse::ServerException&) {
        // A server that does not show its settings to this user: none is
        // sent, and a statement that needs one says so in its own error.
        if (!client.IsConnected()) throw;
    }
    return off;
}

// Turns the settings on for the client's session.
void turnOn(clickhouse::Client& client, const std::vector<std::string>& settings) {
    for (const std::string& name : settings) {
        try {
            client.Execute(clickhouse::Query("SET " + name + " = 1"));
        } catch (const clickhouse::ServerException&) {
            // A read-only user may change no setting: the server's stays.
            if (!client.IsConnected()) throw;
        }
    }
}

// The options with the connection's questions at each connect: the first
// asks which settings to turn on, every one turns them on. Asked by the
// client as part of its connect, a link lost meanwhile is connected again
// as a cut login is.
clickhouse::ClientOptions askedAtConnect(clickhouse::ClientOptions options,
                                         std::shared_ptr<ClickHouseConnect::Session> session) {
    options.on_connect = [session = std::move(session)](clickhouse::Client& client) {
        if (!session->probed) {
            session->settings = settingsToTurnOn(client);
            session->probed = true;
        }
        turnOn(client, session->settings);
    };
    return options;
}

// A first connection that the server refuses for a database it does not
// have fails with the set-up step that makes the database.
std::unique_ptr<clickhouse::Client> connectFirst(const clickhouse::ClientOptions& options) {
    try {
        return std::make_unique<clickhouse::Client>(options);
    } catch (const clickhouse::ServerException& e) {
        rethrowWithSetupStep(e);
    }
}

}  // namespace

ClickHouseConnect::ClickHouseConnect(const Parameter& param)
    : m_session(std::make_shared<Session>()),
      m_options(askedAtConnect(makeOptions(param), m_session)),
      m_mutationTimeout(intOr(param, "mutation_timeout", kDefaultMutationTimeoutSeconds)),
      m_client(connectFirst(m_options)) {}

ClickHouseConnect::~ClickHouseConnect() = default;

bool ClickHouseConnect::reconnect() { return reconnect(nullptr); }

bool ClickHouseConnect::reconnect(std::exception_ptr* failure) {
    try {
        m_client = std::make_unique<clickhouse::Client>(m_options);
        ++m_sessions;
        return true;
    } catch (...) {
        if (failure) *failure = std::current_exception();
        return false;
    }
}

std::string ClickHouseConnect::newQueryId() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = [] {
        std::random_device device;
        return (uint64_t(device()) << 32) ^ device() ^
               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    return fmt::format("qvx-insert-{}-{:016x}-{}", ::getpid(), salt, ++counter);
}

std::chrono::seconds ClickHouseConnect::queryEndBound(const clickhouse::ClientOptions& options) {
    return queryEndWait(options) + std::chrono::seconds(kMinQueryEndWaitSeconds);
}

ClickHouseConnect::QueryEnd ClickHouseConnect::awaitQueryEnd(const std::string& queryId,
                                                             const std::string& what,
                                                             const std::string& cause) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto begin = Clock::now();
    const std::chrono::seconds bound = queryEndBound(m_options);
    auto deadline = begin + queryEndWait(m_options);
    const std::string quoted = "'" + queryId + "'";
    const std::string ask = "select count() from system.processes where query_id = " + quoted;
    const std::string server = fmt::format("{}:{}", m_options.host, m_options.port);
    QueryEnd result;
    result.why = "no answer yet";
    bool stopAsked = false;

    // The link the server is asked on, its time-outs cut to what is left.
    std::unique_ptr<clickhouse::Client> probe;
    auto limited = [](milliseconds own, milliseconds left) {
        return own.count() > 0 ? std::min(own, left) : left;
    };
    // A question that the end of the wait cut short and that got no answer
    // in what was left says nothing of a server that answered the question
    // before (on a busy machine a few tens of milliseconds are not enough):
    // the server still counts as answering, and the table can be asked.
    auto keepsAnswer = [&](milliseconds limit) { return limit < kProbeTimeout && result.answered; };
    // Runs work on the probe within `until`; false when it failed.
    auto attempt = [&](Clock::time_point until, const auto& work) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left < kLeastProbeTime) {
            std::this_thread::sleep_for(std::max(left, milliseconds(0)));
            return false;
        }
        const milliseconds limit = std::min(left, kProbeTimeout);
        const milliseconds connect = limited(m_options.connection_connect_timeout, limit);
        const milliseconds recv = limited(m_options.connection_recv_timeout, limit);
        const milliseconds send = limited(m_options.connection_send_timeout, limit);
        try {
            if (probe && probe->IsConnected()) {
                probe->SetTimeouts(connect, recv, send);
            } else {
                clickhouse::ClientOptions o = m_options;
                o.SetConnectionConnectTimeout(connect)
                    .SetConnectionRecvTimeout(recv)
                    .SetConnectionSendTimeout(send)
                    .SetSendRetries(1)
                    .SetConnectionRetryTimeout(milliseconds(0));
                probe.reset();
                // It may become the connection's client: it turns the
                // session's settings on as it connects.
                probe = std::make_unique<clickhouse::Client>(o);
            }
            work(*probe);
            result.answered = true;
            return true;
        } catch (const clickhouse::ServerException& e) {
            // 18.16 cannot stop an insert that waits for its data.
            result.answered = true;
            result.why = fmt::format("the server refused: {}", logText(e.what(), kLogErrorMax));
        } catch (const std::exception& e) {
            if (keepsAnswer(limit)) return false;
            result.answered = false;
            result.why =
                fmt::format("the server could not be asked: {}", logText(e.what(), kLogErrorMax));
        } catch (...) {
            if (keepsAnswer(limit)) return false;
            result.answered = false;
            result.why = "the server could not be asked";
        }
        return false;
    };
    auto untilText = [](Clock::time_point at) {
        const auto wall =
            std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(at - Clock::now());
        return fmt::format("{:%H:%M:%S}",
                           fmt::localtime(std::chrono::system_clock::to_time_t(wall)));
    };
    auto seconds = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
    };

    auto noteAt = begin + kQueryEndFirstNote;
    bool noted = false;
    Backoff pause(milliseconds(1), milliseconds(100));
    for (;;) {
        const auto now = Clock::now();
        if (now >= noteAt) {
            if (!noted) {
                QVX_WARN(
                    "Waiting for {} to end {} (query id {}), whose link failed before its answer "
                    "came ({}): asked until {}, then asked to stop it, at most {} s in all; its "
                    "rows are not sent again before it has ended.",
                    server, what, queryId, logText(cause, kLogErrorMax),
                    untilText(stopAsked ? deadline : begin + queryEndWait(m_options)),
                    bound.count());
                noted = true;
            } else {
                QVX_WARN(
                    "Still waiting for {} to end {} (query id {}): {:.0f} of at most {} s; {}.",
                    server, what, queryId, seconds(now - begin), bound.count(), result.why);
            }
            noteAt = now + kQueryEndNoteInterval;
        }
        if (now >= deadline) {
            if (stopAsked) return result;
            stopAsked = true;
            deadline = now + std::chrono::seconds(kMinQueryEndWaitSeconds);
            const bool asked = attempt(deadline, [&](clickhouse::Client& c) {
                c.Execute(clickhouse::Query("KILL QUERY WHERE query_id = " + quoted + " ASYNC"));
            });
            QVX_WARN("{} still runs on {} after {:.0f} s (query id {}){}; waiting until {} more.",
                     what, server, seconds(Clock::now() - begin), queryId,
                     asked ? ": asked the server to stop it"
                           : fmt::format(", and it was not stopped ({})", result.why),
                     untilText(deadline));
            continue;
        }
        uint64_t running = 1;
        // Until the first note, no question may hold it back.
        const bool answered =
            attempt(noted ? deadline : std::min(deadline, noteAt), [&](clickhouse::Client& c) {
                c.Select(ask, [&running](const clickhouse::Block& block) {
                    if (block.GetRowCount() == 0 || block.GetColumnCount() == 0) return;
                    if (auto n = block[0]->As<clickhouse::ColumnUInt64>()) running = n->At(0);
                });
            });
        if (answered && running == 0) {
            result.ended = true;
            result.why.clear();
            if (noted) {
                QVX_INFO("{} has ended on {} after {:.1f} s (query id {}).", what, server,
                         seconds(Clock::now() - begin), queryId);
            }
            // The link it was asked on serves the connection from here on,
            // with the connection's own time-outs.
            probe->SetTimeouts(m_options.connection_connect_timeout,
                               m_options.connection_recv_timeout,
                               m_options.connection_send_timeout);
            m_client = std::move(probe);
            ++m_sessions;
            return result;
        }
        if (answered) {
            result.why =
                stopAsked ? "it still ran there after it was asked to stop" : "it still runs there";
        }
        const auto left = deadline - Clock::now();
        if (left > Clock::duration::zero()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(pause.next(), left));
        }
    }
}

template <typename Describe>
void ClickHouseConnect::throwIfSent(const Describe& describe, const std::string* queryId) {
    if (!m_client->LastRequestSent()) return;
    // A link still up was answered to the end: the failure is known, and the
    // work is not sent again either.
    if (m_client->IsConnected()) throw;
    std::string cause;
    try {
        throw;
    } catch (const clickhouse::ServerException&) {
        // The server answered: the work failed there, and it says why.
        throw;
    } catch (const std::exception& e) {
        cause = e.what();
    } catch (...) {
        cause = "unknown error";
    }
    if (queryId) {
        const std::string what = describe();
        const QueryEnd end = awaitQueryEnd(*queryId, what, cause);
        if (!end.ended) {
            throw ClickHouseInsertNotEnded(
                fmt::format("the link to the server failed after {} was sent and before its "
                            "answer came ({}), and the server could not be seen to end it within "
                            "{} s (query id {}; {}): its rows are not sent again",
                            what, logText(cause, kLogErrorMax), queryEndBound(m_options).count(),
                            *queryId, end.why),
                end.answered);
        }
    }
    throw ClickHouseOutcomeUnknown(fmt::format(
        "outcome unknown: the link to the server failed after {} was sent and before its "
        "answer came ({})",
        describe(), cause));
}

template <typename Work, typename Describe>
void ClickHouseConnect::runWithRetry(Work&& work, Rerun rerun, const Describe& describe,
                                     const std::function<void()>& onRestart,
                                     const std::string* queryId) {
    // A link given up by an earlier failure (a reply time-out) fails the
    // first run before anything is sent; what tells the caller why the
    // server cannot be reached then is the reconnect's failure.
    const bool wasDown = !m_client->IsConnected();
    try {
        work();
        return;
    } catch (const clickhouse::ReplyTimeoutError&) {
        // The server answers but makes no progress: a second run would wait
        // as long again. The link is dropped (the next call reconnects), and
        // the work is not sent again, whatever the server did of it.
        throw;
    } catch (...) {
        if (rerun == Rerun::UnlessSent) throwIfSent(describe, queryId);
        // A statement safe to repeat whose answer was lost: the second run
        // is said in a warning, since the first may have been carried out.
        std::string lost;
        if (rerun == Rerun::SentAgain && m_client->LastRequestSent() && !m_client->IsConnected()) {
            try {
                throw;
            } catch (const std::exception& e) {
                lost = e.what();
            } catch (...) {}
            lost = fmt::format(
                "the link to the server failed after {} was sent and before its answer came ({}); "
                "safe to repeat, it runs once more",
                describe(), logText(lost, kLogErrorMax));
        }
        // The first failure goes to the caller when the server stays away.
        std::exception_ptr again;
        if (!reconnect(&again)) {
            if (wasDown && again) std::rethrow_exception(again);
            throw;
        }
        if (!lost.empty()) QVX_WARN("{}", lost);
    }
    if (onRestart) onRestart();
    try {
        work();
    } catch (const clickhouse::ReplyTimeoutError&) {
        throw;
    } catch (...) {
        if (rerun == Rerun::UnlessSent) throwIfSent(describe, queryId);
        throw;
    }
}

void ClickHouseConnect::select(const std::string& sql, BlockCallback callback,
                               const std::function<void()>& onRestart,
                               const ProgressCallback& onProgress) {
    runWithRetry(
        [&] {
            // Each run gets its own copy of the callback; copies of a callback
            // that captures its result by reference share that result.
            clickhouse::Query query(sql);
            query.OnData(callback);
            if (onProgress) query.OnProgress(onProgress);
            m_client->Execute(query);
        },
        Rerun::Always, [] { return std::string(); }, onRestart);
}

void ClickHouseConnect::exec(const clickhouse::Query& query, Idempotent idempotent) {
    runWithRetry([&] { m_client->Execute(query); },
                 idempotent == Idempotent::Yes ? Rerun::SentAgain : Rerun::UnlessSent,
                 [&] { return "the statement \"" + logText(query.GetText()) + "\""; });
}

void ClickHouseConnect::execInsert(const std::string& sql) {
    // Each run has a query id of its own, as an insert's.
    std::string id;
    runWithRetry(
        [&] {
            id = newQueryId();
            m_client->Execute(clickhouse::Query(sql, id));
        },
        Rerun::UnlessSent, [&] { return "the statement \"" + logText(sql) + "\""; }, nullptr, &id);
}

void ClickHouseConnect::insert(const std::string& table, const clickhouse::Block& block) {
    // Each run has a query id of its own: the first may still run on the
    // server when the second starts.
    std::string id;
    runWithRetry(
        [&] {
            id = newQueryId();
            m_client->Insert(table, id, block);
        },
        Rerun::UnlessSent,
        [&] {
            return fmt::format("the insert of {} rows into {}", block.GetRowCount(),
                               logText(table));
        },
        nullptr, &id);
}

void ClickHouseConnect::insert(const std::string& table, const clickhouse::Block& first,
                               const clickhouse::InsertBlocks& more,
                               const std::function<void()>& meanwhile) {
    size_t rows = 0;
    std::string id;
    runWithRetry(
        [&] {
            rows = first.GetRowCount();
            clickhouse::InsertBlocks counted;
            if (more) {
                counted = [&]() -> const clickhouse::Block* {
                    const clickhouse::Block* next = more();
                    if (next) rows += next->GetRowCount();
                    return next;
                };
            }
            id = newQueryId();
            m_client->Insert(table, id, first, counted, meanwhile);
        },
        Rerun::UnlessSent,
        [&] { return fmt::format("the insert of {} rows into {}", rows, logText(table)); }, nullptr,
        &id);
}

std::string ClickHouseConnect::trimStatement(const std::string& statement) {
    std::string s = statement;
    const size_t lead = s.find_first_not_of(' ');
    s.erase(0, lead == std::string::npos ? s.size() : lead);
    // One run of each character, in this order: "x \n" keeps its blank.
    for (char c : {' ', '\r', '\n'}) {
        while (!s.empty() && s.back() == c) s.pop_back();
    }
    return s;
}

void ClickHouseConnect::execMulti(const std::string& sql, Idempotent idempotent) {
    size_t begin = 0;
    while (true) {
        const size_t end = sql.find(';', begin);
        const std::string piece = trimStatement(
            sql.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (!isBlank(piece)) exec(clickhouse::Query(piece), idempotent);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
}

}  // namespace qvx
