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
    seen_ = acked;
    moving_ = false;
    step_ = 0;
    step_at_ = Duration::zero();
    step_from_ = Duration::zero();
}

bool StallWatch::Covered(Duration waited, uint64_t rule, double perSecond) const {
    if (moving_ || step_ == 0 || step_ > rule / kStepPartOfRule) return false;
    if (step_at_ - step_from_ >= kStepSpan) return false;  // a flow
    const double since = std::chrono::duration<double>(waited - step_at_).count();
    return static_cast<double>(step_) > perSecond * since;
}

bool StallWatch::Due(Duration waited, uint64_t acked, uint64_t rule,
                     std::chrono::milliseconds limit) {
    auto seconds = [](Duration d) { return std::chrono::duration<double>(d).count(); };
    const double perSecond = static_cast<double>(rule) / seconds(limit);
    // The run of looks that see bytes move: a step of the peer's, or a flow.
    if (acked > seen_) {
        if (!moving_) {
            step_ = 0;
            step_from_ = waited;
        }
        step_ += acked - seen_;
        step_at_ = waited;
        moving_ = true;
    } else {
        moving_ = false;
    }
    seen_ = std::max(seen_, acked);
    // A note looks at the whole time since the one before, or since the
    // wait began: the bytes of a link that keeps the rule move unevenly on
    // a busy machine, so a shorter time can hold less than the rule of a
    // link that keeps it. The second half of the first wait is marked at
    // probe_at_.
    if (waited >= note_at_) {
        auto takenSince = [acked](uint64_t mark) {
            return static_cast<double>(acked - std::min(acked, mark));
        };
        const double sinceMark = perSecond * seconds(waited - mark_at_);
        // A step that pays for the stillness after it answers only for the
        // second half: over the whole time looked at, the link must keep
        // the rule, however it moves.
        const bool due =
            noted_ ? takenSince(mark_) < sinceMark
                   : takenSince(start_) < perSecond * seconds(waited) ||
                         (takenSince(mark_) < sinceMark / 2 && !Covered(waited, rule, perSecond));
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
