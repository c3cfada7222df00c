// IAggSum: the sum of the valid reference values per group.
#include "IAggSum.h"

namespace qvx {

namespace {

struct Sum {
    double sum = 0.0;
    void add(double x) { sum += x; }
    double value() const { return sum; }
};

}  // namespace

IAggSum::IAggSum() : IndicatorAggImp("AGG_SUM") {}

IAggSum::IAggSum(const Indicator& ref) : IndicatorAggImp("AGG_SUM", ref) {}

IAggSum::~IAggSum() = default;

IndicatorImpPtr IAggSum::_clone() { return cloneLeaf<IAggSum>(); }

void IAggSum::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    foldValues(ref, groups, start, result_index, Sum());
}

}  // namespace qvx
