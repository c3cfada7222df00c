// Version gate of the simdscout module: the interpreter that imports the module
// must be of the Python version the module was built for.
#pragma once

#include <cstddef>

namespace qvx::simdscout {

/// Message of the ImportError raised on a version mismatch; pybind11's module
/// macro raises this text, by this rule. The first %s is the version the module
/// was built for ("3.11"), the second the full version text of the running
/// interpreter.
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

}  // namespace qvx::simdscout
