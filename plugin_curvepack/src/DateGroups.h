// Date groups: which bars of a finer series belong to each bar of a coarser
// one, and the frame that runs a kernel over the groups, on the calling
// thread or on the host's pool. The aggregation family groups the finer
// reference bars per context bar; the group family groups the context bars
// per bar of its coarser "ktype".
#pragma once

#include "quanvex/KData.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvx {

// The finer bars of one coarser bar (or of a window of them). A group without
// bars has count 0 and first = last = 0; otherwise the bars first .. last
// (both included) of the finer series are exactly its bars.
struct DateGroup {
    Datetime start;  // first coarse date of the window
    Datetime end;    // last coarse date of the window: the coarse bar's own
    uint64_t count = 0;
    uint64_t first = 0;
    uint64_t last = 0;
};

using DateGroupList = std::vector<DateGroup>;

// The dates of a series without copying them: the stamps of K records or a
// date list.
class DateSpan {
public:
    static DateSpan of(const KData& k);
    static DateSpan of(const DatetimeList& dates);

    size_t size() const { return m_size; }
    const Datetime& operator[](size_t i) const {
        return *reinterpret_cast<const Datetime*>(m_first + i * m_stride);
    }

private:
    DateSpan(const void* first, size_t stride, size_t size)
        : m_first(static_cast<const char*>(first)), m_stride(stride), m_size(size) {}
    const char* m_first;
    size_t m_stride;
    size_t m_size;
};

// One group per coarse date, in the coarse order. A finer bar belongs to the
// coarse bar of the same period of coarseType: for the K-line types
// (DAY .. YEAR, MIN .. HOUR2) both sides are taken to the stamp of the bar of
// coarseType that holds them (quanvex/KLinePeriods.h), so a bar stamped at the
// end of its period (09:35 for MIN5, 15:00) stays in that period and a week
// is one week whatever weekday its bar is stamped on. For any other type a
// finer bar belongs to the first coarse date at or after it (at or after its
// day, when coarseType is a day or longer); bars after the last coarse date
// belong to none. With unit > 1, group i takes the periods of the coarse bars
// i - unit + 1 .. i (from the first coarse bar for the first unit - 1 groups).
// Empty when either side is empty or there are fewer coarse dates than unit.
DateGroupList buildDateGroups(const DateSpan& fine, const DatetimeList& coarse,
                              const KQuery::KType& coarseType, size_t unit = 1);

// Groups from this many on (remaining from the start group) are computed on
// the host's pool; fewer on the calling thread.
constexpr size_t kPooledGroups = 5000;

// Runs kernel(groups[i], i) for every i from start on: in order on the calling
// thread while fewer than kPooledGroups remain, else as tasks over index
// ranges on the host's global pool (global_parallel_for_index_void), which the
// caller helps and waits for; a task's exception reaches the caller. The
// kernel is shared by the tasks, so it must only write what belongs to its own
// group index.
template <typename Kernel>
void forEachGroup(const DateGroupList& groups, size_t start, const Kernel& kernel) {
    const size_t total = groups.size();
    if (start >= total) return;
    const DateGroup* g = groups.data();
    if (total - start < kPooledGroups) {
        for (size_t i = start; i < total; ++i) kernel(g[i], i);
        return;
    }
    global_parallel_for_index_void(start, total, [g, &kernel](size_t i) { kernel(g[i], i); });
}

}  // namespace qvx
