// Small helpers shared by the curvepack indicators: upper-casing of K-type
// and market texts, and the questions every reference-holding indicator
// answers about its reference.
#pragma once

#include "quanvex/indicator/IndicatorImp.h"

#include <string>
#include <vector>

namespace qvx {

// A copy with every ASCII letter upper-cased; bytes above 127 stay as they are.
std::string upperCopy(const std::string& text);

// Alike when both are empty or the host finds their implementations alike.
bool referencesAlike(const Indicator& a, const Indicator& b) noexcept;

// Adds every node of the reference (none for an empty one).
void addReferenceNodes(const Indicator& ref, std::vector<IndicatorImpPtr>& nodes);

}  // namespace qvx
