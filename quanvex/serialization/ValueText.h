// The value texts of the indicator archives: how a result value and a double
// parameter are written as text and read back. Every conversion runs in the
// "C" locale whatever the process's global locale is, so an archive written
// under one locale reads back under any other.
#pragma once

#include "quanvex/exception.h"

#include <string>

namespace qvx::serialization {

// A result value: "nan" for NaN of either sign, "+inf", "-inf", otherwise
// printf's "%f" (fixed, six decimals, '.' as the decimal point, a '-' also
// for negative zero).
QVX_API std::string resultValueText(double v);

// Reads a result value text: exactly "+inf", "-inf" or "nan" (a quiet NaN
// with the sign bit clear), anything else as std::stod reads it (leading
// white space skipped, trailing characters ignored, exponents, "inf",
// "infinity" and hexadecimal forms accepted). A text without a number throws
// std::invalid_argument, one beyond the range of a double std::out_of_range.
QVX_API double resultValueFromText(const std::string& text);

// A double parameter as boost's lexical cast to text writes it: printf's
// "%.17g" with a '.' decimal point; "nan", "-nan" (sign bit set), "inf",
// "-inf".
QVX_API std::string paramDoubleText(double v);

// Reads a double parameter as boost's lexical cast from text reads it: an
// optional sign before "nan", "nan(...)", "inf" or "infinity" in any case, or
// the whole text as one number (no white space, no trailing characters, not
// ending in 'e', 'E', '+' or '-'). Anything else throws
// boost::bad_lexical_cast.
QVX_API double paramDoubleFromText(const std::string& text);

}  // namespace qvx::serialization
