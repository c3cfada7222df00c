// Room for the result lists of the K-data readers, taken at once for the rows
// that are known or reported to come.
//
// A list is not offered huge pages. It is filled block by block as the rows
// arrive, and its ordinary pages come from memory just freed here or nearby.
// A huge page needs a whole free 2 MB block, which the kernel zeroes at once
// and which, on a virtual machine that hands freed memory back to its host,
// the host must supply anew. Measured on such a machine, 1,000,000 one-minute
// bars read into pandas (read, Arrow view, to_pandas), least of 15 rounds:
// 0.196-0.202 s with huge pages, 0.131-0.144 s without.
#pragma once

#include <cstddef>
#include <vector>

namespace qvx {

// Reserves room for n records in all.
template <typename Rec>
void reserveResult(std::vector<Rec>& list, size_t n) {
    if (n <= list.capacity()) return;
    list.reserve(n);
}

}  // namespace qvx
