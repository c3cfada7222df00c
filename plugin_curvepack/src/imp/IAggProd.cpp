// IAggProd: the product of the valid reference values per group.
#include "IAggProd.h"

#include <cmath>

namespace qvx {

IAggProd::IAggProd() : IndicatorAggImp("AGG_PROD") {}

IAggProd::IAggProd(const Indicator& ref) : IndicatorAggImp("AGG_PROD", ref) {}

IAggProd::~IAggProd() = default;

IndicatorImpPtr IAggProd::_clone() { return cloneLeaf<IAggProd>(); }

void IAggProd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                             size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [src, dst](const DateGroup& g, size_t i) {
        if (g.count == 0) return;
        double prod = 1.0;
        size_t k = 0;
        for (size_t j = g.first; j <= g.last; ++j) {
            if (std::isnan(src[j])) continue;
            prod *= src[j];
            ++k;
        }
        if (k > 0) dst[i] = prod;
    });
}

}  // namespace qvx
