// A blocking TCP connection over POSIX sockets, the bottom of the client.
//
// Connect uses a non-blocking connect bounded by the connect time-out, then
// switches to blocking I/O with SO_RCVTIMEO for the receive time-out (0 =
// none), and sets TCP_NODELAY and SO_KEEPALIVE as asked. A write is bounded
// by the send time-out as a whole (see WriteAll).
// Every send uses MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
// Failures are std::system_error carrying errno and the peer's host:port.
//
// The socket counts the bytes it has handed to the kernel, so that the client
// can tell whether any byte of a request may have reached the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "wire/input.h"
#include "wire/output.h"

namespace clickhouse::net {

struct SocketOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds recv_timeout{0};
    std::chrono::milliseconds send_timeout{0};
    bool tcp_nodelay = true;
    bool tcp_keepalive = false;
    int keepalive_idle_s = 60;
    int keepalive_interval_s = 5;
    int keepalive_count = 3;
};

class Socket final : public wire::ByteSource, public wire::ByteSink {
public:
    Socket() = default;
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to host:port (any address getaddrinfo returns, in order).
    void Connect(const std::string& host, uint16_t port, const SocketOptions& options);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // New receive and send time-outs for the open link (0 = none).
    void SetTimeouts(std::chrono::milliseconds recv, std::chrono::milliseconds send);

    size_t ReadSome(void* buf, size_t len) override;
    // Hands all bytes to the kernel. With a send time-out, the time spent
    // waiting for room in the kernel is summed over the writes of a request
    // (RestartSendClock) and starts again each time the peer has
    // acknowledged kSendAdvanceBytes more; once the sum reaches the
    // time-out the write fails with SendTimeoutError. So a link that stalls
    // holds its caller for the send time-out after its last real advance,
    // however the kernel still takes a few bytes into its buffers, while the
    // time the caller spends between writes does not count. The bytes
    // handed over before the failure count.
    void WriteAll(const void* data, size_t len) override;
    // Starts the sum of the waits anew (at each request).
    void RestartSendClock();
    static constexpr size_t kSendAdvanceBytes = 1 << 20;

    // Bytes handed to the kernel since the object was made (over every link;
    // a send that failed counts the bytes it did hand over).
    uint64_t BytesSent() const { return bytes_sent_; }

    // Whether a link that waits between requests can carry the next one:
    // false when the peer has closed or reset it, or has sent bytes that no
    // request asked for. Looks without waiting and takes no byte.
    bool IdleLinkUsable() const;

private:
    // The bytes the peer has acknowledged on this link; false when the
    // kernel does not say.
    bool AckedBytes(uint64_t* acked) const;

    int fd_ = -1;
    uint64_t bytes_sent_ = 0;
    std::chrono::milliseconds send_timeout_{0};
    uint64_t advance_mark_ = 0;                 // bytes acknowledged at the last advance
    std::chrono::milliseconds send_waited_{0};  // waited since the last advance
    std::string peer_;                          // "host:port", for messages
};

}  // namespace clickhouse::net
