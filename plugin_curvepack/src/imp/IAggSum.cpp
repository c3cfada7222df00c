// IAggSum: the sum of the valid reference values per group.
#include "IAggSum.h"

#include <cmath>

namespace qvx {

IAggSum::IAggSum() : IndicatorAggImp("AGG_SUM") {}

IAggSum::IAggSum(const Indicator& ref) : IndicatorAggImp("AGG_SUM", ref) {}

IAggSum::~IAggSum() = default;

IndicatorImpPtr IAggSum::_clone() { return cloneLeaf<IAggSum>(); }

void IAggSum::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [src, dst](const DateGroup& g, size_t i) {
        if (g.count == 0) return;
        double sum = 0.0;
        size_t k = 0;
        for (size_t j = g.first; j <= g.last; ++j) {
            if (std::isnan(src[j])) continue;
            sum += src[j];
            ++k;
        }
        if (k > 0) dst[i] = sum;
    });
}

}  // namespace qvx
