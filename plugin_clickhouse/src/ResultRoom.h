// Room for the result lists of the K-data readers, taken at once for the rows
// that are known or reported to come. A large list is offered to the kernel
// as huge pages (quanvex/utilities/HugePages.h).
#pragma once

#include "quanvex/utilities/HugePages.h"

#include <cstddef>
#include <vector>

namespace qvx {

// Reserves room for n records in all, advising huge pages for a large list.
template <typename Rec>
void reserveResult(std::vector<Rec>& list, size_t n) {
    if (n <= list.capacity()) return;
    list.reserve(n);
    adviseHugePages(list.data(), list.capacity() * sizeof(Rec));
}

}  // namespace qvx
