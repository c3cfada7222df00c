// When the notes of a wait whose bytes do not move are due: a write waiting
// for room, or a read waiting for the answer while the end of the request
// is still in this machine's send queue. The rule of progress is a number
// of bytes per time-out; a link that keeps it passes every time-out, and is
// never told.
#pragma once

#include <chrono>
#include <cstdint>

namespace clickhouse::net {

class StallWatch {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr std::chrono::seconds kFirstNote{5};
    static constexpr std::chrono::seconds kNoteInterval{10};

    // A wait begins, or its link has made progress: `acked` bytes are taken.
    void Restart(uint64_t acked);

    // Looks at the wait once it has lasted `waited`, its link having taken
    // `acked` bytes by then: true when a note is due. Notes are looked for
    // at kFirstNote and then every kNoteInterval; one is due when the link
    // took less than `rule` bytes per `limit` in the time since the one
    // before, or since the wait began. The first one is also due when the
    // link took less than half of that in the second half of the wait:
    // what the peer's kernel took at a stall itself, early in the wait,
    // does not hide that the link has stopped since.
    bool Due(Duration waited, uint64_t acked, uint64_t rule, std::chrono::milliseconds limit);

private:
    Duration note_at_{kFirstNote};
    Duration probe_at_{std::chrono::milliseconds(kFirstNote) / 2};
    Duration mark_at_{0};  // when the time the next note looks at began
    uint64_t mark_ = 0;    // what the link had taken then
    uint64_t start_ = 0;   // what it had taken when the wait began
    bool noted_ = false;   // the first note is past
};

}  // namespace clickhouse::net
