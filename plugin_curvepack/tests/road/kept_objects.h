// What the tests of kept indicators share: a kept object's case (its stock
// and K type, how it is made and how a fresh one is made at a step) and the
// bitwise comparison of a kept object with a fresh one.
#pragma once

#include "curvepack_fixture.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace cp_test {

// One kept object: on which stock and type, how it is made on a context, and
// how a fresh one is made at a step.
struct KeptCase {
    std::string key;
    KQuery::KType ctx;
    size_t stock;
    std::function<Indicator(const KData&)> make;
    std::function<Indicator(const KData&, size_t step)> fresh;
};

// Whether a position that both hold has other bits in now than in before: a
// step changed a value the object held.
inline bool heldValueMoved(const std::vector<double>& before, const std::vector<double>& now) {
    const size_t n = std::min(before.size(), now.size());
    return n && std::memcmp(before.data(), now.data(), n * sizeof(double)) != 0;
}

// The same length, discard, results and values, bit for bit.
inline bool bitwiseEqual(const Indicator& a, const Indicator& b) {
    if (a.size() != b.size() || a.discard() != b.discard() ||
        a.getResultNumber() != b.getResultNumber()) {
        return false;
    }
    for (size_t r = 0; r < a.getResultNumber(); ++r) {
        if (a.size() && std::memcmp(a.data(r), b.data(r), a.size() * sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

inline std::string valuesText(const Indicator& ind) {
    return fmt::format("{}", fmt::join(values(ind), ", "));
}

// Adds a failure naming the case when the kept object is not the fresh one;
// true when it is.
inline bool expectKeptIsFresh(const KeptCase& c, const Indicator& kept, const Indicator& fresh) {
    if (bitwiseEqual(kept, fresh)) return true;
    ADD_FAILURE() << c.key << ": kept [" << valuesText(kept) << "] (discard " << kept.discard()
                  << "), fresh [" << valuesText(fresh) << "] (discard " << fresh.discard() << ")";
    return false;
}

}  // namespace cp_test
