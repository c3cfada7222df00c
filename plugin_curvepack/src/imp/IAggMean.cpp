// IAggMean: the mean of the valid reference values per group.
#include "IAggMean.h"

namespace qvx {

namespace {

// Accumulator that foldValues works with for the group mean: add() gathers a sum and a count, and
// value() divides them.
struct Mean {
    double sum = 0.0;
    double n = 0.0;
    void add(double x) {
        sum += x;
        n += 1.0;
    }
    // Without a prior add() this is 0.0 / 0.0, which gives NaN in floating point.
    double value() const { return sum / n; }
};

}  // namespace

IAggMean::IAggMean() : IndicatorAggImp("AGG_MEAN") {}

IAggMean::IAggMean(const Indicator& ref) : IndicatorAggImp("AGG_MEAN", ref) {}

IAggMean::~IAggMean() = default;

IndicatorImpPtr IAggMean::_clone() { return cloneLeaf<IAggMean>(); }

void IAggMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                             size_t start, size_t result_index) {
    foldValues(ref, groups, start, result_index, Mean());
}

}  // namespace qvx
