// The relay of the tests on its own, against a loopback peer of the test's
// making instead of the server: where a trigger cuts, what passes, and that
// going away never waits on a peer that stopped reading.
#include "common_clickhouse/testing/TcpProxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {
namespace {

using namespace std::chrono_literals;

// A loopback server that accepts one link and writes the given chunks on
// it, a moment apart (so that each comes to the relay as a read of its
// own), then keeps the link until it goes.
class ChunkServer {
public:
    explicit ChunkServer(std::vector<std::string> chunks) {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listenFd, 4);
        socklen_t len = sizeof(addr);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this, chunks = std::move(chunks)] {
            m_fd = ::accept(m_listenFd, nullptr, nullptr);
            for (const auto& c : chunks) {
                if (::send(m_fd, c.data(), c.size(), MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~ChunkServer() {
        ::shutdown(m_listenFd, SHUT_RDWR);
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        ::close(m_listenFd);
    }
    uint16_t port() const { return m_port; }

private:
    int m_listenFd = -1;
    std::atomic<int> m_fd{-1};
    uint16_t m_port = 0;
    std::thread m_thread;
};

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval limit{10, 0};  // a broken relay fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

// Everything the client side receives until the link ends.
std::string readToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, size_t(n));
    return out;
}

TEST(TcpProxy, TriggersPassExactlyTheBytesBeforeThem) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        bool byText;
        uint64_t bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"text in one read", {"abcCUTdef"}, true, 0, "abc"},
        {"text split between two reads", {"abcCU", "Tdef"}, true, 0, "abcCU"},
        {"byte count inside a read", {"0123", "456789"}, false, 7, "0123456"},
        {"byte count at the end of a read", {"0123", "456789"}, false, 4, "0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkServer server(c.chunks);
        TcpProxy proxy("127.0.0.1", server.port());
        if (c.byText) {
            proxy.cutAtServerText("CUT");
        } else {
            proxy.cutAfterServerBytes(c.bytes);
        }
        const int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readToEnd(fd), c.expected);
        ::close(fd);
        EXPECT_TRUE(proxy.fired());
    }
}

TEST(TcpProxy, AHookWithoutCutRunsAtTheCountAndTheLinkGoesOn) {
    ChunkServer server({"0123", "456789", "abc"});
    TcpProxy proxy("127.0.0.1", server.port());
    std::atomic<uint64_t> bytesAtHook{0};
    proxy.armAfterServerBytes(6, {false, false, [&] { bytesAtHook = proxy.serverBytes(); }});
    const int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[64];
    while (got.size() < 13) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(got, "0123456789abc");
    EXPECT_TRUE(proxy.fired());
    // The count already holds the whole read that carried the trigger.
    EXPECT_EQ(bytesAtHook.load(), 10u);
}

// A client that stops reading while the server keeps sending fills every
// buffer on the way; the relay still goes at once.
TEST(TcpProxy, GoingAwayDoesNotWaitOnAPeerThatStoppedReading) {
    ChunkServer server(std::vector<std::string>(64, std::string(1 << 20, 'x')));
    auto proxy = std::make_unique<TcpProxy>("127.0.0.1", server.port());
    const int fd = connectTo(proxy->port());
    ASSERT_GE(fd, 0);
    // Until the relay's send to the client blocks.
    for (int i = 0; i < 200 && proxy->serverBytes() < (1u << 20); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(proxy->open(), 1u);
    const auto start = std::chrono::steady_clock::now();
    proxy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(fd);
}

}  // namespace
}  // namespace qvx::test
