// IAggMin: the smallest valid reference value per group.
#include "IAggMin.h"

#include <limits>

namespace qvx {

namespace {

// Starts above every number, so a group of +inf values gives +inf.
struct Min {
    double m = std::numeric_limits<double>::infinity();
    void add(double x) {
        if (x < m) m = x;
    }
    double value() const { return m; }
};

}  // namespace

IAggMin::IAggMin() : IndicatorAggImp("AGG_MIN") {}

IAggMin::IAggMin(const Indicator& ref) : IndicatorAggImp("AGG_MIN", ref) {}

IAggMin::~IAggMin() = default;

IndicatorImpPtr IAggMin::_clone() { return cloneLeaf<IAggMin>(); }

void IAggMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    foldValues(ref, groups, start, result_index, Min());
}

}  // namespace qvx
