// IGroupMean: the mean of the valid reference values so far in each group.
#include "IGroupMean.h"

namespace qvx {

namespace {

struct State {
    double sum = 0.0;
    double n = 0.0;
    void add(double x) {
        sum += x;
        n += 1.0;
    }
    // NaN (0 / 0) while there is no valid value.
    double value() const { return sum / n; }
};

}  // namespace

IGroupMean::IGroupMean() : IndicatorGroupImp("GROUP_MEAN") {}

IGroupMean::IGroupMean(const Indicator& ref) : IndicatorGroupImp("GROUP_MEAN", ref) {}

IGroupMean::~IGroupMean() = default;

IndicatorImpPtr IGroupMean::_clone() { return cloneLeaf<IGroupMean>(); }

void IGroupMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index) {
    runningValues(ref, groups, start, result_index, From::FirstValue, At::EveryBar, State());
}

}  // namespace qvx
