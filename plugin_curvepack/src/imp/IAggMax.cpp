// IAggMax: the largest valid reference value per group.
#include "IAggMax.h"

#include <limits>

namespace qvx {

namespace {

// Starts below every number, so a group of -inf values gives -inf.
struct Max {
    double m = -std::numeric_limits<double>::infinity();
    void add(double x) {
        if (x > m) m = x;
    }
    double value() const { return m; }
};

}  // namespace

IAggMax::IAggMax() : IndicatorAggImp("AGG_MAX") {}

IAggMax::IAggMax(const Indicator& ref) : IndicatorAggImp("AGG_MAX", ref) {}

IAggMax::~IAggMax() = default;

IndicatorImpPtr IAggMax::_clone() { return cloneLeaf<IAggMax>(); }

void IAggMax::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    foldValues(ref, groups, start, result_index, Max());
}

}  // namespace qvx
