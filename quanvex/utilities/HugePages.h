// Huge-page advice for large tables that are filled soon after they are
// taken. The kernel takes the offer where transparent huge pages are enabled
// "always" or on request (madvise): the first touch of a table of hundreds of
// megabytes then costs some hundred page faults instead of some hundred
// thousand, which otherwise take about as long as filling it. Pages past the
// end of what the table fills stay unfaulted, as with ordinary pages, except
// for the rest of the last huge page.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qvx {

// Tables below this size gain nothing from huge pages (2 MB each).
constexpr size_t kHugePageTableBytes = size_t{8} << 20;

// Advises huge pages for the whole 2 MB pages within [data, data + bytes).
inline void adviseHugePages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < kHugePageTableBytes) return;
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    // Only an advice: where the kernel has no huge pages, nothing changes.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace qvx
