// IAggFunc: the value of each group given by the caller's function.
#include "IAggFunc.h"

namespace qvx {

IAggFunc::IAggFunc() : IndicatorAggImp("AGG_FUNC") {}

IAggFunc::IAggFunc(const Indicator& ref) : IndicatorAggImp("AGG_FUNC", ref) {}

IAggFunc::~IAggFunc() = default;

void IAggFunc::setAggFunc(AggFunc func) {
    QVX_ASSERT(func);
    m_agg_func = std::move(func);
}

IndicatorImpPtr IAggFunc::_clone() {
    auto p = cloneLeaf<IAggFunc>();
    p->m_agg_func = m_agg_func;
    return p;
}

void IAggFunc::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                             size_t start, size_t result_index) {
    // Always on this thread, one group after another: the caller's function
    // need not be safe to call from several threads.
    const DatetimeList dates = ref.getDatetimeList();
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    for (size_t i = start; i < groups.size(); ++i) {
        const DateGroup& g = groups[i];
        if (g.count == 0) continue;
        dst[i] = m_agg_func(dates, src, g.first, g.last);
    }
}

}  // namespace qvx
