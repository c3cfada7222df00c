// TcpProxy: a loopback TCP relay placed between a client and the test
// ClickHouse server, so tests can break the link at chosen moments: cut every
// open link now, cut a link once the server's bytes reach a count or contain
// a text (the client gets exactly the bytes before that point), raise a
// caller's flag at a byte count while the link stays, refuse new links
// (accept and close at once), or stop listening and start again on the same
// port. It can also let a request through and drop the server's answer to it
// (the server has done the work, the client never hears of it), and play a
// server that accepts links and then stays silent, or cut a link a number
// of the client's bytes after a text, in the middle of what it sends, or
// stall it there (half-open: nothing moves, both sides stay open).
//
// The relay bounds every wait of its own: sockets are non-blocking, every
// poll is a short slice, a peer that takes no bytes or a server that does
// not answer a connect for a long while ends the link, and stop() ends every
// link and refuses new ones, which frees a caller blocked on the relay. The
// destructor never waits on a peer.
//
// One thread accepts, one thread per link pumps both directions. Locking is
// taken care of in this class; every member may be called from any thread,
// including from inside a query callback of the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {

struct ServerAddress;

class TcpProxy {
public:
    // What happens on the link where an armed trigger fires, after the bytes
    // before the trigger point have been passed on.
    struct Action {
        bool cut = true;             // the link is closed there, both sides
        bool stopListening = false;  // the listener closes first: a reconnect is refused
        std::function<void()> hook;  // runs on the relay's thread before the cut
    };

    // Forwards to upstreamHost:upstreamPort; listens on a free loopback port.
    TcpProxy(std::string upstreamHost, uint16_t upstreamPort);
    explicit TcpProxy(const ServerAddress& upstream);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    uint16_t port() const { return m_port; }

    // Closes every open link, both sides, before returning.
    void cutAll();

    // One trigger is armed at a time; arming replaces the one before and
    // clears fired(). A trigger fires once, on whichever link carries it.
    //
    // Fires when the server-to-client traffic has grown by `bytes` from now
    // on: the link carrying it passes exactly up to that byte.
    void armAfterServerBytes(uint64_t bytes, Action action);
    // Fires where `text` first appears in the server's bytes of a link (also
    // across two reads): the bytes before it pass, the text does not.
    void armAtServerText(std::string text, Action action);
    // Cuts the link once `bytes` more server bytes have passed; with
    // `thenStop` the listener is closed at the same moment.
    void cutAfterServerBytes(uint64_t bytes, bool thenStop = false) {
        armAfterServerBytes(bytes, Action{true, thenStop, {}});
    }
    // Cuts the link whose server bytes first contain `text`.
    void cutAtServerText(std::string text) { armAtServerText(std::move(text), Action{}); }
    // Whether the trigger armed last has fired.
    bool fired() const { return m_fired; }

    // Which part of the server's answer dropReplyTo drops: all of it, or
    // what follows the client's data of an insert (the header, by which the
    // server asks for the data, still passes, so the rows reach the server).
    enum class Reply { Whole, AfterInsertData };
    // The next request whose client bytes contain clientText (also across
    // two reads) gets no answer: its link passes the request on and drops
    // the server's bytes from the point that `part` says on. With thenCut the
    // link is cut once the first dropped bytes have arrived (the server has
    // answered by then); else it stays open and silent, and the client waits
    // for its time-out. With skip, that many requests that contain the text
    // are passed over first (their answers pass). One drop is armed at a
    // time; arming replaces it and clears replyDropped().
    void dropReplyTo(std::string clientText, Reply part, bool thenCut = true, size_t skip = 0);
    // Like dropReplyTo without a cut, with the dropped answer replaced by a
    // server that never ends it: a Progress packet of no rows and no bytes
    // every few milliseconds, for as long as the link lasts.
    void floodReplyTo(std::string clientText, Reply part);
    // The next `times` requests whose client bytes contain clientText (also
    // across two reads) get the first `bytes` of their answer, and their
    // link is then cut: an answer broken off that far in, on as many links
    // in a row. Armed as a drop, it replaces the drop armed before.
    void cutReplyTo(std::string clientText, uint64_t bytes, size_t times = 1);
    // Whether the server's bytes of the armed drop have arrived and were
    // dropped (for a flood: whether it has begun; for a cut answer: whether
    // a link was cut).
    bool replyDropped() const { return m_replyDropped; }

    // The next link whose client bytes contain clientText (also across two
    // reads) passes exactly `bytes` more client bytes after the text, then
    // runs `before` on the relay's thread (the server has those bytes by
    // then, and the hook may wait until it has acted on them) and is cut, in
    // the middle of a request when the request is longer. One such cut is
    // armed at a time; arming replaces it and clears clientCut(). With
    // serverLeftOpen only the client's side is closed: the server's stays
    // open and silent, as after a link lost on the way, until the relay ends.
    void cutClientAfter(std::string clientText, uint64_t bytes, std::function<void()> before = {},
                        bool serverLeftOpen = false);
    // Like cutClientAfter, but the link is not cut there: from that point on
    // it forwards nothing in either direction and keeps both sides open, as
    // a link whose peer vanished without a reset (a dropped NAT entry): the
    // client's writes stop once the buffers on the way are full, and no
    // answer comes. clientCut() tells that it has happened, stalledAt() when.
    // With trickle, the relay still takes that many of the client's bytes
    // every few milliseconds and drops them: a link that crawls, on which
    // each write of the client moves a little. With gulp, the relay takes
    // (and drops) that many of the client's bytes once, a quarter of a
    // second after the stall, as a peer's kernel that still had room, and
    // then nothing:
    // lastTakenAt() is when it took the last of them.
    void stallClientAfter(std::string clientText, uint64_t bytes, size_t trickle = 0,
                          size_t gulp = 0);
    std::chrono::steady_clock::time_point stalledAt() const;
    // The last moment the link made progress after a stall without trickle:
    // the relay's kernel still takes the client's bytes into its receive
    // buffer for a while after the relay stops reading, and the client's
    // send time-out counts from there. stalledAt() until then.
    std::chrono::steady_clock::time_point lastTakenAt() const;
    // Whether the armed cut of the client's bytes has happened.
    bool clientCut() const { return m_clientCut; }
    // The client bytes passed on after the text of the armed cut so far (a
    // cut armed further than a request reaches only counts them).
    uint64_t bytesAfterCutText() const { return m_afterCutText; }

    // While armed, every exception the server sends with code `from` reaches
    // the client with code `to` (the same text): a current server's answer
    // played by 18.16. Only the code changes; 0 for `from` disarms.
    void rewriteExceptionCode(int32_t from, int32_t to);
    // Exceptions rewritten so far.
    size_t rewrittenExceptions() const { return m_rewritten; }

    // While not 0, every link passes the client's bytes on at this many a
    // second at most (a slow link; the server's bytes pass as they come).
    // A link accepted meanwhile takes a receive buffer of a tenth of a
    // second's bytes from its first packet on, so that the client's kernel
    // sees what the slow link has taken, as on a real one.
    void throttleClient(size_t bytesPerSecond);

    // While on, every link, open or new, is a silent server: new links are
    // accepted, and nothing is passed on in either direction.
    void setSilent(bool on) { m_silent = on; }

    // While on, new links are accepted and closed at once.
    void setRefuse(bool on) { m_refuse = on; }
    // Closes the listener and every link: connecting is refused.
    void stop();
    // Listens again on the same port.
    void start();

    // A server that restarts: the relay stopped when this is made, listening
    // again on its port after `length` (on a thread of its own), or at once
    // when the scope ends first, so that a failing test never leaves it
    // stopped.
    class Outage {
    public:
        Outage(TcpProxy& relay, std::chrono::milliseconds length);
        ~Outage();
        Outage(const Outage&) = delete;
        Outage& operator=(const Outage&) = delete;
        // When the relay stopped.
        std::chrono::steady_clock::time_point stopped() const { return m_stopped; }

    private:
        std::promise<void> m_now;
        std::chrono::steady_clock::time_point m_stopped;
        std::thread m_restart;
    };

    // Links accepted so far (refused ones included).
    size_t accepted() const { return m_accepted; }
    // Links accepted while refusing.
    size_t refused() const { return m_refusedCount; }
    // Links forwarding now.
    size_t open() const { return m_open; }
    // Server-to-client bytes passed on so far.
    uint64_t serverBytes() const { return m_serverBytes; }

private:
    struct Link;
    enum class Trigger { None, Bytes, Text };

    void acceptLoop(int listenFd);
    int connectUpstream() const;
    bool sendAll(int fd, const char* data, size_t len) const;
    void pump(std::shared_ptr<Link> link);
    // Passes on one chunk of server bytes, firing the trigger where it
    // falls; false when the link is to end.
    bool forwardFromServer(Link& link, const char* data, size_t len);
    // Passes on one chunk of client bytes, noting the request whose answer
    // is to be dropped; false when the link is to end.
    bool forwardFromClient(Link& link, const char* data, size_t len);
    // Closes the listener after its accept thread has ended.
    void stopListening();

    const std::string m_upstreamHost;
    const uint16_t m_upstreamPort;
    // Read by any thread; a start after a stop writes it again (the same port).
    std::atomic<uint16_t> m_port{0};

    // Set by the destructor: every thread ends within a slice.
    std::atomic<bool> m_closing{false};

    // Held by start and stopListening from start to end; the accept thread
    // owns the listening socket and closes it when it ends.
    std::mutex m_listenerMutex;
    std::atomic<bool> m_listening{false};
    int m_listenFd = -1;  // while listening
    std::thread m_acceptThread;

    std::mutex m_mutex;  // guards the links and the pump threads
    std::vector<std::shared_ptr<Link>> m_links;
    std::vector<std::thread> m_pumps;

    std::atomic<int32_t> m_rewriteFrom{0};
    std::atomic<int32_t> m_rewriteTo{0};
    std::atomic<size_t> m_rewritten{0};

    std::atomic<size_t> m_throttle{0};
    std::atomic<bool> m_refuse{false};
    std::atomic<bool> m_silent{false};

    std::mutex m_dropMutex;  // guards the armed drop
    std::string m_dropText;  // empty: none armed
    Reply m_dropPart = Reply::Whole;
    bool m_dropCut = true;
    size_t m_dropSkip = 0;
    bool m_dropFlood = false;
    uint64_t m_dropPass = 0;  // the answer's bytes that pass before the drop
    size_t m_dropTimes = 1;   // the requests still to drop with the text
    std::atomic<bool> m_replyDropped{false};
    std::string m_cutText;  // guarded by m_dropMutex; empty: no client cut armed
    uint64_t m_cutBytes = 0;
    std::function<void()> m_cutHook;
    bool m_cutKeepsServer = false;
    bool m_cutStalls = false;
    size_t m_cutTrickle = 0;
    size_t m_cutGulp = 0;
    std::atomic<int64_t> m_stalledAt{0};
    std::atomic<int64_t> m_lastTakenAt{0};
    std::atomic<bool> m_clientCut{false};
    std::atomic<uint64_t> m_afterCutText{0};
    uint64_t m_cutGeneration = 0;  // guarded by m_dropMutex; counts the armings
    std::atomic<size_t> m_accepted{0};
    std::atomic<size_t> m_refusedCount{0};
    std::atomic<size_t> m_open{0};
    std::atomic<uint64_t> m_serverBytes{0};

    std::mutex m_triggerMutex;  // guards the trigger and the byte total's growth
    Trigger m_trigger = Trigger::None;
    uint64_t m_triggerAt = 0;
    std::string m_triggerText;
    Action m_action;
    std::atomic<bool> m_fired{false};
};

}  // namespace qvx::test
