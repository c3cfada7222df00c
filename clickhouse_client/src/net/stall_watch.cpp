#include "net/stall_watch.h"

#include <algorithm>

namespace clickhouse::net {

void StallWatch::Restart(uint64_t acked) {
    note_at_ = kFirstNote;
    probe_at_ = std::chrono::milliseconds(kFirstNote) / 2;
    mark_at_ = Duration::zero();
    mark_ = acked;
    start_ = acked;
    noted_ = false;
}

bool StallWatch::Due(Duration waited, uint64_t acked, uint64_t rule,
                     std::chrono::milliseconds limit) {
    // A note looks at the whole time since the one before, or since the
    // wait began: a peer acknowledges in steps as its receive window opens
    // (on loopback, of up to 64 KiB), and the bytes of a link that keeps
    // the rule move unevenly on a busy machine, so a shorter time can hold
    // less than the rule of a link that keeps it. The second half of the
    // first wait is marked at probe_at_.
    if (waited >= note_at_) {
        auto seconds = [](Duration d) { return std::chrono::duration<double>(d).count(); };
        auto takenSince = [acked](uint64_t mark) {
            return static_cast<double>(acked - std::min(acked, mark));
        };
        const double perSecond = static_cast<double>(rule) / seconds(limit);
        const double sinceMark = perSecond * seconds(waited - mark_at_);
        const bool due = noted_ ? takenSince(mark_) < sinceMark
                                : takenSince(start_) < perSecond * seconds(waited) ||
                                      takenSince(mark_) < sinceMark / 2;
        noted_ = true;
        mark_ = acked;
        mark_at_ = waited;
        note_at_ = waited + kNoteInterval;
        probe_at_ = note_at_;
        return due;
    }
    if (waited >= probe_at_) {
        mark_ = acked;
        mark_at_ = waited;
        probe_at_ = note_at_;
    }
    return false;
}

}  // namespace clickhouse::net
