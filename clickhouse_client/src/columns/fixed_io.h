// Bulk load and save of fixed-width values, shared by the numeric, date and
// null-map columns. The host is little-endian like the wire, so values are
// copied as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "wire/input.h"
#include "wire/output.h"

namespace clickhouse::detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

// Appends `rows` values to `v`. Memory grows in chunks, so that a row count
// without the bytes behind it costs no more than what arrives.
template <typename T>
void LoadFixed(wire::WireInput& in, std::vector<T>& v, size_t rows) {
    constexpr size_t kChunkRows = (size_t{8} << 20) / sizeof(T);
    while (rows > 0) {
        size_t k = std::min(rows, kChunkRows);
        size_t old = v.size();
        v.resize(old + k);
        in.ReadRaw(v.data() + old, k * sizeof(T));
        rows -= k;
    }
}

template <typename T>
void SaveFixed(wire::WireOutput& out, const std::vector<T>& v) {
    out.WriteRaw(v.data(), v.size() * sizeof(T));
}

template <typename T>
std::vector<T> SliceVector(const std::vector<T>& v, size_t begin, size_t len) {
    if (begin >= v.size()) return {};
    len = std::min(len, v.size() - begin);
    return std::vector<T>(v.begin() + begin, v.begin() + begin + len);
}

}  // namespace clickhouse::detail
