// simdscout: answers whether the processor and the operating system support
// the AVX instructions, which the Arrow-based modules need.
//
// The module is imported as simdscout<suffix> (simdscout311 under Python
// 3.11); the name comes from the build interpreter through QVX_PY_MODULE_NAME.
// pybind11's module macro writes the entry point for multi-phase
// initialisation: PyInit_ refuses an interpreter of another Python version
// with the ImportError "Python version mismatch: ..." (the rule and the text
// of VersionCheck.h), makes sure pybind11's shared internals exist and hands
// back the module definition; pybind11's create step makes the module object
// and its exec step runs the body below once.

#include <pybind11/pybind11.h>

#include <cpu_features/cpuinfo_x86.h>

#include "VersionCheck.h"

#ifndef QVX_PY_MODULE_NAME
#error "QVX_PY_MODULE_NAME must name the module (set by qvx_add_python_module)"
#endif
#ifndef QVX_PY_VERSION_TEXT
#error "QVX_PY_VERSION_TEXT must hold the build interpreter's version (set by qvx_add_python_module)"
#endif

#define QVX_STR_(x) #x
#define QVX_STR(x) QVX_STR_(x)

// The macro's gate compares the interpreter with the headers' version; those
// must be the headers of the interpreter the module is built and named for.
static_assert(qvx::simdscout::versionMatches(
                  QVX_STR(PY_MAJOR_VERSION) "." QVX_STR(PY_MINOR_VERSION), QVX_PY_VERSION_TEXT),
              "Python headers differ from the build interpreter's version");

namespace {

bool supportArrow() {
    // Read anew on every call: CPUID and XGETBV, no caching.
    return cpu_features::GetX86Info().features.avx != 0;
}

}  // namespace

PYBIND11_MODULE(QVX_PY_MODULE_NAME, m) {
    m.def("support_arrow", &supportArrow, "check support arrow");
}
