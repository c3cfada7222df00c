// IAggProd: the product of the valid reference values per group.
#include "IAggProd.h"

namespace qvx {

namespace {

struct Product {
    double prod = 1.0;
    void add(double x) { prod *= x; }
    double value() const { return prod; }
};

}  // namespace

IAggProd::IAggProd() : IndicatorAggImp("AGG_PROD") {}

IAggProd::IAggProd(const Indicator& ref) : IndicatorAggImp("AGG_PROD", ref) {}

IAggProd::~IAggProd() = default;

IndicatorImpPtr IAggProd::_clone() { return cloneLeaf<IAggProd>(); }

void IAggProd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                             size_t start, size_t result_index) {
    foldValues(ref, groups, start, result_index, Product());
}

}  // namespace qvx
