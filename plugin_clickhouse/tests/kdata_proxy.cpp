// The cutting relay of the ledgerlink tests (see kdata_proxy.h).
#include "kdata_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kdata_test {

namespace {

// Passes bytes both ways between clients on the loopback address and one server, with a thread for
// each link. The acceptor thread numbers the links and starts a relay for each; only the first one
// counts the server's bytes towards the threshold. The acceptor and the relays record their
// sockets in a list guarded by the mutex. Relays only shut sockets down, and the destructor closes
// them after all threads have ended, so no descriptor number is reused while a thread may still
// use it.
int connectTo(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = ::socket(res->ai_family, res->ai_socktype, 0);
    if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

}  // namespace

CuttingProxy::CuttingProxy(const std::string& host, uint16_t port, size_t afterBytes, bool cut,
                           std::function<void()> hook)
    : m_host(host), m_upstreamPort(port), m_after(afterBytes), m_cutLink(cut),
      m_hook(std::move(hook)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 16) != 0) {
        ::close(m_listen);
        throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    // The bind asked for port 0, so the port the system chose has to be read back before callers
    // can use it.
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

CuttingProxy::~CuttingProxy() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    // Joined first because only the acceptor adds to m_relays; afterwards that list can be walked
    // without the lock.
    m_acceptor.join();
    ::close(m_listen);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_relays) t.join();
    for (int fd : m_fds) ::close(fd);
}

void CuttingProxy::acceptLoop() {
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0) continue;
        // fetch_add returns the count before this link, so exactly one link sees 0 and is watched.
        const bool first = m_links.fetch_add(1) == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.push_back(client);
        m_relays.emplace_back([this, client, first] { relay(client, first); });
    }
}

void CuttingProxy::relay(int client, bool watched) {
    int server = connectTo(m_host, m_upstreamPort);
    if (server < 0) {
        ::shutdown(client, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.push_back(server);
    }
    size_t fromServer = 0;
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!m_stop) {
        if (::poll(fds, 2, 50) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const bool armed = i == 1 && watched && !m_reached;
            size_t want = sizeof buf;
            // Caps the read so that the count stops exactly on the threshold: with 20000 bytes, a
            // full read of 16384 is followed by one of at most 3616.
            if (armed) want = std::min(want, m_after - fromServer);
            ssize_t n = ::recv(fds[i].fd, buf, want, 0);
            if (n <= 0) {
                done = true;
                break;
            }
            // The bytes up to the threshold are passed on before the hook or the cut, so the
            // client can receive them. MSG_NOSIGNAL turns a closed peer into an error return
            // instead of a SIGPIPE.
            if (::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
            if (i == 1) fromServer += size_t(n);
            if (armed && fromServer >= m_after) {
                // Set before the hook runs, so the hook already sees reached() as true.
                m_reached = true;
                if (m_hook) m_hook();
                if (m_cutLink) done = true;
            }
        }
        if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
}

}  // namespace kdata_test
