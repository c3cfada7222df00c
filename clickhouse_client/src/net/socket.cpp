// POSIX TCP socket (see socket.h).
#include "net/socket.h"

#include "clickhouse/exceptions.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace clickhouse::net {

namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

timeval ToTimeval(std::chrono::milliseconds ms) {
    timeval tv{};
    if (ms.count() > 0) {
        tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    }
    return tv;
}

void SetOpt(int fd, int level, int name, const void* value, socklen_t len, const char* what) {
    if (::setsockopt(fd, level, name, value, len) != 0) {
        int err = errno;
        ::close(fd);
        ThrowErrno(err, std::string("fail to set socket option ") + what);
    }
}

void SetBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFL, flags);
}

// Returns 0 on success or an errno value.
int ConnectOne(int fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
    SetBlocking(fd, false);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        SetBlocking(fd, true);
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    pollfd p{fd, POLLOUT, 0};
    int wait_ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int r = ::poll(&p, 1, wait_ms);
        if (r > 0) break;
        if (r == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
        if (timeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            wait_ms = static_cast<int>(left.count());
        }
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
    SetBlocking(fd, true);
    return 0;
}

}  // namespace

Socket::~Socket() { Close(); }

void Socket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Socket::Connect(const std::string& host, uint16_t port, const SocketOptions& options) {
    Close();
    ended_ = false;
    peer_ = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::string port_text = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
    if (rc != 0) {
        throw std::system_error(
            EHOSTUNREACH, std::generic_category(),
            "fail to connect to " + peer_ + ": cannot resolve host (" + ::gai_strerror(rc) + ")");
    }
    int last_err = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        int err = ConnectOne(fd, ai, options.connect_timeout);
        if (err == 0) break;
        last_err = err;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) ThrowErrno(last_err, "fail to connect to " + peer_);

    int one = 1;
    if (options.tcp_nodelay) SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one), "TCP_NODELAY");
    if (options.tcp_keepalive) {
        SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one), "SO_KEEPALIVE");
        int idle = options.keepalive_idle_s, intvl = options.keepalive_interval_s,
            cnt = options.keepalive_count;
        if (idle > 0) SetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle), "TCP_KEEPIDLE");
        if (intvl > 0)
            SetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl), "TCP_KEEPINTVL");
        if (cnt > 0) SetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt), "TCP_KEEPCNT");
    }
    timeval rtv = ToTimeval(options.recv_timeout);
    timeval stv = ToTimeval(options.send_timeout);
    SetOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv), "SO_RCVTIMEO");
    SetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof(stv), "SO_SNDTIMEO");
    fd_ = fd;
    recv_timeout_ = options.recv_timeout;
    send_timeout_ = options.send_timeout;
    RestartSendClock();
}

void Socket::SetTimeouts(std::chrono::milliseconds recv, std::chrono::milliseconds send) {
    if (fd_ < 0) return;
    const timeval rtv = ToTimeval(recv);
    const timeval stv = ToTimeval(send);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv)) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof(stv)) != 0) {
        ThrowErrno(errno, "fail to set the time-outs of the link to " + peer_);
    }
    recv_timeout_ = recv;
    send_timeout_ = send;
}

namespace {

// A poll's time-out for what is left of a wait: at most a slice, at least a
// millisecond, rounded up, so that a wait never ends before its time.
int SliceMs(std::chrono::steady_clock::duration left) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(Socket::kWaitSlice, left);
    return static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
}

std::string SpanText(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

size_t Socket::ReadSome(void* buf, size_t len) {
    if (fd_ < 0) ThrowErrno(ENOTCONN, "connection to " + peer_ + " is closed");
    const bool bounded = recv_timeout_.count() > 0;
    // The wait, by the clock, since it began or since the link's own bytes
    // last advanced; SO_RCVTIMEO would bound one wait of the whole time-out,
    // so the wait looks in slices whether those bytes still leave.
    bool waiting = false;
    Clock::time_point since;
    StallWatch watch;
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, bounded ? MSG_DONTWAIT : 0);
        if (n == 0 && len > 0) ended_ = true;
        if (n >= 0) return static_cast<size_t>(n);
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) ThrowErrno(err, "fail to receive from " + peer_);
        const auto now = Clock::now();
        const bool advanced = NoteProgress();
        uint64_t acked = 0, queued = 0;
        Acked(&acked, &queued);
        if (!waiting || advanced) {
            waiting = true;
            since = now;
            watch.Restart(acked);
        }
        const auto waited = now - since;
        if (!bounded || waited >= recv_timeout_) {
            ThrowErrno(ETIMEDOUT, "receive time-out expired reading from " + peer_);
        }
        // The end of the request that no longer leaves this machine: the
        // answer cannot come, and the caller is told while it waits.
        if (watch.Due(waited, acked, kSendAdvanceBytes, recv_timeout_) && queued > 0 &&
            stall_note_) {
            stall_note_(Stall{true, std::chrono::duration_cast<std::chrono::milliseconds>(waited),
                              recv_timeout_, acked - std::min(acked, advance_mark_), queued});
        }
        pollfd r{fd_, POLLIN, 0};
        const int got = ::poll(&r, 1, SliceMs(recv_timeout_ - waited));
        if (got < 0 && errno != EINTR) ThrowErrno(errno, "fail to receive from " + peer_);
    }
}

bool Socket::AckedBytes(uint64_t* acked, uint64_t* queued) const {
    // What the kernel holds of what it was given is not yet acknowledged.
    int held = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &held) != 0 || held < 0) return false;
    *acked = bytes_sent_ - std::min<uint64_t>(bytes_sent_, static_cast<uint64_t>(held));
    if (queued) *queued = static_cast<uint64_t>(held);
    return true;
}

void Socket::Acked(uint64_t* acked, uint64_t* queued) const {
    if (!AckedBytes(acked, queued)) {
        *acked = bytes_sent_;
        *queued = 0;
    }
}

bool Socket::AllTaken() const {
    uint64_t acked = 0, queued = 0;
    return !AckedBytes(&acked, &queued) || queued == 0;
}

bool Socket::NoteProgress() {
    uint64_t acked = 0, queued = 0;
    // Where the kernel does not tell, the bytes it took count.
    const bool told = AckedBytes(&acked, &queued);
    if (!told) acked = bytes_sent_;
    const uint64_t moved = acked - std::min(acked, advance_mark_);
    if (moved >= kSendAdvanceBytes || (told && queued == 0 && moved > 0)) {
        advance_mark_ = acked;
        send_waited_ = Clock::duration::zero();
        send_watch_.Restart(acked);
        return true;
    }
    return false;
}

void Socket::RestartSendClock() {
    send_waited_ = Clock::duration::zero();
    advance_mark_ = bytes_sent_;
    uint64_t acked = 0;
    if (AckedBytes(&acked)) advance_mark_ = acked;
    send_watch_.Restart(advance_mark_);
}

void Socket::WriteAll(const void* data, size_t len) {
    if (fd_ < 0) ThrowErrno(ENOTCONN, "connection to " + peer_ + " is closed");
    const auto* p = static_cast<const char*>(data);
    const bool bounded = send_timeout_.count() > 0;
    // SO_SNDTIMEO bounds one send() only, and a kernel that takes a few
    // bytes now and then starts it anew each time: the time this request
    // has waited for room is summed instead, by the clock, over all its
    // writes, and starts again only when the link has made progress. The
    // wait looks in slices, so that bytes the peer took while it waited
    // count from when they moved, not from when a long wait for room ran
    // out.
    bool waiting = false;
    Clock::time_point last;
    while (len > 0) {
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (n > 0) {
            bytes_sent_ += static_cast<uint64_t>(n);
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        int err = n == 0 ? EPIPE : errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) ThrowErrno(err, "fail to send to " + peer_);
        const auto now = Clock::now();
        if (waiting) send_waited_ += now - last;
        waiting = true;
        last = now;
        NoteProgress();
        uint64_t acked = 0, queued = 0;
        Acked(&acked, &queued);
        const uint64_t moved = acked - std::min(acked, advance_mark_);
        if (!bounded || send_waited_ >= send_timeout_) {
            throw SendTimeoutError("send time-out: " + peer_ + " took " +
                                   (moved == 0 ? std::string("no bytes")
                                               : "only " + std::to_string(moved) + " bytes") +
                                   " in " + SpanText(send_timeout_) + " of waiting");
        }
        if (send_watch_.Due(send_waited_, acked, kSendAdvanceBytes, send_timeout_) && stall_note_) {
            stall_note_(Stall{false,
                              std::chrono::duration_cast<std::chrono::milliseconds>(send_waited_),
                              send_timeout_, moved, queued});
        }
        pollfd w{fd_, POLLOUT, 0};
        const int r = ::poll(&w, 1, SliceMs(send_timeout_ - send_waited_));
        if (r < 0 && errno != EINTR) ThrowErrno(errno, "fail to send to " + peer_);
    }
}

bool Socket::IdleLinkUsable() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, 0);
        if (r == 0) return true;
        if (r > 0) return false;  // end of stream, an error, or unasked-for bytes
        if (errno != EINTR) return false;
    }
}

}  // namespace clickhouse::net
