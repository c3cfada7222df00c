// simdscout: answers whether the processor and the operating system support
// the AVX instructions, which the Arrow-based modules need.
//
// The module is imported as simdscout<suffix> (simdscout311 under Python
// 3.11); the name and the version it accepts come from the build interpreter
// through QVX_PY_MODULE_NAME and QVX_PY_VERSION_TEXT. It starts as the
// project's other modules do (quanvex/python/ModuleStart.h, header-only):
// PyInit_ checks the interpreter version, makes sure pybind11's shared
// internals exist and hands back the module definition for multi-phase
// initialisation; the exec step runs the body below once per interpreter.
// pybind11's own PYBIND11_MODULE would give this module the same gate, message
// and start; it is not used here so that all three modules keep one start,
// with one gate and one message, in one place.
#include "quanvex/python/ModuleStart.h"

#include <cpu_features/cpuinfo_x86.h>

namespace py = pybind11;

namespace {

bool supportArrow() {
    // Read anew on every call: CPUID and XGETBV, no caching.
    return cpu_features::GetX86Info().features.avx != 0;
}

}  // namespace

QVX_PYTHON_MODULE(m) { m.def("support_arrow", &supportArrow, "check support arrow"); }
