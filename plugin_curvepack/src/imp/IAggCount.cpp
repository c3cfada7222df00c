// IAggCount: the number of valid reference values per group.
#include "IAggCount.h"

#include <cmath>

namespace qvx {

IAggCount::IAggCount() : IndicatorAggImp("AGG_COUNT") {
    // Made this way by cloning and by archive loading: no realignment.
    m_need_align = false;
}

IAggCount::IAggCount(const Indicator& ref) : IndicatorAggImp("AGG_COUNT", ref) {}

IAggCount::~IAggCount() = default;

IndicatorImpPtr IAggCount::_clone() { return cloneLeaf<IAggCount>(); }

void IAggCount::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                              size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [src, dst](const DateGroup& g, size_t i) {
        size_t k = 0;
        if (g.count > 0) {
            for (size_t j = g.first; j <= g.last; ++j) k += !std::isnan(src[j]);
        }
        dst[i] = static_cast<double>(k);
    });
}

}  // namespace qvx
