// The interpreter-version gate of the project's Python modules: a module
// refuses to be imported by another Python version than the one it was built
// for. Plain C++, so that it is tested without an interpreter.
#pragma once

#include <cstddef>

namespace qvx::python {

/// Message of the ImportError raised on a version mismatch; the first %s is the
/// version the module was built for ("3.11"), the second the full version text
/// of the running interpreter.
inline constexpr const char* kVersionMismatchFormat =
    "Python version mismatch: module was compiled for Python %s, but the "
    "interpreter version is incompatible: %s.";

/// True when `runtime` (a Py_GetVersion() text such as "3.11.7 (main, ...)")
/// begins with `compiled` ("3.11") and the character after it is not a decimal
/// digit, so every 3.11.x passes while 3.110 or 3.1 do not.
constexpr bool versionMatches(const char* runtime, const char* compiled) noexcept {
    std::size_t i = 0;
    for (; compiled[i] != '\0'; ++i) {
        if (runtime[i] != compiled[i]) {
            return false;  // also stops at the end of a shorter runtime text
        }
    }
    return !(runtime[i] >= '0' && runtime[i] <= '9');
}

}  // namespace qvx::python
