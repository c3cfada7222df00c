// IAggMedian: the median of the valid reference values per group.
#include "IAggMedian.h"

#include <algorithm>
#include <cmath>

namespace qvx {

// Sorts a copy of each group's non-NaN values and writes the middle one, or the average of the
// middle two, at the group's index.
IAggMedian::IAggMedian() : IndicatorAggImp("AGG_MEDIAN") {}

IAggMedian::IAggMedian(const Indicator& ref) : IndicatorAggImp("AGG_MEDIAN", ref) {}

IAggMedian::~IAggMedian() = default;

IndicatorImpPtr IAggMedian::_clone() { return cloneLeaf<IAggMedian>(); }

std::vector<double> IAggMedian::sortedValues(const double* src, const DateGroup& g) {
    std::vector<double> s;
    s.reserve(g.count);
    for (size_t j = g.first; j <= g.last; ++j) {
        // NaN has to go before the sort, as it breaks the ordering std::sort relies on.
        if (!std::isnan(src[j])) s.push_back(src[j]);
    }
    std::sort(s.begin(), s.end());
    return s;
}

void IAggMedian::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [src, dst](const DateGroup& g, size_t i) {
        // The scan in sortedValues includes g.last, so an empty group must leave here.
        if (g.count == 0) return;
        const std::vector<double> s = sortedValues(src, g);
        const size_t k = s.size();
        if (k == 0) return;
        // Values 1, 2, 4, 10 give (s[1] + s[2]) * 0.5 = 3.
        dst[i] = k % 2 ? s[(k - 1) / 2] : (s[k / 2 - 1] + s[k / 2]) * 0.5;
    });
}

}  // namespace qvx
