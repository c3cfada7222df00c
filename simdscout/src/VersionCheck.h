// Version gate of the simdscout module: the project's gate for Python modules
// (quanvex/python/VersionGate.h), under the names simdscout's tests use.
#pragma once

#include "quanvex/python/VersionGate.h"

namespace qvx::simdscout {

using qvx::python::kVersionMismatchFormat;
using qvx::python::versionMatches;

}  // namespace qvx::simdscout
