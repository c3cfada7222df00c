// A blocking TCP connection over POSIX sockets, the bottom of the client.
//
// Connect uses a non-blocking connect bounded by the connect time-out, then
// switches to blocking I/O, and sets TCP_NODELAY and SO_KEEPALIVE as asked.
// A read is bounded by the receive time-out (0 = none) and a write by the
// send time-out as a whole (see ReadSome and WriteAll); both wait in short
// slices and count the link's own bytes that the peer takes meanwhile.
// Every send uses MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
// Failures are std::system_error carrying errno and the peer's host:port.
//
// The socket counts the bytes it has handed to the kernel, so that the client
// can tell whether any byte of a request may have reached the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "net/stall_watch.h"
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

    // Reads what has come, at least one byte. With a receive time-out, it
    // fails with ETIMEDOUT once it has waited that long by the clock without
    // a byte and without progress of the link's own bytes on their way out
    // (see NoteProgress): while an upload still drains from the kernel's
    // send queue the peer is still taking it, and its answer cannot be due
    // yet. While the end of the request waits in that queue, the wait gives
    // the stall notes below, as a write does, with the receive time-out as
    // its limit.
    size_t ReadSome(void* buf, size_t len) override;
    // Hands all bytes to the kernel. With a send time-out, the time spent
    // waiting for room in the kernel, by the clock, is summed over the
    // writes of a request (RestartSendClock) and starts again each time the
    // link has made progress (NoteProgress); once the sum reaches the
    // time-out the write fails with SendTimeoutError. The wait looks at what
    // the peer took in slices of kWaitSlice, so the clock starts again when
    // the bytes moved, whatever the peer's kernel took at a stall, and a link
    // that stalls holds its caller for the send time-out after its last real
    // advance (and a slice), while the time the caller spends between writes
    // does not count. The bytes handed over before the failure count.
    void WriteAll(const void* data, size_t len) override;
    // Starts the sum of the waits anew (at each request).
    void RestartSendClock();
    static constexpr size_t kSendAdvanceBytes = 1 << 20;
    static constexpr std::chrono::milliseconds kWaitSlice{100};

    // A wait whose bytes do not move: a write waiting for room, or a read
    // waiting for the answer while the end of the request is still in this
    // machine's send queue.
    struct Stall {
        bool answer = false;                  // the wait of a read
        std::chrono::milliseconds waited{0};  // since the link's last progress
        std::chrono::milliseconds limit{0};   // the time-out that ends the wait
        uint64_t taken = 0;                   // bytes the peer took meanwhile
        uint64_t queued = 0;                  // bytes still in the send queue
    };
    // Called while a wait goes without progress, when StallWatch says a
    // note is due by the rule of progress (kSendAdvanceBytes per time-out:
    // a link that keeps it says nothing, whatever the time-out). Not called
    // for a wait that its time-out ends first.
    using StallNote = std::function<void(const Stall&)>;
    void SetStallNote(StallNote note) { stall_note_ = std::move(note); }
    const std::string& Peer() const { return peer_; }

    // Looks at what the peer has acknowledged of the bytes sent: true when
    // the link has made progress since the last time it did, that is when
    // the peer took kSendAdvanceBytes more, or took everything it was
    // given (the send queue is empty).
    bool NoteProgress();

    // Whether the peer ended the stream of this link (a read found its end).
    bool PeerEnded() const { return ended_; }

    // Whether the peer has acknowledged every byte handed to the kernel on
    // this link (true where the kernel does not say).
    bool AllTaken() const;

    // Bytes handed to the kernel since the object was made (over every link;
    // a send that failed counts the bytes it did hand over).
    uint64_t BytesSent() const { return bytes_sent_; }

    // Whether a link that waits between requests can carry the next one:
    // false when the peer has closed or reset it, or has sent bytes that no
    // request asked for. Looks without waiting and takes no byte.
    bool IdleLinkUsable() const;

private:
    // The bytes the peer has acknowledged on this link, and those the
    // kernel still holds; false when the kernel does not say.
    bool AckedBytes(uint64_t* acked, uint64_t* queued = nullptr) const;

    using Clock = std::chrono::steady_clock;
    // The bytes acknowledged (the bytes sent where the kernel does not say)
    // and those still queued.
    void Acked(uint64_t* acked, uint64_t* queued) const;

    int fd_ = -1;
    bool ended_ = false;
    uint64_t bytes_sent_ = 0;
    std::chrono::milliseconds recv_timeout_{0};
    std::chrono::milliseconds send_timeout_{0};
    uint64_t advance_mark_ = 0;       // bytes acknowledged at the last advance
    Clock::duration send_waited_{0};  // waited for room since the last advance
    StallWatch send_watch_;           // the notes of that wait
    StallNote stall_note_;
    std::string peer_;  // "host:port", for messages
};

}  // namespace clickhouse::net
