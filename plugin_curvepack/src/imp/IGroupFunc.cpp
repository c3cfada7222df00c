// IGroupFunc: what the caller's group function writes into each group.
#include "IGroupFunc.h"

namespace qvx {

IGroupFunc::IGroupFunc() : IndicatorGroupImp("GROUP_FUNC") {}

IGroupFunc::IGroupFunc(const Indicator& ref) : IndicatorGroupImp("GROUP_FUNC", ref) {}

IGroupFunc::~IGroupFunc() = default;

void IGroupFunc::setGroupFunc(GroupFunc func) {
    QVX_ASSERT(func);
    m_group_func = std::move(func);
}

IndicatorImpPtr IGroupFunc::_clone() {
    auto p = cloneLeaf<IGroupFunc>();
    p->m_group_func = m_group_func;
    return p;
}

void IGroupFunc::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index) {
    // Always on this thread, one group after another: the caller's function
    // need not be safe to call from several threads.
    const DatetimeList dates = ref.getDatetimeList();
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    for (size_t i = start; i < groups.size(); ++i) {
        const DateGroup& g = groups[i];
        if (g.count == 0) continue;
        m_group_func(dst, dates, src, firstValue(src, g), g.last);
    }
}

}  // namespace qvx
