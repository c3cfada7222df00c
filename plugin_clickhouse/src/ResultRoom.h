// Room for the result lists of the K-data readers, taken at once for the rows
// that are known or reported to come.
//
// A large list is offered to the kernel as huge pages (madvise; the kernel
// takes the offer where transparent huge pages are enabled "always" or on
// request): the first touch of a list of millions of records then costs some
// hundred page faults instead of some hundred thousand, which otherwise take
// as long as decoding the rows. Pages past the end of what the list fills
// stay unfaulted, as with ordinary pages, except for the rest of the last
// huge page.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvx {

// Lists below this size gain nothing from huge pages (2 MB each).
constexpr size_t kHugeResultBytes = size_t{8} << 20;

inline void adviseHugePages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < kHugeResultBytes) return;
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

// Reserves room for n records in all, advising huge pages for a large list.
template <typename Rec>
void reserveResult(std::vector<Rec>& list, size_t n) {
    if (n <= list.capacity()) return;
    list.reserve(n);
    adviseHugePages(list.data(), list.capacity() * sizeof(Rec));
}

}  // namespace qvx
