// TcpProxy (see TcpProxy.h): POSIX sockets, one poll loop per connection.
#include "TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qvx::test {

namespace {

// Reads errno, so call it straight after the failed call, before anything else can change it.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// send may take only part of the data, so this repeats until all is out; a length of 0 succeeds
// without a call. MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would
// end the test process.
bool sendAll(int fd, const char* p, size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1. The host must be a dotted IPv4
// address: inet_pton looks up no names, so "localhost" gives -1.
int connectTo(const std::string& host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}  // namespace

// shut() does not close. The pump closes both descriptors under m_mutex and removes the link in
// the same step, so a link found in m_links under that lock still owns open descriptors.
struct TcpProxy::Link {
    int clientFd;
    int serverFd;
    // Wakes the pump: its poll sees both ends shut down.
    void shut() {
        ::shutdown(clientFd, SHUT_RDWR);
        ::shutdown(serverFd, SHUT_RDWR);
    }
};

TcpProxy::TcpProxy(std::string upstreamHost, uint16_t upstreamPort)
: m_upstreamHost(std::move(upstreamHost)), m_upstreamPort(upstreamPort) {
    start();
}

TcpProxy::~TcpProxy() {
    // The acceptor is joined first, so it can add no more pumps; then the cut wakes those that
    // still wait in poll.
    stopListening();
    cutAll();
    std::vector<std::thread> pumps;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are taken out and joined without the lock, because each pump needs m_mutex
        // to finish and would otherwise deadlock with the join.
        pumps.swap(m_pumps);
    }
    for (auto& t : pumps) t.join();
}

// Does nothing while already listening. m_port keeps the port of the first start, so a start after
// a stop comes back at the same address.
void TcpProxy::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listening) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("proxy socket");
    // Lets a restart bind the same port while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_port);  // 0 the first time: any free port
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0) {
        // Saved because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "proxy bind/listen");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_listenFd = fd;
    // Must be set before the thread starts, as acceptLoop runs only while it is true.
    m_listening = true;
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

void TcpProxy::stopListening() {
    std::thread acceptor;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_listening) return;
        m_listening = false;
        acceptor = std::move(m_acceptThread);
    }
    // Joined without the lock, since acceptLoop takes m_mutex to add a link. The socket is closed
    // only afterwards, so the loop never polls a closed descriptor.
    acceptor.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    ::close(m_listenFd);
    m_listenFd = -1;
}

void TcpProxy::stop() {
    stopListening();
    cutAll();
}

void TcpProxy::cutAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& link : m_links) link->shut();
}

// The count covers server bytes of all connections together: with 1000 already passed, 50 sets the
// cut at 1050. It works once, and a new call replaces a pending one. With 0 the cut comes at the
// next server data, none of which is forwarded.
void TcpProxy::cutAfterServerBytes(uint64_t bytes, bool thenStop) {
    std::lock_guard<std::mutex> lock(m_cutMutex);
    m_cutArmed = true;
    m_cutAt = m_serverBytes + bytes;
    m_stopAtCut = thenStop;
}

void TcpProxy::acceptLoop() {
    int listenFd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listenFd = m_listenFd;
    }
    while (m_listening) {
        pollfd p{listenFd, POLLIN, 0};
        // The 20 ms limit makes the loop look at m_listening again, which bounds the wait in
        // stopListening.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++m_accepted;
        // The connection is already accepted here, so the client sees it open and then close, not
        // a refused connect.
        if (m_refuse) {
            ++m_refusedCount;
            ::close(client);
            continue;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const int server = connectTo(m_upstreamHost, m_upstreamPort);
        if (server < 0) {
            ::close(client);
            continue;
        }
        auto link = std::make_shared<Link>(Link{client, server});
        ++m_open;
        // Held to the end of the round, so the new pump cannot look for its link in m_links before
        // it is there.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_links.push_back(link);
        m_pumps.emplace_back([this, link] { pump(link); });
    }
}

void TcpProxy::pump(std::shared_ptr<Link> link) {
    std::vector<char> buf(64 * 1024);
    for (bool done = false; !done;) {
        pollfd fds[2] = {{link->clientFd, POLLIN, 0}, {link->serverFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, also a hang-up or error: recv then returns 0 or less and the loop
        // ends. The end of either side closes both.
        if (fds[0].revents) {
            const ssize_t n = ::recv(link->clientFd, buf.data(), buf.size(), 0);
            if (n <= 0 || !sendAll(link->serverFd, buf.data(), static_cast<size_t>(n))) break;
        }
        if (fds[1].revents) {
            const ssize_t n = ::recv(link->serverFd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            size_t forward = static_cast<size_t>(n);
            bool cut = false, stopListener = false;
            {
                std::lock_guard<std::mutex> lock(m_cutMutex);
                if (m_cutArmed && m_serverBytes + forward >= m_cutAt) {
                    // With the cut at 1050, 1000 bytes passed and 200 just read, 50 are forwarded
                    // and the other 150 dropped.
                    forward = static_cast<size_t>(m_cutAt - m_serverBytes);
                    cut = true;
                    stopListener = m_stopAtCut;
                    m_cutArmed = false;
                }
                m_serverBytes += forward;
            }
            if (!sendAll(link->clientFd, buf.data(), forward)) break;
            if (cut) {
                // The listener goes first, so the client's reconnect after
                // the cut already finds the port closed.
                if (stopListener) stopListening();
                done = true;
            }
        }
    }
    {
        // Closing under the lock keeps cutAll from shutting down a descriptor number that the
        // system has already given to another socket.
        std::lock_guard<std::mutex> lock(m_mutex);
        link->shut();
        ::close(link->clientFd);
        ::close(link->serverFd);
        for (auto it = m_links.begin(); it != m_links.end(); ++it) {
            if (*it == link) {
                m_links.erase(it);
                break;
            }
        }
    }
    --m_open;
}

}  // namespace qvx::test
