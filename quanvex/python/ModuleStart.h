// The start of the project's pybind11 modules (the host's own module,
// gridlens and simdscout): the interpreter-version gate and the multi-phase
// start. Header-only: a module that includes it links nothing more.
//
//   QVX_PYTHON_MODULE(m) { ...body filling m... }
//
// defines PyInit_<QVX_PY_MODULE_NAME>, which refuses an interpreter of another
// Python version than the build's with an ImportError beginning "Python
// version mismatch", makes sure pybind11's shared internals exist (joining
// the registry of a module loaded before, or creating it), and returns the
// module definition for multi-phase initialisation. The slots are pybind11's:
// its create step (which gives back the module already made in this
// interpreter) and the exec step below, plus the multiple-interpreters slot
// only where the Python headers know it (3.12 and later). The exec step runs
// the body once per interpreter; a Python error in the body becomes an
// ImportError "initialization failed" with that error as its cause, a C++
// exception an ImportError with its text, and the module is then not
// recorded, so a later import runs the body again.
//
// QVX_PY_MODULE_NAME, QVX_PY_MODULE_NAME_TEXT and QVX_PY_VERSION_TEXT come
// from qvx_add_python_module.
#pragma once

#include "quanvex/python/VersionGate.h"

#include <pybind11/pybind11.h>

#include <exception>

#ifndef QVX_PY_MODULE_NAME
#error "QVX_PY_MODULE_NAME must name the module (set by qvx_add_python_module)"
#endif
#ifndef QVX_PY_VERSION_TEXT
#error \
    "QVX_PY_VERSION_TEXT must hold the build interpreter's version (set by qvx_add_python_module)"
#endif

#define QVX_PY_STR_(x) #x
#define QVX_PY_STR(x) QVX_PY_STR_(x)
#define QVX_PY_CAT_(a, b) a##b
#define QVX_PY_CAT(a, b) QVX_PY_CAT_(a, b)

namespace qvx::python {

// The headers must be those of the interpreter whose version is accepted.
static_assert(versionMatches(QVX_PY_STR(PY_MAJOR_VERSION) "." QVX_PY_STR(PY_MINOR_VERSION),
                             QVX_PY_VERSION_TEXT),
              "Python headers differ from the build interpreter's version");

// The exec step: runs body once per interpreter.
inline int execModule(PyObject* pm, void (*body)(pybind11::module_&)) {
    namespace py = pybind11;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            body(m);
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

// The entry point's work: the version gate, the shared internals and the
// definition (filled on the first call, under the one-time initialisation of
// the statics of the caller).
inline PyObject* startModule(PyModuleDef& def) {
    namespace py = pybind11;
    const char* runtime = Py_GetVersion();
    if (!versionMatches(runtime, QVX_PY_VERSION_TEXT)) {
        PyErr_Format(PyExc_ImportError, kVersionMismatchFormat, QVX_PY_VERSION_TEXT, runtime);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        return PyModuleDef_Init(&def);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}

}  // namespace qvx::python

#define QVX_PYTHON_MODULE(variable)                                                  \
    static void qvx_module_body(pybind11::module_&);                                 \
    static int qvx_module_exec(PyObject* pm) {                                       \
        return ::qvx::python::execModule(pm, &qvx_module_body);                      \
    }                                                                                \
    extern "C" PYBIND11_EXPORT PyObject* QVX_PY_CAT(PyInit_, QVX_PY_MODULE_NAME)() { \
        static pybind11::detail::slots_array slots =                                 \
            pybind11::detail::init_slots(&qvx_module_exec);                          \
        static PyModuleDef def{/* m_base */ PyModuleDef_HEAD_INIT,                   \
                               /* m_name */ QVX_PY_MODULE_NAME_TEXT,                 \
                               /* m_doc */ nullptr,                                  \
                               /* m_size */ 0,                                       \
                               /* m_methods */ nullptr,                              \
                               /* m_slots */ slots.data(),                           \
                               /* m_traverse */ nullptr,                             \
                               /* m_clear */ nullptr,                                \
                               /* m_free */ nullptr};                                \
        return ::qvx::python::startModule(def);                                      \
    }                                                                                \
    static void qvx_module_body(pybind11::module_& variable)
