// IAggVar: the variance of the valid reference values per group.
#include "IAggVar.h"

#include <cmath>

namespace qvx {

// Computes each group's variance in two passes: validMean gives the mean and the count of valid
// values, then a second scan sums the squared distances from that mean. The static variance()
// holds the arithmetic, so IAggStd shares it.
IAggVar::IAggVar() : IndicatorAggImp("AGG_VAR") { setDefaultParams(); }

IAggVar::IAggVar(const Indicator& ref) : IndicatorAggImp("AGG_VAR", ref) { setDefaultParams(); }

IAggVar::~IAggVar() = default;

void IAggVar::setDefaultParams() { setParam<int>("ddof", 1); }

IndicatorImpPtr IAggVar::_clone() { return cloneLeaf<IAggVar>(); }

void IAggVar::sub_checkParam(const std::string& name) const {
    if (name != "ddof") return;
    const int ddof = getParam<int>("ddof");
    QVX_CHECK(ddof == 0 || ddof == 1, "Invalid param ddof: {}!", ddof);
}

bool IAggVar::variance(const double* src, const DateGroup& g, int ddof, double& value) {
    size_t k;
    const double mean = validMean(src, g, k);
    // This also guards the unsigned subtraction below: k = 0 with ddof 1 would wrap around. One
    // value with ddof 0 passes and gives 0.
    if (k == 0 || (ddof == 1 && k == 1)) return false;
    double squares = 0.0;
    for (size_t j = g.first; j <= g.last; ++j) {
        if (std::isnan(src[j])) continue;
        const double d = src[j] - mean;
        squares += d * d;
    }
    // For 2, 4, 6 the squares sum to 8: ddof 1 gives 8 / 2 = 4, ddof 0 gives 8 / 3.
    value = squares / static_cast<double>(k - static_cast<size_t>(ddof));
    return true;
}

void IAggVar::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    const int ddof = getParam<int>("ddof");
    forEachGroup(groups, start, [src, dst, ddof](const DateGroup& g, size_t i) {
        double v;
        if (variance(src, g, ddof, v)) dst[i] = v;
    });
}

}  // namespace qvx
