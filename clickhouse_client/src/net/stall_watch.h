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
    // The most, as a part of the rule, that a step of the peer's
    // acknowledgements takes (see Due).
    static constexpr uint64_t kStepPartOfRule = 4;
    // The longest that the bytes of such a step take to move.
    static constexpr std::chrono::milliseconds kStepSpan{250};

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
    // A peer acknowledges in steps as its receive window opens (on
    // loopback, about 95 KB at a time, seconds apart on a slow link), and
    // between two steps the link stands still. While it stands still after
    // its last step (the bytes that moved from a look that saw them move,
    // after one that saw none, up to the next look that sees none: at most
    // a kStepPartOfRule-th of the rule, within kStepSpan), and those bytes
    // still pay for the time since at the rule's rate, the second half of
    // the first wait does not count as a stop: a link that keeps the rule
    // in steps is never told. The whole time a note looks at must keep the
    // rule all the same, so a link slower than the rule is told however it
    // moves; and a link that takes nothing at all, or stops after a flow or
    // a gulp larger than a step, is told as before.
    bool Due(Duration waited, uint64_t acked, uint64_t rule, std::chrono::milliseconds limit);

private:
    // Whether the link stands still after a step that still pays for it.
    bool Covered(Duration waited, uint64_t rule, double perSecond) const;

    Duration note_at_{kFirstNote};
    Duration probe_at_{std::chrono::milliseconds(kFirstNote) / 2};
    Duration mark_at_{0};    // when the time the next note looks at began
    uint64_t mark_ = 0;      // what the link had taken then
    uint64_t start_ = 0;     // what it had taken when the wait began
    bool noted_ = false;     // the first note is past
    uint64_t seen_ = 0;      // what it had taken at the last look
    bool moving_ = false;    // the last look saw bytes move
    uint64_t step_ = 0;      // the bytes of the last run of moving looks
    Duration step_from_{0};  // the first look of that run
    Duration step_at_{0};    // the last look of that run
};

}  // namespace clickhouse::net
