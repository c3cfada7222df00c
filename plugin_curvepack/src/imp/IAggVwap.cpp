// IAggVwap: the volume-weighted average price of the finer bars per group.
#include "IAggVwap.h"

#include <limits>

namespace qvx {

IAggVwap::IAggVwap() : IndicatorAggImp("AGG_VWAP") {}

IAggVwap::IAggVwap(const Indicator& ref) : IndicatorAggImp("AGG_VWAP", ref) {}

IAggVwap::~IAggVwap() = default;

IndicatorImpPtr IAggVwap::_clone() { return cloneLeaf<IAggVwap>(); }

void IAggVwap::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                             size_t start, size_t result_index) {
    // The finer bars themselves, not the reference's values; NaN prices or
    // volumes are not skipped.
    const KData fine = ref.getContext();
    QVX_CHECK(fine.size() >= ref.size(), "{}: the reference has {} bars for {} values!", m_name,
              fine.size(), ref.size());
    const KRecord* bars = fine.data();
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [bars, dst](const DateGroup& g, size_t i) {
        if (g.count == 0) return;
        double amount = 0.0, volume = 0.0;
        for (size_t j = g.first; j <= g.last; ++j) {
            amount += bars[j].closePrice * bars[j].transCount;
            volume += bars[j].transCount;
        }
        dst[i] = volume == 0.0 ? std::numeric_limits<double>::quiet_NaN() : amount / volume;
    });
}

}  // namespace qvx
