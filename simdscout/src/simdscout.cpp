// simdscout: answers whether the processor and the operating system support
// the AVX instructions, which the Arrow-based modules need.
//
// The module is imported as simdscout<suffix> (simdscout311 under Python
// 3.11); the name and the version it accepts come from the build interpreter
// through QVX_PY_MODULE_NAME and QVX_PY_VERSION_TEXT. It uses multi-phase
// initialisation: PyInit_ checks the interpreter version, makes sure pybind11's
// shared internals exist and hands back the module definition; pybind11's
// create step makes the module object and the exec step below fills it.

#include <pybind11/pybind11.h>

#include <cpu_features/cpuinfo_x86.h>

#include <exception>

#include "VersionCheck.h"

#ifndef QVX_PY_MODULE_NAME
#error "QVX_PY_MODULE_NAME must name the module (set by qvx_add_python_module)"
#endif
#ifndef QVX_PY_VERSION_TEXT
#error "QVX_PY_VERSION_TEXT must hold the build interpreter's version (set by qvx_add_python_module)"
#endif

#define QVX_STR_(x) #x
#define QVX_STR(x) QVX_STR_(x)
#define QVX_CAT_(a, b) a##b
#define QVX_CAT(a, b) QVX_CAT_(a, b)

namespace py = pybind11;

// The headers must be those of the interpreter whose version the module accepts.
static_assert(qvx::simdscout::versionMatches(
                  QVX_STR(PY_MAJOR_VERSION) "." QVX_STR(PY_MINOR_VERSION), QVX_PY_VERSION_TEXT),
              "Python headers differ from the build interpreter's version");

namespace {

bool supportArrow() {
    // Read anew on every call: CPUID and XGETBV, no caching.
    return cpu_features::GetX86Info().features.avx != 0;
}

void defineModule(py::module_& m) {
    m.def("support_arrow", &supportArrow, "check support arrow");
}

int execModule(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            defineModule(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* QVX_CAT(PyInit_, QVX_PY_MODULE_NAME)() {
    const char* runtime = Py_GetVersion();
    if (!qvx::simdscout::versionMatches(runtime, QVX_PY_VERSION_TEXT)) {
        PyErr_Format(PyExc_ImportError, qvx::simdscout::kVersionMismatchFormat,
                     QVX_PY_VERSION_TEXT, runtime);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        // Create step (pybind11's cached_create_module) and the exec step above.
        static py::detail::slots_array slots = py::detail::init_slots(&execModule);
        static PyModuleDef def{
            /* m_base */ PyModuleDef_HEAD_INIT,
            /* m_name */ QVX_STR(QVX_PY_MODULE_NAME),
            /* m_doc */ nullptr,
            /* m_size */ 0,
            /* m_methods */ nullptr,
            /* m_slots */ slots.data(),
            /* m_traverse */ nullptr,
            /* m_clear */ nullptr,
            /* m_free */ nullptr};
        return PyModuleDef_Init(&def);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}
