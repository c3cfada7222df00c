// IFixedStartIndex: the input recomputed from a fixed K-line position.
#include "IFixedStartIndex.h"

#include "FixedStart.h"

#include <algorithm>

namespace qvx {

IFixedStartIndex::IFixedStartIndex() : IndicatorImp("FIXED_START_INDEX", 1) {
    setParam<int64_t>("index", 0);
}

IFixedStartIndex::~IFixedStartIndex() = default;

IndicatorImpPtr IFixedStartIndex::_clone() { return std::make_shared<IFixedStartIndex>(); }

void IFixedStartIndex::_calculate(const Indicator& ind) {
    calculateFixedStart(*this, ind, [this](const KData& k, const Indicator& in) {
        const int64_t index = getParam<int64_t>("index");
        const int64_t s = static_cast<int64_t>(k.startPos());
        // A negative index counts back from the context's first bar.
        const int64_t start = index >= 0 ? std::min(s, index) : std::max<int64_t>(s + index, 0);
        const int64_t end = static_cast<int64_t>(k.lastPos()) + 1;
        const KQuery q(start, end, k.getQuery().kType(), k.getQuery().recoverType(), KQuery::INDEX);
        return in(k.getStock().getKData(q));
    });
}

}  // namespace qvx
