// IAggMin: the smallest valid reference value per group.
#include "IAggMin.h"

#include <cmath>
#include <limits>

namespace qvx {

IAggMin::IAggMin() : IndicatorAggImp("AGG_MIN") {}

IAggMin::IAggMin(const Indicator& ref) : IndicatorAggImp("AGG_MIN", ref) {}

IAggMin::~IAggMin() = default;

IndicatorImpPtr IAggMin::_clone() { return cloneLeaf<IAggMin>(); }

void IAggMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    // Starting above every number, so a group of +inf values gives +inf.
    forEachGroup(groups, start, [src, dst](const DateGroup& g, size_t i) {
        if (g.count == 0) return;
        double m = std::numeric_limits<double>::infinity();
        bool any = false;
        for (size_t j = g.first; j <= g.last; ++j) {
            if (std::isnan(src[j])) continue;
            any = true;
            if (src[j] < m) m = src[j];
        }
        if (any) dst[i] = m;
    });
}

}  // namespace qvx
