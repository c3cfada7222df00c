// Null<T>(): the sentinel of a missing value, in place of throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace qvx {

// Converts implicitly to T: the largest value for the specialised integers, NaN for floating
// point, and a value-initialised T() for a type without a specialisation.
template <typename T>
struct Null {
    operator T() const { return T(); }
};

template <>
struct Null<int64_t> {
    operator int64_t() const { return std::numeric_limits<int64_t>::max(); }
};

template <>
struct Null<uint64_t> {
    operator uint64_t() const { return std::numeric_limits<uint64_t>::max(); }
};

template <>
struct Null<int> {
    operator int() const { return std::numeric_limits<int>::max(); }
};

template <>
struct Null<double> {
    // NaN compares unequal to everything, itself included, so test for it with std::isnan, not ==.
    operator double() const { return std::numeric_limits<double>::quiet_NaN(); }
};

template <>
struct Null<float> {
    operator float() const { return std::numeric_limits<float>::quiet_NaN(); }
};

}  // namespace qvx
