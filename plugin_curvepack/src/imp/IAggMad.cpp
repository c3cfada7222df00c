// IAggMad: the mean absolute deviation of the valid reference values
// per group.
#include "IAggMad.h"

#include <cmath>

namespace qvx {

// Goes over each group twice: validMean gives the mean and the count, then the distances from that
// mean are averaged over the same count.
IAggMad::IAggMad() : IndicatorAggImp("AGG_MAD") {}

IAggMad::IAggMad(const Indicator& ref) : IndicatorAggImp("AGG_MAD", ref) {}

IAggMad::~IAggMad() = default;

IndicatorImpPtr IAggMad::_clone() { return cloneLeaf<IAggMad>(); }

void IAggMad::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [src, dst](const DateGroup& g, size_t i) {
        size_t k;
        const double mean = validMean(src, g, k);
        // Without a valid value the slot keeps what it held, and 0/0 is avoided.
        if (k == 0) return;
        double dev = 0.0;
        // For 1, NaN, 4, 7 the mean is 4 and k is 3, so dev is 3 + 0 + 3 and the result 2.
        for (size_t j = g.first; j <= g.last; ++j) {
            if (!std::isnan(src[j])) dev += std::fabs(src[j] - mean);
        }
        dst[i] = dev / static_cast<double>(k);
    });
}

}  // namespace qvx
