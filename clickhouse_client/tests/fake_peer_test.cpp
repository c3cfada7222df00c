// The client against a tiny fake TCP peer on the loopback that sends
// garbage, truncated or hostile packets: each must end in a clear exception,
// with the link closed, and never in a crash or a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "clickhouse/client.h"
#include "protocol.h"
#include "wire/output.h"

namespace clickhouse::test {
namespace {

// Accepts connections on 127.0.0.1 (an ephemeral port) and runs `script` on
// each, with the connection's number.
class FakePeer {
public:
    using Script = std::function<void(int fd, int connection)>;

    explicit FakePeer(Script script, int connections = 1) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listen_fd_, 4);
        thread_ = std::thread([this, connections] {
            for (int c = 0; c < connections; ++c) {
                pollfd p{listen_fd_, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) return;
                int fd = ::accept(listen_fd_, nullptr, nullptr);
                if (fd < 0) return;
                script_(fd, c);
                ::close(fd);
            }
        });
    }
    ~FakePeer() {
        // Ends the wait for a further connection.
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }

    // Whether a further connection waits to be accepted.
    bool Pending() const {
        pollfd p{listen_fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    ClientOptions Options() const {
        ClientOptions o;
        o.SetHost("127.0.0.1")
            .SetPort(port_)
            .SetConnectionRecvTimeout(std::chrono::milliseconds(5000));
        return o;
    }

private:
    Script script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Waits for the client's next request (one recv is enough on the loopback).
std::string Receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Send(int fd, const std::string& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

template <typename F>
std::string Encode(F&& write) {
    wire::StringSink sink;
    wire::WireOutput out(&sink);
    write(out);
    out.Flush();
    return sink.bytes;
}

std::string ServerHello() {
    return Encode([](wire::WireOutput& o) {
        o.WriteVarUInt(protocol::server_packet::kHello);
        o.WriteString("ClickHouse");
        o.WriteVarUInt(18);
        o.WriteVarUInt(16);
        o.WriteVarUInt(54412);
        o.WriteString("Etc/UTC");
        o.WriteString("fake");
        o.WriteVarUInt(1);
    });
}

std::string ExceptionPacket(int code, const std::string& text) {
    return Encode([&](wire::WireOutput& o) {
        o.WriteVarUInt(protocol::server_packet::kException);
        o.WriteFixed<int32_t>(code);
        o.WriteString("DB::Exception");
        o.WriteString(text);
        o.WriteString("stack: " + text);
        o.WriteByte(0);
    });
}

// A Data packet announcing `rows` rows of one column of `type`, followed by
// `data` and nothing else.
std::string DataPacket(const std::string& type, uint64_t rows, const std::string& data) {
    return Encode([&](wire::WireOutput& o) {
        o.WriteVarUInt(protocol::server_packet::kData);
        o.WriteString("");
        o.WriteVarUInt(0);  // BlockInfo: no fields
        o.WriteVarUInt(1);
        o.WriteVarUInt(rows);
        o.WriteString("x");
        o.WriteString(type);
        o.WriteRaw(data.data(), data.size());
    });
}

// --- handshake -------------------------------------------------------------------

struct HandshakeCase {
    const char* label;
    std::string reply;  // sent after the client's Hello, then the peer closes
    enum Kind { kProtocol, kSystem } kind;
};

std::vector<HandshakeCase> HandshakeCases() {
    std::string hello = ServerHello();
    return {
        {"garbage_packet", "\x63\x01\x02", HandshakeCase::kProtocol},
        {"data_instead_of_hello", "\x01\x00\x00\x00\x00", HandshakeCase::kProtocol},
        {"truncated_hello", hello.substr(0, hello.size() / 2), HandshakeCase::kProtocol},
        {"hello_name_too_long", std::string("\x00\xff\xff\xff\xff\x0f", 6),
         HandshakeCase::kProtocol},
        {"closed_without_reply", "", HandshakeCase::kSystem},
    };
}

TEST(FakePeerTest, BadHandshakeReplies) {
    for (const auto& c : HandshakeCases()) {
        FakePeer peer([&](int fd, int) {
            Receive(fd);
            Send(fd, c.reply);
        });
        try {
            Client client(peer.Options());
            ADD_FAILURE() << c.label << ": connected";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(c.kind, HandshakeCase::kProtocol) << c.label << ": " << e.what();
        } catch (const std::system_error& e) {
            EXPECT_EQ(c.kind, HandshakeCase::kSystem) << c.label << ": " << e.what();
        }
    }
}

TEST(FakePeerTest, SilentPeerHitsTheReceiveTimeout) {
    FakePeer peer([](int fd, int) {
        Receive(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    ClientOptions o = peer.Options();
    o.SetConnectionRecvTimeout(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    try {
        Client client(o);
        FAIL() << "connected";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(FakePeerTest, PeerSilentForAWholeTimeOutIsNotAskedAgain) {
    FakePeer peer([](int fd, int) {
        Receive(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    ClientOptions o = peer.Options();
    o.SetConnectionRecvTimeout(std::chrono::milliseconds(100)).SetSendRetries(2);
    try {
        Client client(o);
        FAIL() << "connected";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
    EXPECT_FALSE(peer.Pending()) << "a second login attempt after the time-out";
}

// A server that restarts: its first links are cut in the middle of its
// Hello, or before it. The connect is tried again, after short pauses,
// until it logs in.
TEST(FakePeerTest, ALoginCutInTheServersHelloIsTriedAgainWithinTheRetryTime) {
    const std::string hello = ServerHello();
    struct Case {
        const char* label;
        std::string cut;  // what the first links get of the Hello
    };
    const Case cases[] = {
        {"cut in the middle", hello.substr(0, hello.size() / 2)},
        {"closed before it", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePeer peer(
            [&](int fd, int connection) {
                Receive(fd);
                Send(fd, connection < 3 ? c.cut : hello);
            },
            4);
        ClientOptions o = peer.Options();
        o.SetConnectionRetryTimeout(std::chrono::seconds(30));
        Client client(o);
        EXPECT_TRUE(client.IsConnected());
        EXPECT_EQ(client.GetServerInfo().display_name, "fake");
    }
}

// Past the retry time the connect fails, naming the server and how long and
// how often it was tried; a cut Hello names the server too.
TEST(FakePeerTest, AConnectRefusedOrCutPastTheRetryTimeSaysForHowLong) {
    using namespace std::chrono_literals;
    const std::string hello = ServerHello();
    FakePeer peer(
        [&](int fd, int) {
            Receive(fd);
            Send(fd, hello.substr(0, hello.size() / 2));
        },
        1000);
    // A port where nothing listens: the peer's, once it is closed.
    uint16_t closed = 0;
    {
        FakePeer gone([](int, int) {}, 0);
        closed = gone.Options().port;
    }
    for (const uint16_t port : {peer.Options().port, closed}) {
        SCOPED_TRACE(port);
        ClientOptions o = peer.Options();
        o.SetPort(port).SetConnectionRetryTimeout(1s);
        const auto begin = std::chrono::steady_clock::now();
        try {
            Client client(o);
            FAIL() << "connected";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            const std::string server = "127.0.0.1:" + std::to_string(port);
            EXPECT_NE(
                what.find((port == closed ? "fail to connect to " : "the login to ") + server),
                std::string::npos)
                << what;
            EXPECT_NE(what.find("the connect to " + server + " was refused or cut "),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find(" s of trying again"), std::string::npos) << what;
            if (port == closed) {
                const auto* se = dynamic_cast<const std::system_error*>(&e);
                ASSERT_NE(se, nullptr) << what;
                EXPECT_EQ(se->code().value(), ECONNREFUSED) << what;
            }
        }
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    }
}

TEST(FakePeerTest, PasswordEchoedByTheServerIsScrubbed) {
    const std::string pw = "s3cr3t-pw";
    FakePeer peer([&](int fd, int) {
        std::string hello = Receive(fd);
        // The client's Hello does carry the password (that is the protocol).
        EXPECT_NE(hello.find(pw), std::string::npos);
        Send(fd, ExceptionPacket(193, "DB::Exception: Wrong password " + pw + " for user default"));
    });
    ClientOptions o = peer.Options();
    o.SetPassword(pw);
    try {
        Client client(o);
        FAIL() << "connected";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), 193);
        EXPECT_EQ(std::string(e.what()).find(pw), std::string::npos) << e.what();
        EXPECT_EQ(e.GetStackTrace().find(pw), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Wrong password"), std::string::npos);
    }
}

// --- replies to a query -------------------------------------------------------------

struct ReplyCase {
    const char* label;
    std::string reply;  // sent after the query, then the peer closes
    enum Kind { kProtocol, kUnimplemented, kSystem } kind;
};

std::vector<ReplyCase> ReplyCases() {
    return {
        {"unknown_packet", "\x63", ReplyCase::kProtocol},
        {"hello_in_reply", ServerHello(), ReplyCase::kProtocol},
        {"pong_in_reply", "\x04", ReplyCase::kProtocol},
        // 2^29 UInt64 rows announced, 16 bytes sent: no 4 GiB allocation.
        {"huge_block_truncated", DataPacket("UInt64", uint64_t{1} << 29, std::string(16, '\x01')),
         ReplyCase::kProtocol},
        {"string_column_truncated",
         DataPacket("String", 1000,
                    "\x03"
                    "abc"
                    "\x05"
                    "ab"),
         ReplyCase::kProtocol},
        {"unknown_column_type", DataPacket("Decimal(10, 2)", 1, std::string(8, '\0')),
         ReplyCase::kUnimplemented},
        {"bad_null_map", DataPacket("Nullable(UInt8)", 2, "\x00\x09\x01\x02"),
         ReplyCase::kProtocol},
        {"closed_between_packets", DataPacket("UInt8", 1, "\x01"), ReplyCase::kSystem},
        {"closed_mid_packet", DataPacket("UInt32", 2, "\x01\x00"), ReplyCase::kProtocol},
    };
}

TEST(FakePeerTest, BadQueryRepliesCloseTheLink) {
    for (const auto& c : ReplyCases()) {
        FakePeer peer(
            [&](int fd, int connection) {
                Receive(fd);
                Send(fd, ServerHello());
                if (connection == 0) {
                    Receive(fd);
                    Send(fd, c.reply);
                } else {
                    Receive(fd);  // the Ping after the reconnect
                    Send(fd, "\x04");
                }
            },
            2);
        Client client(peer.Options());
        int blocks = 0;
        try {
            client.Select("SELECT x", [&](const Block&) { ++blocks; });
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(c.kind, ReplyCase::kProtocol) << c.label << ": " << e.what();
        } catch (const UnimplementedError& e) {
            EXPECT_EQ(c.kind, ReplyCase::kUnimplemented) << c.label << ": " << e.what();
        } catch (const std::system_error& e) {
            EXPECT_EQ(c.kind, ReplyCase::kSystem) << c.label << ": " << e.what();
        }
        EXPECT_FALSE(client.IsConnected()) << c.label;
        client.ResetConnection();
        client.Ping();
    }
}

// --- whether the server can have acted on a failed request ----------------------------

TEST(FakePeerTest, IdleLinkClosedByThePeerFailsBeforeAnyByteIsSent) {
    FakePeer peer([](int fd, int) {
        Receive(fd);
        Send(fd, ServerHello());
    });  // and closes the link
    Client client(peer.Options());
    // Time for the peer's end of stream to arrive on the loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
        client.Execute("SELECT 1");
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNRESET) << e.what();
        EXPECT_NE(std::string(e.what()).find("while it was idle"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.LastRequestSent());
    EXPECT_FALSE(client.IsConnected());
}

struct SentCase {
    const char* label;
    bool insert;
    bool sendHeader;  // the insert's header, by which the server asks for the data
    bool sent;        // what LastRequestSent says after the peer closed the link
};

TEST(FakePeerTest, RequestIsSentOnceTheServerCanActOnIt) {
    const SentCase cases[] = {
        {"query closed before its answer", false, false, true},
        {"insert closed before its header", true, false, false},
        {"insert closed after its data", true, true, true},
    };
    for (const SentCase& c : cases) {
        FakePeer peer([&](int fd, int) {
            Receive(fd);
            Send(fd, ServerHello());
            Receive(fd);  // the statement
            if (c.sendHeader) {
                Send(fd, DataPacket("UInt64", 0, ""));
                Receive(fd);  // the data
            }
        });
        Client client(peer.Options());
        Block block;
        block.AppendColumn("x", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1, 2}));
        try {
            if (c.insert) {
                client.Insert("t", block);
            } else {
                client.Execute("INSERT INTO t SELECT 1");
            }
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(client.LastRequestSent(), c.sent) << c.label << ": " << e.what();
        }
    }
}

// --- replies that keep the link busy without progress ------------------------------

std::string ProgressPacket(uint64_t rows, uint64_t bytes) {
    return Encode([&](wire::WireOutput& o) {
        o.WriteVarUInt(protocol::server_packet::kProgress);
        o.WriteVarUInt(rows);
        o.WriteVarUInt(bytes);
        o.WriteVarUInt(0);  // total rows
    });
}

// Sends a Progress packet every 20 ms for `span`, or until the client has
// closed the link; false in the latter case.
bool SendProgressFor(int fd, std::chrono::milliseconds span, uint64_t rows, uint64_t bytes) {
    const auto until = std::chrono::steady_clock::now() + span;
    const std::string packet = ProgressPacket(rows, bytes);
    while (std::chrono::steady_clock::now() < until) {
        if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(FakePeerTest, ReplyWithoutProgressEndsAfterTheReceiveTimeout) {
    using namespace std::chrono_literals;
    struct Case {
        const char* label;
        bool insert;
        uint64_t rows, bytes;  // of each Progress packet
        bool ends;             // the reply ends in time with a time-out
    };
    const Case cases[] = {
        {"select, empty progress", false, 0, 0, true},
        {"insert end, empty progress", true, 0, 0, true},
        {"select, progress in rows", false, 1, 0, false},
        {"select, progress in bytes", false, 0, 8, false},
        {"insert end, progress in rows", true, 3, 0, false},
    };
    // Long beside the 20 ms between the peer's packets, so that a peer
    // thread held back on a busy machine does not look like a silent one.
    const auto limit = 1000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePeer peer([&](int fd, int) {
            Receive(fd);
            Send(fd, ServerHello());
            Receive(fd);  // the statement
            if (c.insert) {
                Send(fd, DataPacket("UInt64", 0, ""));
                Receive(fd);  // the data
            }
            // Progress for 3 times the time-out: only a reply that advances
            // lasts that long.
            if (SendProgressFor(fd, 3 * limit, c.rows, c.bytes)) {
                Send(fd, Encode([](wire::WireOutput& o) {
                         o.WriteVarUInt(protocol::server_packet::kEndOfStream);
                     }));
                Receive(fd);
            }
        });
        ClientOptions o = peer.Options();
        o.SetConnectionRecvTimeout(limit);
        Client client(o);
        Block block;
        block.AppendColumn("x", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1, 2}));
        const auto begin = std::chrono::steady_clock::now();
        try {
            if (c.insert) {
                client.Insert("db.t", block);
            } else {
                client.Select("SELECT x FROM db.t", [](const Block&) {});
            }
            EXPECT_FALSE(c.ends) << "no time-out";
            EXPECT_TRUE(client.IsConnected());
        } catch (const ReplyTimeoutError& e) {
            const std::string what = e.what();
            EXPECT_TRUE(c.ends) << what;
            EXPECT_EQ(e.code().value(), ETIMEDOUT);
            EXPECT_NE(what.find("neither data nor progress for 1 s"), std::string::npos) << what;
            EXPECT_NE(what.find(c.insert ? "INSERT INTO db.t (`x`) VALUES" : "SELECT x FROM db.t"),
                      std::string::npos)
                << what;
            EXPECT_FALSE(client.IsConnected());
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 2 * limit);
        }
    }
}

TEST(FakePeerTest, PingGetsPong) {
    FakePeer peer([](int fd, int) {
        Receive(fd);
        Send(fd, ServerHello());
        std::string ping = Receive(fd);
        EXPECT_EQ(ping, "\x04");
        Send(fd, "\x04");
    });
    Client client(peer.Options());
    EXPECT_EQ(client.GetServerInfo().display_name, "fake");
    client.Ping();
    EXPECT_TRUE(client.IsConnected());
}

TEST(FakePeerTest, SendRetriesReconnectAfterSocketErrors) {
    // First connection closes at once; the second attempt succeeds.
    FakePeer peer(
        [](int fd, int connection) {
            Receive(fd);
            if (connection == 1) Send(fd, ServerHello());
        },
        2);
    ClientOptions o = peer.Options();
    o.SetSendRetries(2);
    Client client(o);
    EXPECT_TRUE(client.IsConnected());
}

}  // namespace
}  // namespace clickhouse::test
