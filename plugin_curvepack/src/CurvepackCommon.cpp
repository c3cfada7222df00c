// Helpers shared by the curvepack indicators.
#include "CurvepackCommon.h"

#include <cctype>

namespace qvx {

std::string upperCopy(const std::string& text) {
    std::string out(text);
    // std::toupper takes the byte as an unsigned char value: a plain char
    // above 127 is negative, which it must not be given.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool referencesAlike(const Indicator& a, const Indicator& b) noexcept {
    if (!a.getImp() || !b.getImp()) return !a.getImp() && !b.getImp();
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
