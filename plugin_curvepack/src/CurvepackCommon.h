// Small helpers shared by the curvepack indicators: the questions every
// reference-holding indicator answers about its reference.
#pragma once

#include "quanvex/indicator/IndicatorImp.h"

#include <string>
#include <vector>

namespace qvx {

// Alike when both are empty or the host finds their implementations alike.
bool referencesAlike(const Indicator& a, const Indicator& b) noexcept;

// Adds every node of the reference (none for an empty one).
void addReferenceNodes(const Indicator& ref, std::vector<IndicatorImpPtr>& nodes);

}  // namespace qvx
