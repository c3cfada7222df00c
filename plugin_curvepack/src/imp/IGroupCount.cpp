// IGroupCount: the number of valid reference values so far in each group.
#include "IGroupCount.h"

namespace qvx {

namespace {

struct State {
    double n = 0.0;
    void add(double) { n += 1.0; }
    double value() const { return n; }
};

}  // namespace

IGroupCount::IGroupCount() : IndicatorGroupImp("GROUP_COUNT") {}

IGroupCount::IGroupCount(const Indicator& ref) : IndicatorGroupImp("GROUP_COUNT", ref) {}

IGroupCount::~IGroupCount() = default;

IndicatorImpPtr IGroupCount::_clone() { return cloneLeaf<IGroupCount>(); }

void IGroupCount::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                                size_t start, size_t result_index) {
    runningValues(ref, groups, start, result_index, From::FirstBar, At::EveryBar, State());
}

}  // namespace qvx
