// IAggMean: the mean of the valid reference values per group.
#include "IAggMean.h"

#include <cmath>

namespace qvx {

IAggMean::IAggMean() : IndicatorAggImp("AGG_MEAN") {}

IAggMean::IAggMean(const Indicator& ref) : IndicatorAggImp("AGG_MEAN", ref) {}

IAggMean::~IAggMean() = default;

IndicatorImpPtr IAggMean::_clone() { return cloneLeaf<IAggMean>(); }

void IAggMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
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
        if (k > 0) dst[i] = sum / static_cast<double>(k);
    });
}

}  // namespace qvx
