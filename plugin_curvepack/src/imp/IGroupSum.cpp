// IGroupSum: the sum of the valid reference values so far in each group.
#include "IGroupSum.h"

namespace qvx {

namespace {

struct State {
    double sum = 0.0;
    void add(double x) { sum += x; }
    double value() const { return sum; }
};

}  // namespace

IGroupSum::IGroupSum() : IndicatorGroupImp("GROUP_SUM") {}

IGroupSum::IGroupSum(const Indicator& ref) : IndicatorGroupImp("GROUP_SUM", ref) {}

IGroupSum::~IGroupSum() = default;

IndicatorImpPtr IGroupSum::_clone() { return cloneLeaf<IGroupSum>(); }

void IGroupSum::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                              size_t start, size_t result_index) {
    runningValues(ref, groups, start, result_index, From::FirstValue, At::EveryBar, State());
}

}  // namespace qvx
