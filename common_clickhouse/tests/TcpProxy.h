// TcpProxy: a loopback TCP forwarder placed between a client and the test
// ClickHouse server, so tests can break the link at chosen moments: cut every
// open connection now, cut once after a given number of server-to-client
// bytes, refuse new connections (accept and close at once), or stop
// listening altogether and start again on the same port.
//
// One thread accepts, one thread per connection pumps both directions.
// Locking is taken care of in this class; every member may be called from
// any thread, including from inside a query callback of the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {

class TcpProxy {
public:
    // Forwards to upstreamHost:upstreamPort; listens on a free loopback port.
    TcpProxy(std::string upstreamHost, uint16_t upstreamPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    uint16_t port() const { return m_port; }

    // Closes every open connection, both sides.
    void cutAll();
    // Once server-to-client traffic has grown by `bytes` from now on, the
    // connection carrying it is cut exactly there (the client gets the first
    // `bytes` bytes and no more); with `thenStop` the listener is closed at
    // the same moment, so a reconnect is refused.
    void cutAfterServerBytes(uint64_t bytes, bool thenStop = false);
    // While on, new connections are accepted and closed at once.
    void setRefuse(bool on) { m_refuse = on; }
    // Closes the listener and every connection: connecting is refused.
    void stop();
    // Listens again on the same port.
    void start();

    // Connections accepted so far (refused ones included).
    size_t accepted() const { return m_accepted; }
    // Connections accepted while refusing.
    size_t refused() const { return m_refusedCount; }
    // Connections forwarding now.
    size_t open() const { return m_open; }
    uint64_t serverBytes() const { return m_serverBytes; }

private:
    struct Link;

    void listen();
    void acceptLoop();
    void pump(std::shared_ptr<Link> link);
    // Closes the listener after its accept thread has ended.
    void stopListening();

    const std::string m_upstreamHost;
    const uint16_t m_upstreamPort;
    uint16_t m_port = 0;

    std::mutex m_mutex;  // guards the listener, the links and the threads
    int m_listenFd = -1;
    std::atomic<bool> m_listening{false};
    std::thread m_acceptThread;
    std::vector<std::shared_ptr<Link>> m_links;
    std::vector<std::thread> m_pumps;

    std::atomic<bool> m_refuse{false};
    std::atomic<size_t> m_accepted{0};
    std::atomic<size_t> m_refusedCount{0};
    std::atomic<size_t> m_open{0};

    // Total server-to-client bytes forwarded; an armed cut fires when the
    // total reaches m_cutAt.
    std::atomic<uint64_t> m_serverBytes{0};
    std::mutex m_cutMutex;  // guards the cut and the byte total's growth
    bool m_cutArmed = false;
    uint64_t m_cutAt = 0;
    bool m_stopAtCut = false;
};

}  // namespace qvx::test
