// Client of a ClickHouse server over the native TCP protocol (no compression,
// no TLS), announcing a fixed protocol revision (54401) so that older (18.x)
// and current servers send the same wire format.
//
// One Client is one connection and runs one request at a time; it is not
// thread-safe. It connects and logs in inside its constructor.
//
// Link state: after a failure that leaves the byte stream out of step with
// the server (a socket or decoding error, an exception thrown by a callback,
// a server error that the server raised before it read the whole request,
// such as Code 62, or an error in the data phase of an insert), the client
// closes its socket. IsConnected() then returns false and every request
// throws std::system_error(ENOTCONN) until ResetConnection() reconnects.
// After other server errors (unknown table, bad value, ...) the link stays
// usable. Temporary tables and SET values live only as long as the link.
//
// Before each request the client looks whether the idle link is still open:
// a server that closed it meanwhile (a restart, its own time-out) fails the
// request before any byte of it is sent. LastRequestSent() then tells a
// caller that wants to send the work again whether the server can have acted
// on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "clickhouse/block.h"
#include "clickhouse/columns.h"
#include "clickhouse/exceptions.h"
#include "clickhouse/query.h"

namespace clickhouse {

// A request whose bytes do not move while it waits for the link: to take
// them, or, once all are handed over, for the answer while the end of them
// still waits in this machine's send queue (see ClientOptions::on_send_stall).
struct SendStall {
    std::string peer;                     // "host:port"
    std::string statement;                // what is being sent: the statement, or "Ping"
    bool awaiting_answer = false;         // the wait for the answer
    std::chrono::milliseconds waited{0};  // since the link's last progress
    // The time-out that ends the wait: the send time-out, or for the wait
    // for the answer the receive time-out.
    std::chrono::milliseconds limit{0};
    uint64_t taken = 0;   // bytes the peer took meanwhile (less than 1 MiB)
    uint64_t queued = 0;  // bytes still in this machine's send queue
};

class Client;

struct ClientOptions {
    std::string host = "localhost";
    uint16_t port = 9000;
    std::string user = "default";
    std::string password;
    // "" = the server's default database.
    std::string default_database;
    std::string client_name = "qvx-clickhouse-client";

    // Throw ServerException for server errors (otherwise they only go to the
    // query's exception handler).
    bool rethrow_exceptions = true;
    // Connection attempts of the constructor and of ResetConnection() on socket
    // errors, without pause in between (at least 1). Login errors are not
    // retried, nor a time-out of the login: a server that let a whole
    // time-out pass before it answered is not waited for a second time at
    // once. A link that fails in the questions a connect asks once logged in
    // (its own settings, on_connect), a time-out included, is tried again.
    unsigned int send_retries = 1;
    // How long, from its start, a connect of the constructor or of
    // ResetConnection() that the server refuses or cuts before its login is
    // done (a Hello cut in the middle included) is tried again, once the
    // send_retries attempts are spent: after pauses from 10 ms, each twice
    // the one before, up to 500 ms, so that a server that restarts is
    // waited for. The failure that remains then is thrown led by the
    // server, how long and how many times it was tried. 0: not at all. A
    // connect or login that times out is not tried again, nor a refused
    // login.
    std::chrono::milliseconds connection_retry_timeout{0};

    std::chrono::milliseconds connection_connect_timeout{5000};
    std::chrono::milliseconds connection_recv_timeout{0};  // 0 = none
    std::chrono::milliseconds connection_send_timeout{0};  // 0 = none

    // How often the server reports its progress while it works on a query
    // (its setting interactive_delay, set for the link after each login; 0
    // leaves the server's default of 100 ms). The first report names the rows
    // the server is about to read (Progress::total_rows), so a reader that
    // gets it early can size its result before the rows arrive: a sorted
    // result comes only after the server has read it all. A server that
    // refuses the setting (a read-only user) keeps its default.
    std::chrono::milliseconds progress_interval{0};

    // Called while a request waits for the link and its bytes do not move:
    // while it waits to hand them over, and while it waits for the answer
    // with the end of them still in this machine's send queue. After 5 s of
    // such waiting, then every 10 s, as long as the link took less in the
    // time since the wait began or the note before than 1 MiB per time-out
    // of the wait: a link that keeps that rate, which passes the time-out,
    // says nothing, one below it is told. At 5 s also when the link took
    // less than half of that rate in the last 2.5 s (a link that stopped
    // after a last gulp of bytes). Not while the link stands still after a
    // step of its peer's acknowledgements (at most 256 KiB, moved within a
    // quarter of a second) that pays for the time since at that rate: a
    // peer whose window opens in such steps, seconds apart on a slow link,
    // keeps the rate in between. Never for a wait that its time-out ends
    // first. A caller's log of the wait.
    std::function<void(const SendStall&)> on_send_stall;

    // Questions of the caller's own that every connect asks on the new link
    // once logged in (through the client it is given), as part of the
    // connect: a failure of the link there, a time-out included, fails that
    // attempt of the connect, which is tried again as a cut login is (see
    // send_retries), and a failure that remains names the server and what
    // was asked. A server's refusal that leaves the link usable should be
    // caught here: thrown, it ends the connect.
    std::function<void(Client&)> on_connect;

    bool tcp_nodelay = true;
    bool tcp_keepalive = false;
    std::chrono::seconds tcp_keepalive_idle{60};
    std::chrono::seconds tcp_keepalive_interval{5};
    unsigned int tcp_keepalive_count = 3;

#define QVX_CH_OPTION_SETTER(NAME, FIELD, TYPE) \
    ClientOptions& NAME(TYPE value) {           \
        FIELD = std::move(value);               \
        return *this;                           \
    }
    QVX_CH_OPTION_SETTER(SetHost, host, std::string)
    QVX_CH_OPTION_SETTER(SetPort, port, uint16_t)
    QVX_CH_OPTION_SETTER(SetUser, user, std::string)
    QVX_CH_OPTION_SETTER(SetPassword, password, std::string)
    QVX_CH_OPTION_SETTER(SetDefaultDatabase, default_database, std::string)
    QVX_CH_OPTION_SETTER(SetClientName, client_name, std::string)
    QVX_CH_OPTION_SETTER(SetRethrowException, rethrow_exceptions, bool)
    QVX_CH_OPTION_SETTER(SetSendRetries, send_retries, unsigned int)
    QVX_CH_OPTION_SETTER(SetConnectionRetryTimeout, connection_retry_timeout,
                         std::chrono::milliseconds)
    QVX_CH_OPTION_SETTER(SetConnectionConnectTimeout, connection_connect_timeout,
                         std::chrono::milliseconds)
    QVX_CH_OPTION_SETTER(SetConnectionRecvTimeout, connection_recv_timeout,
                         std::chrono::milliseconds)
    QVX_CH_OPTION_SETTER(SetConnectionSendTimeout, connection_send_timeout,
                         std::chrono::milliseconds)
    QVX_CH_OPTION_SETTER(SetProgressInterval, progress_interval, std::chrono::milliseconds)
    QVX_CH_OPTION_SETTER(TcpNoDelay, tcp_nodelay, bool)
    QVX_CH_OPTION_SETTER(TcpKeepAlive, tcp_keepalive, bool)
    QVX_CH_OPTION_SETTER(SetTcpKeepAliveIdle, tcp_keepalive_idle, std::chrono::seconds)
    QVX_CH_OPTION_SETTER(SetTcpKeepAliveInterval, tcp_keepalive_interval, std::chrono::seconds)
    QVX_CH_OPTION_SETTER(SetTcpKeepAliveCount, tcp_keepalive_count, unsigned int)
#undef QVX_CH_OPTION_SETTER
};

// Prints the options for logs; the password is never printed.
std::ostream& operator<<(std::ostream& os, const ClientOptions& options);

struct ServerInfo {
    std::string name;
    std::string timezone;
    std::string display_name;
    uint64_t version_major = 0;
    uint64_t version_minor = 0;
    uint64_t version_patch = 0;
    uint64_t revision = 0;  // the server's own revision
};

// The blocks of an insert after its first: each call returns the next block
// to send (the same columns as the first), or null when all are sent. A
// returned block must stay as it is until the next call or the end of the
// insert.
using InsertBlocks = std::function<const Block*()>;

class Client {
public:
    // The protocol revision this client announces.
    static constexpr uint64_t kProtocolRevision = 54401;

    // Connects and logs in. Throws std::system_error for socket failures and
    // ServerException for refused logins (wrong password, unknown user or
    // database).
    explicit Client(const ClientOptions& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // A moved-from Client may only be destroyed or assigned to.
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Runs a SELECT; `cb` gets every Data packet of the reply: the 0-row header
    // block, each data block and the final 0-column block.
    void Select(const std::string& query, SelectCallback cb);
    void Select(const std::string& query, const std::string& query_id, SelectCallback cb);
    // Like Select; the callback returns false to cancel the query.
    void SelectCancelable(const std::string& query, SelectCancelableCallback cb);

    // Runs any single statement with the query's handlers. An INSERT whose
    // rows are in the statement text ("INSERT ... VALUES (1, 'x')") makes the
    // server wait for data blocks: the client ends the insert without data
    // and throws ValidationError (the server stored nothing, the link stays
    // usable). INSERT ... SELECT works as usual.
    void Execute(const Query& query);
    void Execute(const std::string& sql) { Execute(Query(sql)); }

    // INSERT INTO `table` (the block's columns, by name) VALUES, with the block
    // as data. The block's column types must be what the server expects for
    // the table's columns (on 18.x: the same type texts; DateTime('tz') and
    // DateTime count as the same); the server refuses others with Code 53, and
    // the link is then closed. `table` is put into the statement as given
    // ("db.t" works).
    void Insert(const std::string& table, const Block& block);
    void Insert(const std::string& table, const std::string& query_id, const Block& block);
    // One INSERT of the rows of `first` and then of every block that `more`
    // hands over, each sent as soon as it is there, so that the rows of a long
    // insert need never be in memory at once (the server may store them in
    // parts as they come). `meanwhile`, when given, runs once, after the last
    // block and the end of the data have gone out and before the client waits
    // for the server's answer: work that overlaps the server's storing of the
    // rows. An exception from `more`, or a further block that does not match
    // the first, closes the link, so that the server gets no end of the data
    // and cannot take the rows so far for the whole insert; it may have stored
    // blocks it got before (servers store them as they come), as after any
    // link failure during an insert. An exception from `meanwhile` is thrown
    // once the answer is in, unless the insert itself failed. Either callback
    // may be empty. A `first` without rows, given with `more`, only names the
    // columns: the rows are those of the blocks `more` hands over, whose
    // first call comes once the server has answered the statement, so that
    // the first block can be made while the statement goes out.
    void Insert(const std::string& table, const Block& first, const InsertBlocks& more,
                const std::function<void()>& meanwhile = nullptr);
    // The same with the query id that the server lists the insert under
    // (system.processes) while it runs.
    void Insert(const std::string& table, const std::string& query_id, const Block& first,
                const InsertBlocks& more, const std::function<void()>& meanwhile = nullptr);

    // Sends Ping and waits for Pong.
    void Ping();

    // Closes the link (if open) and connects and logs in again.
    void ResetConnection();

    // False after a failure closed the link (see the top of this file).
    bool IsConnected() const;

    // Whether the server may have carried out the last request: true once any
    // byte of it (for an insert, any byte of its data block) has been handed
    // to the socket, also when the request then failed. False for a request
    // that failed before that point (a closed link, a refused connection, a
    // server error in answer to an insert's statement): the server cannot have
    // changed anything for it, and it may be sent again.
    bool LastRequestSent() const;

    const ServerInfo& GetServerInfo() const;
    const ClientOptions& GetOptions() const;

    // Sets the connect, receive and send time-outs of the options, for the
    // open link (from its next request on) and for later connects.
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds recv,
                     std::chrono::milliseconds send);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace clickhouse
