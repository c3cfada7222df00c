// Client: connection, handshake and the request/reply loops.
#include "clickhouse/client.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>
#include <system_error>
#include <thread>

#include "net/socket.h"
#include "protocol.h"

namespace clickhouse {

namespace {

// Server codes after which the server's view of the byte stream differs from
// ours (it answered before reading the whole request, or it gave up on the
// link), so the link cannot be used again.
bool CodeBreaksLink(int code) {
    switch (code) {
        case 62:    // syntax error, multi-statements, empty or over-long query
        case 101:   // unexpected packet from client
        case 209:   // socket time-out on the server side
        case 210:   // network error
        case 1000:  // error while reading the request itself
            return true;
        default:
            return false;
    }
}

std::string LocalUserName() {
    char buf[4096];
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &result) == 0 && result &&
        result->pw_name) {
        return result->pw_name;
    }
    return {};
}

std::string LocalHostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
    return buf;
}

std::string QuoteIdentifier(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`' || c == '\\') out += '\\';
        out += c;
    }
    out += '`';
    return out;
}

void ReplaceAll(std::string* text, const std::string& what, const char* with) {
    if (what.empty()) return;
    for (size_t pos = text->find(what); pos != std::string::npos; pos = text->find(what, pos)) {
        text->replace(pos, what.size(), with);
        pos += std::strlen(with);
    }
}

// True if the statement starts with INSERT (after blanks and comments).
bool IsInsertStatement(const std::string& sql) {
    size_t i = 0, n = sql.size();
    for (;;) {
        while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
            if (i == std::string::npos) return false;
        } else if (sql.compare(i, 2, "/*") == 0) {
            i = sql.find("*/", i + 2);
            if (i == std::string::npos) return false;
            i += 2;
        } else {
            break;
        }
    }
    static const char kInsert[] = "insert";
    for (size_t k = 0; k < 6; ++k) {
        if (i + k >= n || std::tolower(static_cast<unsigned char>(sql[i + k])) != kInsert[k])
            return false;
    }
    return i + 6 == n || !std::isalnum(static_cast<unsigned char>(sql[i + 6]));
}

[[noreturn]] void ThrowNotConnected(const ClientOptions& options) {
    throw std::system_error(ENOTCONN, std::generic_category(),
                            "the link to the ClickHouse server " + options.host + ":" +
                                std::to_string(options.port) + " was closed by an earlier failure");
}

// "unexpected packet <name> (<type>) from the server <when>".
[[noreturn]] void ThrowUnexpectedPacket(uint64_t type, const char* when) {
    throw ProtocolError(std::string("unexpected packet ") + protocol::PacketName(type) + " (" +
                        std::to_string(type) + ") from the server " + when);
}

// The statement as a time-out names it: its start, on one line.
std::string StatementForMessage(const std::string& text) {
    constexpr size_t kMax = 200;
    std::string out = text.substr(0, kMax);
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    if (text.size() > kMax) out += "...";
    return out;
}

// Bounds a reply as a whole. The socket's receive time-out bounds one read
// only, so a server that keeps sending packets that bring nothing (progress
// of no rows and no bytes, log blocks, empty blocks) would hold the caller
// for good; once no data and no progress has come for the receive time-out,
// the reply ends with ReplyTimeoutError. A long query that reports progress
// keeps running.
// Bytes of the request that still leave the kernel's send queue (the end
// of a long insert on a slow link) count as progress too: the server cannot
// answer before it has them.
class ReplyClock {
public:
    using Clock = std::chrono::steady_clock;
    ReplyClock(std::chrono::milliseconds limit, const std::string& statement, net::Socket* socket)
        : limit_(limit), statement_(statement), socket_(socket), last_(Clock::now()) {}
    void Advanced() { last_ = Clock::now(); }
    void Advanced(const Progress& p) {
        if (p.rows > 0 || p.bytes > 0) Advanced();
    }
    void Advanced(const Block& b) {
        if (b.GetRowCount() > 0) Advanced();
    }
    // After every packet: throws once nothing has advanced for the limit.
    void Check() {
        if (limit_.count() <= 0) return;
        if (socket_->NoteProgress()) Advanced();
        if (Clock::now() - last_ < limit_) return;
        Throw(limit_, statement_);
    }
    [[noreturn]] static void Throw(std::chrono::milliseconds limit, const std::string& statement) {
        const auto ms = limit.count();
        const std::string span =
            ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        throw ReplyTimeoutError("reply time-out: the server sent neither data nor progress for " +
                                span + " in its reply to \"" + StatementForMessage(statement) +
                                "\"; the link is dropped");
    }

private:
    std::chrono::milliseconds limit_;
    const std::string& statement_;
    net::Socket* socket_;
    Clock::time_point last_;
};

// A write that stalled, named by the statement it was sending.
[[noreturn]] void ThrowSendTimeout(const SendTimeoutError& e, const std::string& statement) {
    throw SendTimeoutError(e.text() + " while sending \"" + StatementForMessage(statement) +
                           "\"; the link is dropped");
}

[[noreturn]] void ThrowClosedByServer() {
    throw std::system_error(ECONNRESET, std::generic_category(),
                            "ClickHouse server closed the connection");
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ClientOptions& o) {
    os << "ClientOptions{host=" << o.host << ", port=" << o.port << ", user=" << o.user
       << ", password=" << (o.password.empty() ? "(empty)" : "(set)")
       << ", database=" << (o.default_database.empty() ? "(server default)" : o.default_database)
       << ", connect_timeout=" << o.connection_connect_timeout.count()
       << "ms, recv_timeout=" << o.connection_recv_timeout.count()
       << "ms, send_timeout=" << o.connection_send_timeout.count()
       << "ms, progress_interval=" << o.progress_interval.count()
       << "ms, connection_retry_timeout=" << o.connection_retry_timeout.count()
       << "ms, send_retries=" << o.send_retries << ", tcp_nodelay=" << o.tcp_nodelay
       << ", tcp_keepalive=" << o.tcp_keepalive << "}";
    return os;
}

class Client::Impl {
public:
    explicit Impl(const ClientOptions& options)
        : options_(options), os_user_(LocalUserName()), hostname_(LocalHostName()) {
        socket_.SetStallNote([this](const net::Socket::Stall& stall) {
            if (!options_.on_send_stall) return;
            options_.on_send_stall(SendStall{socket_.Peer(), StatementForMessage(sending_),
                                             stall.answer, stall.waited, stall.limit, stall.taken,
                                             stall.queued});
        });
    }

    // Connects and logs in; `self` is the client that on_connect is given.
    void Connect(Client& self);
    void ResetConnection(Client& self) {
        Broken();
        Connect(self);
    }
    bool IsConnected() const { return connected_; }
    bool LastRequestSent() const { return committed_ && socket_.BytesSent() > commit_mark_; }

    void Execute(const Query& query);
    void Insert(const std::string& table, const std::string& query_id, const Block& first,
                const InsertBlocks& more, const std::function<void()>& meanwhile);
    void Ping();

    const ServerInfo& GetServerInfo() const { return server_; }
    const ClientOptions& GetOptions() const { return options_; }
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds recv,
                     std::chrono::milliseconds send) {
        options_.connection_connect_timeout = connect;
        options_.connection_recv_timeout = recv;
        options_.connection_send_timeout = send;
        if (connected_) socket_.SetTimeouts(recv, send);
    }

private:
    // One attempt; *asking is set once the login is done and the connect's
    // own questions begin.
    void ConnectOnce(Client& self, bool* asking);
    void Handshake();
    // The settings of the link that the options ask for, after each login.
    void ApplyLinkSettings();
    // The lead of the text of a failure in the connect's questions.
    std::string ConnectQuestionFailure(unsigned attempts) const;
    // What the text of a connect refused or cut until the retry time was
    // over adds.
    std::string ConnectRetryFailure(unsigned attempts,
                                    std::chrono::steady_clock::duration tried) const;
    void SendQuery(const std::string& text, const std::string& query_id);
    // Reads the reply of a query up to EndOfStream (returns null) or an
    // Exception (returns it). For an INSERT statement the server may ask for
    // data blocks (it sends the insert header); that is answered with the end
    // of data, and *answered_insert is set.
    std::unique_ptr<Exception> ReceiveReply(const Query& query, bool insert_statement,
                                            bool* answered_insert);
    // The parts of an insert: the server's header of the target columns (or
    // its Exception, returned; the insert is then over and the link still
    // usable), the data blocks, and the reply after the end of data up to
    // EndOfStream (null) or an Exception (returned).
    std::unique_ptr<Exception> ReceiveInsertHeader(Block* header, const std::string& statement);
    void SendInsertBlocks(const Block& first, const InsertBlocks& more);
    std::unique_ptr<Exception> ReceiveInsertEnd(const std::string& statement);
    // Reads a packet that an insert's reply may carry beside its answer
    // (progress, a log block, the table's columns); false for any other.
    bool SkipInsertSidePacket(uint64_t type, ReplyClock* clock);
    uint64_t ReadPacketType();
    // Throws the server's exception as ServerException (or only hands it to the
    // handler when exceptions are not rethrown).
    void RaiseServerError(std::unique_ptr<Exception> e, const ExceptionCallback& handler);
    // Removes the password from server texts.
    void Scrub(Exception* e, bool handshake) const;
    void Broken() {
        socket_.Close();
        connected_ = false;
    }
    void CheckConnected() const {
        if (!connected_) ThrowNotConnected(options_);
    }
    // Starts a request on a link that is up and still open.
    void BeginRequest() {
        committed_ = false;
        CheckConnected();
        socket_.RestartSendClock();
        if (!socket_.IdleLinkUsable()) {
            Broken();
            throw std::system_error(ECONNRESET, std::generic_category(),
                                    "ClickHouse server closed the connection while it was idle");
        }
    }
    // From here on the bytes sent let the server act on the request.
    void Commit() {
        committed_ = true;
        commit_mark_ = socket_.BytesSent();
    }

    ClientOptions options_;
    std::string os_user_;
    std::string hostname_;
    net::Socket socket_;
    wire::WireInput in_{&socket_};
    wire::WireOutput out_{&socket_};
    ServerInfo server_;
    uint64_t revision_ = Client::kProtocolRevision;
    std::string sending_;  // the request being sent, for the stall notes
    bool connected_ = false;
    bool committed_ = false;
    uint64_t commit_mark_ = 0;
};

void Client::Impl::Scrub(Exception* e, bool handshake) const {
    const std::string& pw = options_.password;
    // Short passwords are only scrubbed from login replies, where the server
    // could echo what it was sent; elsewhere they would mangle ordinary text.
    if (pw.empty() || (!handshake && pw.size() < 4)) return;
    for (; e != nullptr; e = e->nested.get()) {
        ReplaceAll(&e->display_text, pw, "******");
        ReplaceAll(&e->stack_trace, pw, "******");
    }
}

namespace {

// The failure in flight, thrown again of the same kind with its text led by
// `lead`: a time-out stays a time-out, a cut a system_error of its errno.
[[noreturn]] void ThrowLedBy(const std::string& lead) {
    try {
        throw;
    } catch (const ServerException& e) {
        auto told = std::make_unique<Exception>();
        told->code = e.GetCode();
        told->name = e.GetName();
        told->display_text = lead + e.GetDisplayText();
        told->stack_trace = e.GetStackTrace();
        throw ServerException(std::move(told));
    } catch (const SendTimeoutError& e) {
        throw SendTimeoutError(lead + e.text());
    } catch (const std::system_error& e) {
        // what() ends with the errno's text, which the new one adds again.
        std::string text = e.what();
        const std::string tail = ": " + e.code().message();
        if (text.size() >= tail.size() &&
            text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
            text.resize(text.size() - tail.size());
        }
        if (dynamic_cast<const ReplyTimeoutError*>(&e)) throw ReplyTimeoutError(lead + text);
        throw std::system_error(e.code(), lead + text);
    } catch (const ProtocolError& e) {
        throw ProtocolError(lead + e.what());
    } catch (const UnimplementedError& e) {
        throw UnimplementedError(lead + e.what());
    } catch (const ValidationError& e) {
        throw ValidationError(lead + e.what());
    } catch (const std::exception& e) {
        throw Error(lead + e.what());
    }
}

// The failure in flight, thrown again of the same kind with `tail` added to
// its own text (before the errno's text of a system_error), so that it
// still begins as it did.
[[noreturn]] void ThrowWithTail(const std::string& tail) {
    try {
        throw;
    } catch (const std::system_error& e) {
        std::string text = e.what();
        const std::string errno_tail = ": " + e.code().message();
        if (text.size() >= errno_tail.size() &&
            text.compare(text.size() - errno_tail.size(), errno_tail.size(), errno_tail) == 0) {
            text.resize(text.size() - errno_tail.size());
        }
        throw std::system_error(e.code(), text + tail);
    } catch (const ProtocolError& e) {
        throw ProtocolError(e.what() + tail);
    }
}

}  // namespace

namespace {

// A connect that the server refused, or cut before its login was done: what
// a server that restarts gives until it listens again.
bool RefusedOrCut(int err) {
    return err == ECONNREFUSED || err == ECONNRESET || err == EPIPE || err == ECONNABORTED;
}

constexpr std::chrono::milliseconds kFirstConnectPause{10};
constexpr std::chrono::milliseconds kLongestConnectPause{500};

}  // namespace

void Client::Impl::Connect(Client& self) {
    using Clock = std::chrono::steady_clock;
    const unsigned attempts = options_.send_retries == 0 ? 1 : options_.send_retries;
    const auto begin = Clock::now();
    auto pause = kFirstConnectPause;
    // Inside the handler of a refused or cut connect whose attempts are
    // spent: waits to try once more while the retry time lasts, else
    // throws it again, saying how long it was tried.
    auto retryOrThrow = [&](unsigned tried) {
        const auto limit = options_.connection_retry_timeout;
        if (limit.count() <= 0) throw;
        const auto now = Clock::now();
        if (now >= begin + limit) ThrowWithTail(ConnectRetryFailure(tried, now - begin));
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, begin + limit - now));
        pause = std::min(pause * 2, kLongestConnectPause);
    };
    for (unsigned i = 1;; ++i) {
        bool asking = false;
        try {
            ConnectOnce(self, &asking);
            return;
        } catch (const ServerException&) {
            // A refused login, or a refusal that the questions let through
            // on a usable link, ends the connect.
            const bool usable = connected_;
            Broken();
            if (!asking || usable) throw;
            if (i >= attempts) ThrowLedBy(ConnectQuestionFailure(attempts));
        } catch (const std::system_error& e) {
            Broken();
            if (asking) {
                if (i >= attempts) ThrowLedBy(ConnectQuestionFailure(attempts));
            } else if (e.code().value() == ETIMEDOUT) {
                // A server that let a whole time-out pass is not waited
                // for again.
                throw;
            } else if (i >= attempts) {
                if (!RefusedOrCut(e.code().value())) throw;
                retryOrThrow(i);
            }
        } catch (const ProtocolError&) {
            // A Hello that ends in the middle is a login cut.
            const bool cut = !asking && socket_.PeerEnded();
            Broken();
            if (asking) {
                if (i >= attempts) ThrowLedBy(ConnectQuestionFailure(attempts));
            } else if (!cut) {
                throw;
            } else if (i >= attempts) {
                retryOrThrow(i);
            }
        } catch (...) {
            Broken();
            if (!asking) throw;
            if (i >= attempts) ThrowLedBy(ConnectQuestionFailure(attempts));
        }
    }
}

std::string Client::Impl::ConnectRetryFailure(unsigned attempts,
                                              std::chrono::steady_clock::duration tried) const {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(tried).count() / 100;
    return " (the connect to " + options_.host + ":" + std::to_string(options_.port) +
           " was refused or cut " + std::to_string(attempts) + " times in " +
           std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s of trying again)";
}

std::string Client::Impl::ConnectQuestionFailure(unsigned attempts) const {
    return "the connect to " + options_.host + ":" + std::to_string(options_.port) +
           " failed in its question \"" + StatementForMessage(sending_) + "\" after the login (" +
           std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") + "): ";
}

void Client::Impl::ConnectOnce(Client& self, bool* asking) {
    Broken();
    net::SocketOptions so;
    so.connect_timeout = options_.connection_connect_timeout;
    so.recv_timeout = options_.connection_recv_timeout;
    so.send_timeout = options_.connection_send_timeout;
    so.tcp_nodelay = options_.tcp_nodelay;
    so.tcp_keepalive = options_.tcp_keepalive;
    so.keepalive_idle_s = static_cast<int>(options_.tcp_keepalive_idle.count());
    so.keepalive_interval_s = static_cast<int>(options_.tcp_keepalive_interval.count());
    so.keepalive_count = static_cast<int>(options_.tcp_keepalive_count);
    // Fresh buffers: nothing of a previous link may be read or sent.
    in_.Reset();
    out_.Discard();
    socket_.Connect(options_.host, options_.port, so);
    try {
        Handshake();
    } catch (const ServerException&) {
        throw;
    } catch (...) {
        ThrowLedBy("the login to " + socket_.Peer() + " failed: ");
    }
    connected_ = true;
    *asking = true;
    ApplyLinkSettings();
    if (options_.on_connect) options_.on_connect(self);
}

void Client::Impl::ApplyLinkSettings() {
    const auto interval = options_.progress_interval;
    if (interval.count() <= 0) return;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(interval).count();
    try {
        Execute(Query("SET interactive_delay = " + std::to_string(micros)));
    } catch (const ServerException&) {
        // A read-only user may change no setting: the server's default stays.
        if (!connected_) throw;
    }
}

void Client::Impl::Handshake() {
    protocol::HelloRequest hello;
    hello.client_name = options_.client_name;
    hello.revision = Client::kProtocolRevision;
    hello.database = options_.default_database;
    hello.user = options_.user;
    hello.password = options_.password;
    protocol::WriteHello(out_, hello);
    out_.Flush();

    uint64_t type = ReadPacketType();
    if (type == protocol::server_packet::kHello) {
        server_ = protocol::ReadServerHelloBody(in_, Client::kProtocolRevision);
        revision_ = std::min(Client::kProtocolRevision, server_.revision);
        return;
    }
    if (type == protocol::server_packet::kException) {
        auto e = protocol::ReadExceptionBody(in_);
        Scrub(e.get(), true);
        throw ServerException(std::move(e));
    }
    ThrowUnexpectedPacket(type, "during login");
}

uint64_t Client::Impl::ReadPacketType() {
    uint64_t type;
    if (!in_.TryReadVarUInt(&type)) ThrowClosedByServer();
    return type;
}

void Client::Impl::SendQuery(const std::string& text, const std::string& query_id) {
    protocol::QueryRequest q;
    q.query_id = query_id;
    q.text = text;
    q.client_name = options_.client_name;
    q.os_user = os_user_;
    q.client_hostname = hostname_;
    q.client_revision = Client::kProtocolRevision;
    sending_ = text;
    protocol::WriteQuery(out_, q, revision_);
    out_.Flush();
}

std::unique_ptr<Exception> Client::Impl::ReceiveReply(const Query& query, bool insert_statement,
                                                      bool* answered_insert) {
    namespace sp = protocol::server_packet;
    bool cancelled = false;
    bool first_data = true;
    Block block;
    ReplyClock clock(options_.connection_recv_timeout, query.GetText(), &socket_);
    for (;; clock.Check()) {
        uint64_t type = ReadPacketType();
        switch (type) {
            case sp::kData: {
                protocol::ReadDataBody(in_, &block);
                clock.Advanced(block);
                bool first = first_data;
                first_data = false;
                if (insert_statement && first && block.GetColumnCount() > 0) {
                    // The insert header: the server waits for data blocks, which the
                    // statement text cannot carry over this protocol.
                    protocol::WriteEmptyData(out_);
                    out_.Flush();
                    *answered_insert = true;
                    break;
                }
                if (cancelled) break;
                if (query.DataCancelableHandler()) {
                    if (!query.DataCancelableHandler()(block)) {
                        protocol::WriteCancel(out_);
                        out_.Flush();
                        cancelled = true;
                    }
                } else if (query.DataHandler()) {
                    query.DataHandler()(block);
                }
                break;
            }
            case sp::kTotals:
            case sp::kExtremes: {
                protocol::ReadDataBody(in_, &block);
                clock.Advanced(block);
                const auto& handler =
                    type == sp::kTotals ? query.TotalsHandler() : query.ExtremesHandler();
                if (handler && !cancelled) handler(block);
                break;
            }
            case sp::kLog:
                protocol::ReadDataBody(in_, &block);
                break;
            case sp::kException:
                return protocol::ReadExceptionBody(in_);
            case sp::kProgress: {
                Progress p = protocol::ReadProgressBody(in_, revision_);
                clock.Advanced(p);
                if (query.ProgressHandler()) query.ProgressHandler()(p);
                break;
            }
            case sp::kProfileInfo: {
                Profile p = protocol::ReadProfileBody(in_);
                if (query.ProfileHandler()) query.ProfileHandler()(p);
                break;
            }
            case sp::kTableColumns:
                protocol::SkipTableColumnsBody(in_);
                break;
            case sp::kEndOfStream:
                return nullptr;
            default:
                ThrowUnexpectedPacket(type, "in a query reply");
        }
    }
}

void Client::Impl::RaiseServerError(std::unique_ptr<Exception> e,
                                    const ExceptionCallback& handler) {
    Scrub(e.get(), false);
    if (CodeBreaksLink(e->code)) Broken();
    if (handler) handler(*e);
    if (options_.rethrow_exceptions) throw ServerException(std::move(e));
}

void Client::Impl::Execute(const Query& query) {
    BeginRequest();
    std::unique_ptr<Exception> error;
    bool answered_insert = false;
    try {
        Commit();
        SendQuery(query.GetText(), query.GetQueryID());
        error = ReceiveReply(query, IsInsertStatement(query.GetText()), &answered_insert);
    } catch (const SendTimeoutError& e) {
        Broken();
        ThrowSendTimeout(e, query.GetText());
    } catch (const std::system_error& e) {
        // A server that stays silent after the whole statement reached it
        // lets the socket's wait run out: the same reply time-out as one
        // that sends only empty packets. An insert's silence stays a failure
        // of the link, whose outcome the caller settles.
        const bool silent = e.code().value() == ETIMEDOUT &&
                            !dynamic_cast<const ReplyTimeoutError*>(&e) && socket_.AllTaken() &&
                            !IsInsertStatement(query.GetText());
        Broken();
        if (silent) ReplyClock::Throw(options_.connection_recv_timeout, query.GetText());
        throw;
    } catch (...) {
        // An I/O or decoding error, or an exception from a callback: the rest of
        // the reply is still on its way, so the link is out of step.
        Broken();
        throw;
    }
    if (error) RaiseServerError(std::move(error), query.ExceptionHandler());
    if (answered_insert) {
        throw ValidationError(
            "the server expected the rows of this INSERT as data blocks and stored none; rows "
            "written in the statement text are not sent over the native protocol: use "
            "Client::Insert with a Block, or INSERT ... SELECT");
    }
}

namespace {

// A further block of an insert goes out under the first one's header: the
// same columns, in the same order, of the same types.
void CheckSameColumns(const Block& first, const Block& next) {
    bool same = next.GetColumnCount() == first.GetColumnCount();
    for (size_t i = 0; same && i < first.GetColumnCount(); ++i) {
        same = next.GetColumnName(i) == first.GetColumnName(i) && next[i] &&
               next[i]->Type()->GetName() == first[i]->Type()->GetName();
    }
    if (!same) throw ValidationError("Insert: a further block has other columns than the first");
}

// The statement of an insert of the block's columns into table.
std::string InsertStatement(const std::string& table, const Block& block) {
    std::string sql = "INSERT INTO " + table + " (";
    for (size_t i = 0; i < block.GetColumnCount(); ++i) {
        if (i > 0) sql += ',';
        sql += QuoteIdentifier(block.GetColumnName(i));
    }
    return sql + ") VALUES";
}

}  // namespace

void Client::Impl::Insert(const std::string& table, const std::string& query_id, const Block& block,
                          const InsertBlocks& more, const std::function<void()>& meanwhile) {
    BeginRequest();
    if (table.empty()) throw ValidationError("Insert: empty table name");
    if (block.GetColumnCount() == 0) throw ValidationError("Insert: block without columns");
    protocol::CheckBlockForSend(block);

    std::unique_ptr<Exception> error;
    bool data_phase = false;
    std::string mismatch;
    std::exception_ptr meanwhile_error;
    const std::string statement = InsertStatement(table, block);
    try {
        SendQuery(statement, query_id);
        Block header;
        error = ReceiveInsertHeader(&header, statement);
        if (!error) {
            if (header.GetColumnCount() != block.GetColumnCount()) {
                // A block wider than the header has crashed servers: never send it.
                mismatch = "Insert into " + table + ": the server expects " +
                           std::to_string(header.GetColumnCount()) + " columns, the block has " +
                           std::to_string(block.GetColumnCount());
            } else {
                Commit();
                SendInsertBlocks(block, more);
                data_phase = true;
            }
            protocol::WriteEmptyData(out_);
            out_.Flush();
            if (data_phase && meanwhile) {
                try {
                    meanwhile();
                } catch (...) {
                    meanwhile_error = std::current_exception();
                }
            }
            error = ReceiveInsertEnd(statement);
        }
    } catch (const SendTimeoutError& e) {
        Broken();
        ThrowSendTimeout(e, statement);
    } catch (...) {
        Broken();
        throw;
    }
    if (error) {
        // After an error in the data phase the server neither reads nor answers
        // on this link any more.
        if (data_phase) Broken();
        RaiseServerError(std::move(error), nullptr);
        return;
    }
    if (!mismatch.empty()) throw ValidationError(mismatch);
    if (meanwhile_error) std::rethrow_exception(meanwhile_error);
}

std::unique_ptr<Exception> Client::Impl::ReceiveInsertHeader(Block* header,
                                                             const std::string& statement) {
    namespace sp = protocol::server_packet;
    ReplyClock clock(options_.connection_recv_timeout, statement, &socket_);
    for (;; clock.Check()) {
        uint64_t type = ReadPacketType();
        if (type == sp::kData) {
            protocol::ReadDataBody(in_, header);
            return nullptr;
        }
        if (type == sp::kException) return protocol::ReadExceptionBody(in_);
        if (!SkipInsertSidePacket(type, &clock)) {
            ThrowUnexpectedPacket(type, "before the insert header");
        }
    }
}

void Client::Impl::SendInsertBlocks(const Block& first, const InsertBlocks& more) {
    if (!more) {
        protocol::WriteData(out_, first);
        return;
    }
    // A first block without rows only named the columns: an empty data
    // block would end the data.
    if (first.GetRowCount() > 0) protocol::WriteData(out_, first);
    // Each block goes out whole before the next is made, so that the server
    // works on it meanwhile.
    out_.Flush();
    for (const Block* next = more(); next != nullptr; next = more()) {
        CheckSameColumns(first, *next);
        protocol::CheckBlockForSend(*next);
        protocol::WriteData(out_, *next);
        out_.Flush();
    }
}

std::unique_ptr<Exception> Client::Impl::ReceiveInsertEnd(const std::string& statement) {
    namespace sp = protocol::server_packet;
    ReplyClock clock(options_.connection_recv_timeout, statement, &socket_);
    for (;; clock.Check()) {
        uint64_t type = ReadPacketType();
        if (type == sp::kEndOfStream) return nullptr;
        if (type == sp::kException) return protocol::ReadExceptionBody(in_);
        if (type == sp::kProfileInfo) {
            protocol::ReadProfileBody(in_);
        } else if (type == sp::kData) {
            Block block;
            protocol::ReadDataBody(in_, &block);
            clock.Advanced(block);
        } else if (!SkipInsertSidePacket(type, &clock)) {
            ThrowUnexpectedPacket(type, "after insert data");
        }
    }
}

bool Client::Impl::SkipInsertSidePacket(uint64_t type, ReplyClock* clock) {
    namespace sp = protocol::server_packet;
    Block block;
    switch (type) {
        case sp::kProgress:
            clock->Advanced(protocol::ReadProgressBody(in_, revision_));
            return true;
        case sp::kLog:
            protocol::ReadDataBody(in_, &block);
            return true;
        case sp::kTableColumns:
            protocol::SkipTableColumnsBody(in_);
            return true;
        default:
            return false;
    }
}

void Client::Impl::Ping() {
    BeginRequest();
    sending_ = "Ping";
    try {
        protocol::WritePing(out_);
        out_.Flush();
        static const std::string kPing = "Ping";
        ReplyClock clock(options_.connection_recv_timeout, kPing, &socket_);
        for (;; clock.Check()) {
            uint64_t type = ReadPacketType();
            if (type == protocol::server_packet::kPong) return;
            if (type == protocol::server_packet::kProgress) {
                // Progress before a Pong is what is left of an earlier reply,
                // never an advance of the Ping.
                protocol::ReadProgressBody(in_, revision_);
                continue;
            }
            ThrowUnexpectedPacket(type, "in reply to Ping");
        }
    } catch (const SendTimeoutError& e) {
        Broken();
        ThrowSendTimeout(e, "Ping");
    } catch (...) {
        Broken();
        throw;
    }
}

// --- Client -------------------------------------------------------------------

Client::Client(const ClientOptions& options) : impl_(std::make_unique<Impl>(options)) {
    impl_->Connect(*this);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::Select(const std::string& query, SelectCallback cb) {
    impl_->Execute(Query(query).OnData(std::move(cb)));
}

void Client::Select(const std::string& query, const std::string& query_id, SelectCallback cb) {
    impl_->Execute(Query(query, query_id).OnData(std::move(cb)));
}

void Client::SelectCancelable(const std::string& query, SelectCancelableCallback cb) {
    impl_->Execute(Query(query).OnDataCancelable(std::move(cb)));
}

void Client::Execute(const Query& query) { impl_->Execute(query); }

void Client::Insert(const std::string& table, const Block& block) {
    impl_->Insert(table, std::string(), block, nullptr, nullptr);
}

void Client::Insert(const std::string& table, const std::string& query_id, const Block& block) {
    impl_->Insert(table, query_id, block, nullptr, nullptr);
}

void Client::Insert(const std::string& table, const Block& first, const InsertBlocks& more,
                    const std::function<void()>& meanwhile) {
    impl_->Insert(table, std::string(), first, more, meanwhile);
}

void Client::Insert(const std::string& table, const std::string& query_id, const Block& first,
                    const InsertBlocks& more, const std::function<void()>& meanwhile) {
    impl_->Insert(table, query_id, first, more, meanwhile);
}

void Client::Ping() { impl_->Ping(); }
void Client::ResetConnection() { impl_->ResetConnection(*this); }
bool Client::IsConnected() const { return impl_->IsConnected(); }
bool Client::LastRequestSent() const { return impl_->LastRequestSent(); }
const ServerInfo& Client::GetServerInfo() const { return impl_->GetServerInfo(); }
const ClientOptions& Client::GetOptions() const { return impl_->GetOptions(); }
void Client::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds recv,
                         std::chrono::milliseconds send) {
    impl_->SetTimeouts(connect, recv, send);
}

}  // namespace clickhouse
