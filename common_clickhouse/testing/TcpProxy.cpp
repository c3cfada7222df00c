// TcpProxy (see TcpProxy.h): non-blocking POSIX sockets, one poll loop per
// link, every wait cut into short slices.
#include "common_clickhouse/testing/TcpProxy.h"

#include "common_clickhouse/testing/ChTestEnv.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace qvx::test {

namespace {

// Every wait is cut into slices of this length, so that a stop or the
// destructor is seen within one of them.
constexpr int kSliceMs = 20;
// A stalled link's one gulp comes this long after the stall, while the
// client already waits for room.
constexpr std::chrono::milliseconds kGulpDelay{250};
// A peer that takes no bytes, or a server that does not answer a connect,
// for this long ends the link instead of holding its thread.
constexpr std::chrono::seconds kStallLimit(30);

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The receive buffer of the links the listener `fd` accepts from now on,
// fixed, which their first packets already announce. Unthrottled, 1 MiB:
// one that the kernel may grow (up to net.ipv4.tcp_rmem's maximum, 32 MiB
// on some machines) can take in the whole rest of an upload once the relay
// stops reading, and the client's write then never stalls. Fixed, the
// kernel holds at most a few MiB of a stalled link (this buffer and the
// client's send buffer), and loopback still moves hundreds of MB/s. A slow
// link's receiver acknowledges bytes as they come over the link: its
// relay's kernel holds no more than a tenth of a second of them ahead of
// the rate. Set on the accepted link instead, the buffer would come after
// the window that the listener's announced, and the client's kernel would
// send a burst that the relay's kernel cannot hold and sends again later.
void setReceiveBuffer(int fd, size_t rate) {
    const int size = rate == 0 ? 1 << 20 : static_cast<int>(std::max<size_t>(rate / 10, 4096));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

struct TcpProxy::Link {
    // How far the link is with a request whose answer is to be dropped.
    enum class Drop { None, AwaitHeader, HeaderPassed, Dropping };

    Link(int client, int server) : clientFd(client), serverFd(server) {}

    int clientFd;
    int serverFd;
    // The last server bytes passed on, as long as the armed text: a text
    // split between two reads is found too.
    std::string tail;
    // The same for the client's bytes and the text of an armed drop.
    std::string clientTail;
    Drop drop = Drop::None;
    bool dropCut = true;
    uint64_t dropPass = 0;  // the answer's bytes still to pass before the drop
    // The dropped answer is replaced by Progress packets of no progress,
    // sent every slice from nextFlood on.
    bool flood = false;
    std::chrono::steady_clock::time_point nextFlood;
    // The same for the text of an armed client cut, and the client bytes
    // still to pass before the cut once the text was seen (-1: not seen).
    std::string cutTail;
    int64_t cutLeft = -1;
    uint64_t cutGeneration = 0;  // the arming that cutLeft belongs to
    std::function<void()> cutHook;
    bool cutKeepsServer = false;
    bool cutStalls = false;
    size_t cutTrickle = 0;
    // Nothing is passed on any more; both sides stay open. With trickle,
    // that many of the client's bytes are taken (and dropped) every slice.
    bool stalled = false;
    size_t trickle = 0;
    // Bytes still to take once, just after the stall.
    size_t cutGulp = 0;
    size_t gulp = 0;
    std::chrono::steady_clock::time_point gulpAt;
    int queued = 0;  // the client's bytes the kernel held, unread, when last looked at
    // The client's side is closed; the server's stays open, and its bytes
    // are read and dropped.
    bool clientGone = false;
    // Client bytes a throttled link may pass now, and when that was counted.
    double credit = 0;
    std::chrono::steady_clock::time_point creditAt;
    // The last read took all the credit allowed: the client's bytes wait.
    bool behind = false;
    // Wakes the pump: its poll sees both ends shut down.
    void shut() const {
        ::shutdown(clientFd, SHUT_RDWR);
        ::shutdown(serverFd, SHUT_RDWR);
    }
};

TcpProxy::TcpProxy(std::string upstreamHost, uint16_t upstreamPort)
    : m_upstreamHost(std::move(upstreamHost)), m_upstreamPort(upstreamPort) {
    start();
}

TcpProxy::TcpProxy(const ServerAddress& upstream) : TcpProxy(upstream.host, upstream.port) {}

TcpProxy::~TcpProxy() {
    m_closing = true;
    stopListening();
    cutAll();
    std::vector<std::thread> pumps;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pumps.swap(m_pumps);
    }
    // Each pump sees the shut-down ends or the closing flag within a slice.
    for (auto& t : pumps) t.join();
}

void TcpProxy::start() {
    std::lock_guard<std::mutex> listenerLock(m_listenerMutex);
    if (m_listening) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "proxy socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setReceiveBuffer(fd, m_throttle);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_port);  // 0 the first time: any free port
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "proxy bind/listen");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_listening = true;
    m_listenFd = fd;
    m_acceptThread = std::thread([this, fd] { acceptLoop(fd); });
}

void TcpProxy::throttleClient(size_t bytesPerSecond) {
    std::lock_guard<std::mutex> listenerLock(m_listenerMutex);
    m_throttle = bytesPerSecond;
    if (m_listening) setReceiveBuffer(m_listenFd, bytesPerSecond);
}

void TcpProxy::stopListening() {
    // Held until the listener is closed, so that a start() right after finds
    // the port free.
    std::lock_guard<std::mutex> listenerLock(m_listenerMutex);
    if (!m_listening) return;
    m_listening = false;
    m_acceptThread.join();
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

void TcpProxy::armAfterServerBytes(uint64_t bytes, Action action) {
    std::lock_guard<std::mutex> lock(m_triggerMutex);
    m_trigger = Trigger::Bytes;
    m_triggerAt = m_serverBytes + bytes;
    m_action = std::move(action);
    m_fired = false;
}

void TcpProxy::armAtServerText(std::string text, Action action) {
    std::lock_guard<std::mutex> lock(m_triggerMutex);
    m_trigger = Trigger::Text;
    m_triggerText = std::move(text);
    m_action = std::move(action);
    m_fired = false;
}

void TcpProxy::dropReplyTo(std::string clientText, Reply part, bool thenCut, size_t skip) {
    std::lock_guard<std::mutex> lock(m_dropMutex);
    m_dropText = std::move(clientText);
    m_dropPart = part;
    m_dropCut = thenCut;
    m_dropSkip = skip;
    m_dropFlood = false;
    m_dropPass = 0;
    m_dropTimes = 1;
    m_replyDropped = false;
}

void TcpProxy::cutReplyTo(std::string clientText, uint64_t bytes, size_t times) {
    std::lock_guard<std::mutex> lock(m_dropMutex);
    m_dropText = std::move(clientText);
    m_dropPart = Reply::Whole;
    m_dropCut = true;
    m_dropSkip = 0;
    m_dropFlood = false;
    m_dropPass = bytes;
    m_dropTimes = std::max<size_t>(times, 1);
    m_replyDropped = false;
}

void TcpProxy::floodReplyTo(std::string clientText, Reply part) {
    std::lock_guard<std::mutex> lock(m_dropMutex);
    m_dropText = std::move(clientText);
    m_dropPart = part;
    m_dropCut = false;
    m_dropSkip = 0;
    m_dropFlood = true;
    m_dropPass = 0;
    m_dropTimes = 1;
    m_replyDropped = false;
}

void TcpProxy::stallClientAfter(std::string clientText, uint64_t bytes, size_t trickle,
                                size_t gulp) {
    cutClientAfter(std::move(clientText), bytes);
    std::lock_guard<std::mutex> lock(m_dropMutex);
    m_cutStalls = true;
    m_cutTrickle = trickle;
    m_cutGulp = gulp;
}

std::chrono::steady_clock::time_point TcpProxy::stalledAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_stalledAt.load()));
}

std::chrono::steady_clock::time_point TcpProxy::lastTakenAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_lastTakenAt.load()));
}

void TcpProxy::cutClientAfter(std::string clientText, uint64_t bytes, std::function<void()> before,
                              bool serverLeftOpen) {
    std::lock_guard<std::mutex> lock(m_dropMutex);
    m_cutKeepsServer = serverLeftOpen;
    m_cutStalls = false;
    m_cutTrickle = 0;
    m_cutGulp = 0;
    m_cutText = std::move(clientText);
    m_cutBytes = bytes;
    m_cutHook = std::move(before);
    m_clientCut = false;
    m_afterCutText = 0;
    ++m_cutGeneration;
}

void TcpProxy::acceptLoop(int listenFd) {
    while (m_listening && !m_closing) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) <= 0) continue;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) continue;
        ++m_accepted;
        if (m_refuse) {
            ++m_refusedCount;
            ::close(client);
            continue;
        }
        noDelay(client);
        const int server = connectUpstream();
        if (server < 0) {
            ::close(client);
            continue;
        }
        auto link = std::make_shared<Link>(client, server);
        ++m_open;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_links.push_back(link);
        m_pumps.emplace_back([this, link] { pump(link); });
    }
    // Closed here, by the thread that polls it: after a stop a reconnect is
    // refused (and one still queued is reset) instead of waiting in the
    // queue for an accept that never comes.
    ::close(listenFd);
}

int TcpProxy::connectUpstream() const {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(m_upstreamHost.c_str(), std::to_string(m_upstreamPort).c_str(), &hints,
                      &res) != 0) {
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool connected = false;
    if (fd >= 0) {
        if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
            while (m_listening && !m_closing && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, kSliceMs) <= 0) continue;
                int err = 0;
                socklen_t len = sizeof(err);
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
    }
    ::freeaddrinfo(res);
    if (!connected) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

bool TcpProxy::sendAll(int fd, const char* data, size_t len) const {
    auto deadline = std::chrono::steady_clock::now() + kStallLimit;
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            deadline = std::chrono::steady_clock::now() + kStallLimit;
            continue;
        }
        if (n == 0 || !wouldBlock(errno)) return false;
        if (m_closing || std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kSliceMs);
    }
    return true;
}

bool TcpProxy::forwardFromClient(Link& link, const char* data, size_t len) {
    // The armed client cut: the bytes up to its point pass, then the link ends.
    size_t pass = len;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(m_dropMutex);
        size_t counted = 0;  // the bytes of this read after the text
        if (link.cutGeneration != m_cutGeneration) {
            // Armed anew: a count of an earlier arming on this link ends.
            link.cutGeneration = m_cutGeneration;
            link.cutLeft = -1;
            link.cutTail.clear();
        }
        if (link.cutLeft >= 0) {
            counted = len;
        } else if (!m_cutText.empty()) {
            const std::string window = link.cutTail + std::string(data, len);
            const size_t at = window.find(m_cutText);
            if (at != std::string::npos) {
                counted = window.size() - (at + m_cutText.size());
                link.cutLeft = static_cast<int64_t>(m_cutBytes);
                link.cutHook = std::move(m_cutHook);
                link.cutKeepsServer = m_cutKeepsServer;
                link.cutStalls = m_cutStalls;
                link.cutTrickle = m_cutTrickle;
                link.cutGulp = m_cutGulp;
                m_cutText.clear();
            } else {
                const size_t keep = std::min(window.size(), m_cutText.size() - 1);
                link.cutTail = window.substr(window.size() - keep);
            }
        }
        if (link.cutLeft >= 0) {
            m_afterCutText += std::min<uint64_t>(counted, static_cast<uint64_t>(link.cutLeft));
            if (static_cast<int64_t>(counted) < link.cutLeft) {
                link.cutLeft -= static_cast<int64_t>(counted);
            } else {
                pass = len - counted + static_cast<size_t>(link.cutLeft);
                cut = true;
            }
        }
    }
    if (cut) {
        if (!sendAll(link.serverFd, data, pass)) return false;
        if (link.cutStalls) {
            link.stalled = true;
            link.trickle = link.cutTrickle;
            link.gulp = link.cutGulp;
            link.gulpAt = std::chrono::steady_clock::now() + kGulpDelay;
            m_stalledAt = std::chrono::steady_clock::now().time_since_epoch().count();
            m_lastTakenAt = m_stalledAt.load();
            m_clientCut = true;
            return true;
        }
        if (link.cutHook) link.cutHook();
        m_clientCut = true;
        if (link.cutKeepsServer) {
            ::shutdown(link.clientFd, SHUT_RDWR);
            link.clientGone = true;
            return true;
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_dropMutex);
        if (link.drop == Link::Drop::HeaderPassed) {
            // The insert's data: from here on the server's bytes are its answer.
            link.drop = Link::Drop::Dropping;
        } else if (link.drop == Link::Drop::None && !m_dropText.empty()) {
            const std::string window = link.clientTail + std::string(data, len);
            if (window.find(m_dropText) != std::string::npos && m_dropSkip > 0) {
                // A request passed over: its answer goes through.
                --m_dropSkip;
                link.clientTail.clear();
            } else if (window.find(m_dropText) != std::string::npos) {
                link.drop =
                    m_dropPart == Reply::Whole ? Link::Drop::Dropping : Link::Drop::AwaitHeader;
                link.dropCut = m_dropCut;
                link.flood = m_dropFlood;
                link.dropPass = m_dropPass;
                // Further links of a cut answer armed for several.
                if (--m_dropTimes == 0) {
                    m_dropTimes = 1;
                    m_dropText.clear();
                }
            } else {
                link.clientTail =
                    window.substr(window.size() - std::min(window.size(), m_dropText.size()));
            }
        }
    }
    return sendAll(link.serverFd, data, len);
}

void TcpProxy::rewriteExceptionCode(int32_t from, int32_t to) {
    m_rewriteTo = to;
    m_rewriteFrom = from;
}

bool TcpProxy::forwardFromServer(Link& link, const char* data, size_t len) {
    // An exception packet: its type (2), the code (Int32, little-endian) and
    // the name "DB::Exception" (its length 13 first). A packet split across
    // two reads is passed on unchanged.
    std::string patched;
    if (const int32_t from = m_rewriteFrom; from != 0) {
        auto bytesOf = [](int32_t code) {
            std::string b(4, '\0');
            for (int i = 0; i < 4; ++i)
                b[i] = static_cast<char>((static_cast<uint32_t>(code) >> (8 * i)) & 0xFF);
            return b;
        };
        const std::string pattern = "\x02" + bytesOf(from) + "\x0d" + "DB::Exception";
        patched.assign(data, len);
        bool any = false;
        for (size_t at = patched.find(pattern); at != std::string::npos;
             at = patched.find(pattern, at + pattern.size())) {
            patched.replace(at + 1, 4, bytesOf(m_rewriteTo));
            ++m_rewritten;
            any = true;
        }
        if (any) data = patched.data();
    }
    {
        // The link's own fields belong to its pump, this thread.
        size_t passFirst = 0;
        {
            std::lock_guard<std::mutex> lock(m_dropMutex);
            if (link.drop == Link::Drop::AwaitHeader) link.drop = Link::Drop::HeaderPassed;
            if (link.drop == Link::Drop::Dropping) {
                passFirst = static_cast<size_t>(std::min<uint64_t>(link.dropPass, len));
                link.dropPass -= passFirst;
                if (passFirst < len) m_replyDropped = true;
            }
        }
        if (link.drop == Link::Drop::Dropping) {
            if (passFirst > 0 && !sendAll(link.clientFd, data, passFirst)) return false;
            return passFirst == len || !link.dropCut;
        }
    }
    size_t pass = len;
    bool fire = false;
    Action action;
    {
        std::lock_guard<std::mutex> lock(m_triggerMutex);
        if (m_trigger == Trigger::Bytes && m_serverBytes + len >= m_triggerAt) {
            pass = static_cast<size_t>(m_triggerAt - m_serverBytes);
            fire = true;
        } else if (m_trigger == Trigger::Text) {
            const std::string window = link.tail + std::string(data, len);
            const size_t at = window.find(m_triggerText);
            if (at != std::string::npos) {
                // Bytes of the text that an earlier read passed on stay passed.
                pass = at > link.tail.size() ? at - link.tail.size() : 0;
                fire = true;
            }
            link.tail =
                window.substr(window.size() - std::min(window.size(), m_triggerText.size()));
        }
        if (fire) {
            action = std::move(m_action);
            m_trigger = Trigger::None;
            m_fired = true;
        }
        m_serverBytes += fire && !action.cut ? len : pass;
    }
    if (pass > 0 && !sendAll(link.clientFd, data, pass)) return false;
    if (!fire) return true;
    if (action.hook) action.hook();
    if (action.cut) {
        // The listener goes first, so the client's reconnect after the cut
        // already finds the port closed.
        if (action.stopListening) stopListening();
        return false;
    }
    return pass == len || sendAll(link.clientFd, data + pass, len - pass);
}

void TcpProxy::pump(std::shared_ptr<Link> link) {
    std::vector<char> buf(64 * 1024);
    while (!m_closing) {
        if (link->stalled && link->trickle > 0) {
            pollfd in{link->clientFd, POLLIN, 0};
            ::poll(&in, 1, kSliceMs);
            if (::recv(link->clientFd, buf.data(), std::min(buf.size(), link->trickle),
                       MSG_DONTWAIT) == 0) {
                break;
            }
            ::poll(nullptr, 0, kSliceMs);
            continue;
        }
        if (link->stalled && link->gulp > 0) {
            // The peer's kernel that still had room: the bytes go at once,
            // as fast as the client sends them, and then nothing moves.
            if (std::chrono::steady_clock::now() < link->gulpAt) {
                ::poll(nullptr, 0, kSliceMs);
                continue;
            }
            pollfd in{link->clientFd, POLLIN, 0};
            ::poll(&in, 1, kSliceMs);
            const ssize_t n =
                ::recv(link->clientFd, buf.data(), std::min(buf.size(), link->gulp), MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) {
                link->gulp -= static_cast<size_t>(n);
                m_lastTakenAt = std::chrono::steady_clock::now().time_since_epoch().count();
                if (link->gulp == 0 && ::ioctl(link->clientFd, SIOCINQ, &link->queued) != 0) {
                    link->queued = 0;
                }
            }
            continue;
        }
        if (m_silent || link->stalled) {
            // A server that hangs, or a link that stalled on its way:
            // nothing is read, so nothing moves once the kernel's buffer
            // is full.
            int queued = 0;
            if (link->stalled && ::ioctl(link->clientFd, SIOCINQ, &queued) == 0 &&
                queued != link->queued) {
                link->queued = queued;
                m_lastTakenAt = std::chrono::steady_clock::now().time_since_epoch().count();
            }
            ::poll(nullptr, 0, kSliceMs);
            continue;
        }
        // A throttled link reads what its rate allows since it last read.
        // An idle link banks at most half a second's worth; one whose bytes
        // wait keeps its rate over a time the relay was not run (a loaded
        // machine), as a real link's bytes go on moving meanwhile.
        size_t allow = buf.size();
        if (const size_t rate = m_throttle; rate > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (link->creditAt == std::chrono::steady_clock::time_point()) link->creditAt = now;
            const double elapsed = std::chrono::duration<double>(now - link->creditAt).count();
            const double bank = link->behind ? rate * 10.0 : rate / 2.0;
            link->credit = std::min(link->credit + rate * elapsed, bank);
            link->creditAt = now;
            allow = std::min(allow, static_cast<size_t>(link->credit));
        }
        pollfd fds[2] = {{link->clientGone || allow == 0 ? -1 : link->clientFd, POLLIN, 0},
                         {link->serverFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, allow == 0 ? 2 : kSliceMs);
        if (ready < 0 && errno != EINTR) break;
        if (link->flood && link->drop == Link::Drop::Dropping &&
            std::chrono::steady_clock::now() >= link->nextFlood) {
            // Progress of 0 rows, 0 bytes and 0 rows to read (revision 54401).
            static const char kEmptyProgress[] = {3, 0, 0, 0};
            m_replyDropped = true;
            if (!sendAll(link->clientFd, kEmptyProgress, sizeof(kEmptyProgress))) break;
            link->nextFlood =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kSliceMs);
        }
        if (ready <= 0) continue;
        if (fds[0].revents) {
            const ssize_t n = ::recv(link->clientFd, buf.data(), allow, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && !wouldBlock(errno))) break;
            if (n > 0) link->credit -= static_cast<double>(n);
            link->behind = n > 0 && static_cast<size_t>(n) == allow;
            if (n > 0 && !forwardFromClient(*link, buf.data(), static_cast<size_t>(n))) break;
        }
        if (fds[1].revents) {
            const ssize_t n = ::recv(link->serverFd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && !wouldBlock(errno))) break;
            if (n > 0 && !link->clientGone &&
                !forwardFromServer(*link, buf.data(), static_cast<size_t>(n))) {
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        link->shut();
        ::close(link->clientFd);
        ::close(link->serverFd);
        m_links.erase(std::find(m_links.begin(), m_links.end(), link));
    }
    --m_open;
}

TcpProxy::Outage::Outage(TcpProxy& relay, std::chrono::milliseconds length) {
    relay.stop();
    m_stopped = std::chrono::steady_clock::now();
    m_restart = std::thread([&relay, length, now = m_now.get_future()] {
        now.wait_for(length);
        relay.start();
    });
}

TcpProxy::Outage::~Outage() {
    m_now.set_value();
    m_restart.join();
}

}  // namespace qvx::test
