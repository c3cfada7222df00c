// IFixedStartDate: the input recomputed from a fixed date.
#include "IFixedStartDate.h"

#include "FixedStart.h"

namespace qvx {

// Hands calculateFixedStart a callback that builds a longer date query on the same stock and
// evaluates the input over it.
IFixedStartDate::IFixedStartDate() : IndicatorImp("FIXED_START_DATE", 1) {
    setParam<Datetime>("start_date", Datetime::min());
}

IFixedStartDate::~IFixedStartDate() = default;

IndicatorImpPtr IFixedStartDate::_clone() { return std::make_shared<IFixedStartDate>(); }

void IFixedStartDate::_checkParam(const std::string& name) const {
    if (name != "start_date") return;
    QVX_ASSERT(getParam<Datetime>("start_date") != Null<Datetime>());
}

void IFixedStartDate::_calculate(const Indicator& ind) {
    calculateFixedStart(*this, ind, [this](const KData& k, const Indicator& in) {
        const Datetime start_date = getParam<Datetime>("start_date");
        const Datetime first = k.front().datetime;
        // The earlier of the two dates wins, so a start_date after the first bar never shortens
        // the range.
        const Datetime start = first >= start_date ? start_date : first;
        const KQuery::KType& ktype = k.getQuery().kType();
        // One bar length past the last bar's time, so an exclusive end still takes that bar in.
        const Datetime end = k.back().datetime + Seconds(KQuery::getKTypeInSeconds(ktype));
        const KQuery q = KQueryByDate(start, end, ktype, k.getQuery().recoverType());
        // The new context goes on a clone, leaving the caller's input on its own.
        Indicator x = in.clone();
        x.setContext(k.getStock().getKData(q));
        return x;
    });
}

}  // namespace qvx
