// Helpers shared by the curvepack indicators.
#include "CurvepackCommon.h"

namespace qvx {

bool referencesAlike(const Indicator& a, const Indicator& b) noexcept {
    if (!a.getImp() || !b.getImp()) return !a.getImp() && !b.getImp();
    // An exception leaving this noexcept function would end the process, so a comparison that
    // throws is caught and counts as not alike.
    try {
        return a.getImp()->alike(*b.getImp());
    } catch (...) {
        return false;
    }
}

void addReferenceNodes(const Indicator& ref, std::vector<IndicatorImpPtr>& nodes) {
    if (ref.getImp()) ref.getImp()->getAllSubNodes(nodes);
}

}  // namespace qvx
