// IAggQuantile: a quantile of the valid reference values per group.
#include "IAggQuantile.h"

#include "IAggMedian.h"

#include "quanvex/indicator/IndicatorFunctions.h"

namespace qvx {

// Takes each group's sorted non-NaN values from IAggMedian::sortedValues and passes them with the
// "quantile" parameter to get_quantile. Both constructors set the default, and sub_checkParam
// holds the parameter to its range.
IAggQuantile::IAggQuantile() : IndicatorAggImp("AGG_QUANTILE") { setDefaultParams(); }

IAggQuantile::IAggQuantile(const Indicator& ref) : IndicatorAggImp("AGG_QUANTILE", ref) {
    setDefaultParams();
}

IAggQuantile::~IAggQuantile() = default;

void IAggQuantile::setDefaultParams() { setParam<double>("quantile", 0.25); }

IndicatorImpPtr IAggQuantile::_clone() { return cloneLeaf<IAggQuantile>(); }

void IAggQuantile::sub_checkParam(const std::string& name) const {
    if (name != "quantile") return;
    const double quantile = getParam<double>("quantile");
    // Both ends are excluded, so 0.0 and 1.0 fail; NaN fails too, since its comparisons are false.
    QVX_CHECK(quantile > 0.0 && quantile < 1.0, "The quantile must be (0, 1)!");
}

void IAggQuantile::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                                 size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    // Read once, then captured by value for all groups.
    const double quantile = getParam<double>("quantile");
    forEachGroup(groups, start, [src, dst, quantile](const DateGroup& g, size_t i) {
        if (g.count == 0) return;
        const std::vector<double> s = IAggMedian::sortedValues(src, g);
        // A group of only NaN values leaves dst[i] as it was.
        if (!s.empty()) dst[i] = get_quantile(s, quantile);
    });
}

}  // namespace qvx
