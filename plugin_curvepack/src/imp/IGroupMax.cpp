// IGroupMax: the largest valid reference value so far in each group.
#include "IGroupMax.h"

#include <algorithm>
#include <limits>

namespace qvx {

namespace {

struct State {
    // Below every number, so values of -inf give -inf.
    double m = -std::numeric_limits<double>::infinity();
    void add(double x) { m = std::max(m, x); }
    double value() const { return m; }
};

}  // namespace

IGroupMax::IGroupMax() : IndicatorGroupImp("GROUP_MAX") {}

IGroupMax::IGroupMax(const Indicator& ref) : IndicatorGroupImp("GROUP_MAX", ref) {}

IGroupMax::~IGroupMax() = default;

IndicatorImpPtr IGroupMax::_clone() { return cloneLeaf<IGroupMax>(); }

void IGroupMax::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                              size_t start, size_t result_index) {
    runningValues(ref, groups, start, result_index, From::FirstValue, At::ValidBars, State());
}

}  // namespace qvx
