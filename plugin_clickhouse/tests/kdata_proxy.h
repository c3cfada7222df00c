// A loopback TCP relay to the test server. Once the server has sent a given
// number of bytes over the first link, the relay runs a hook and, if asked
// to, breaks that link; every later link is relayed in full. It shows what a
// reader does when a select fails half way and the connection runs it again
// on a new link, and when the host raises a stop flag while rows arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kdata_test {

class CuttingProxy {
public:
    CuttingProxy(const std::string& host, uint16_t port, size_t afterBytes, bool cut = true,
                 std::function<void()> hook = {});
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    uint16_t port() const { return m_port; }
    // Links accepted so far.
    int links() const { return m_links.load(); }
    // Whether the first link has passed the threshold.
    bool reached() const { return m_reached.load(); }

private:
    void acceptLoop();
    void relay(int client, bool watched);

    std::string m_host;
    uint16_t m_upstreamPort;
    size_t m_after;
    bool m_cutLink;
    std::function<void()> m_hook;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_links{0};
    std::atomic<bool> m_reached{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
    std::vector<int> m_fds;
};

}  // namespace kdata_test
