// IGroupMin: the smallest valid reference value so far in each group.
#include "IGroupMin.h"

#include <algorithm>
#include <limits>

namespace qvx {

namespace {

struct State {
    // Above every number, so values of +inf give +inf.
    double m = std::numeric_limits<double>::infinity();
    void add(double x) { m = std::min(m, x); }
    double value() const { return m; }
};

}  // namespace

IGroupMin::IGroupMin() : IndicatorGroupImp("GROUP_MIN") {}

IGroupMin::IGroupMin(const Indicator& ref) : IndicatorGroupImp("GROUP_MIN", ref) {}

IGroupMin::~IGroupMin() = default;

IndicatorImpPtr IGroupMin::_clone() { return cloneLeaf<IGroupMin>(); }

void IGroupMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                              size_t start, size_t result_index) {
    runningValues(ref, groups, start, result_index, From::FirstValue, At::ValidBars, State());
}

}  // namespace qvx
