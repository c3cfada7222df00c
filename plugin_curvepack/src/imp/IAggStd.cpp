// IAggStd: the standard deviation of the valid reference values per group.
#include "IAggStd.h"

#include "IAggVar.h"

#include <cmath>

namespace qvx {

// Writes the square root of IAggVar::variance for each group, so NaN skipping and the rule for too
// few values come from there. The "ddof" parameter is checked here and handed on unchanged.
IAggStd::IAggStd() : IndicatorAggImp("AGG_STD") { setDefaultParams(); }

IAggStd::IAggStd(const Indicator& ref) : IndicatorAggImp("AGG_STD", ref) { setDefaultParams(); }

IAggStd::~IAggStd() = default;

void IAggStd::setDefaultParams() { setParam<int>("ddof", 1); }

IndicatorImpPtr IAggStd::_clone() { return cloneLeaf<IAggStd>(); }

void IAggStd::sub_checkParam(const std::string& name) const {
    if (name != "ddof") return;
    const int ddof = getParam<int>("ddof");
    QVX_CHECK(ddof == 0 || ddof == 1, "Invalid param ddof: {}!", ddof);
}

void IAggStd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start, size_t result_index) {
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    const int ddof = getParam<int>("ddof");
    forEachGroup(groups, start, [src, dst, ddof](const DateGroup& g, size_t i) {
        double v;
        // v is uninitialised until variance returns true, so it must not be read otherwise. Values
        // 2, 4, 6 with ddof 1 give variance 4 and write 2.
        if (IAggVar::variance(src, g, ddof, v)) dst[i] = std::sqrt(v);
    });
}

}  // namespace qvx
