// IGroupProd: the product of the valid reference values so far in each group.
#include "IGroupProd.h"

namespace qvx {

namespace {

struct State {
    double product = 1.0;
    void add(double x) { product *= x; }
    double value() const { return product; }
};

}  // namespace

IGroupProd::IGroupProd() : IndicatorGroupImp("GROUP_PROD") {}

IGroupProd::IGroupProd(const Indicator& ref) : IndicatorGroupImp("GROUP_PROD", ref) {}

IGroupProd::~IGroupProd() = default;

IndicatorImpPtr IGroupProd::_clone() { return cloneLeaf<IGroupProd>(); }

void IGroupProd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index) {
    runningValues(ref, groups, start, result_index, From::FirstValue, At::EveryBar, State());
}

}  // namespace qvx
