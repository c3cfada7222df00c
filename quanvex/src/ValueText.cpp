// Locale-free value texts of the indicator archives.
#include "quanvex/serialization/ValueText.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <locale.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>

namespace qvx::serialization {

namespace {

// A double in fixed notation can take 309 digits before the point.
constexpr size_t kTextRoom = 400;

locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

std::string toChars(double v, std::chars_format fmt, int precision) {
    char buf[kTextRoom];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v, fmt, precision);
    return std::string(buf, res.ptr);
}

[[noreturn]] void badParamDouble() {
    throw boost::bad_lexical_cast(typeid(std::string), typeid(double));
}

// The infinities and NaNs that boost's lexical cast accepts: a sign, then
// "nan" (optionally followed by a parenthesised tail), "inf" or "infinity",
// letters in any case, and nothing after them.
bool parseInfNan(const char* b, const char* e, double& out) {
    if (b == e) return false;
    const bool minus = *b == '-';
    if (minus || *b == '+') ++b;
    const ptrdiff_t n = e - b;
    if (n < 3) return false;
    double v;
    if (strncasecmp(b, "nan", 3) == 0) {
        b += 3;
        if (b != e && (e - b < 2 || *b != '(' || e[-1] != ')')) return false;
        v = std::numeric_limits<double>::quiet_NaN();
    } else if ((n == 3 && strncasecmp(b, "inf", 3) == 0) ||
               (n == 8 && strncasecmp(b, "infinity", 8) == 0)) {
        v = std::numeric_limits<double>::infinity();
    } else {
        return false;
    }
    out = minus ? -v : v;
    return true;
}

}  // namespace

std::string resultValueText(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    return toChars(v, std::chars_format::fixed, 6);
}

double resultValueFromText(const std::string& text) {
    if (text == "+inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    const char* s = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double v = strtod_l(s, &end, cLocale());
    const bool range = errno == ERANGE;
    errno = saved;
    // A damaged archive may hold any text here: quote its start only.
    const std::string quoted = "result value text \"" + text.substr(0, 32) + "\"";
    if (end == s) throw std::invalid_argument(quoted + " is not a number");
    if (range) throw std::out_of_range(quoted + " is out of range");
    return v;
}

std::string paramDoubleText(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return toChars(v, std::chars_format::general, std::numeric_limits<double>::max_digits10);
}

double paramDoubleFromText(const std::string& text) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b == e) badParamDouble();
    double v = 0;
    if (parseInfNan(b, e, v)) return v;
    // What boost's cast does, over a stream in the classic locale rather than
    // the global one.
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    is.unsetf(std::ios::skipws);
    is.precision(std::numeric_limits<double>::max_digits10);
    if (!(is >> v) || is.get() != std::char_traits<char>::eof()) badParamDouble();
    const char last = e[-1];
    if (last == 'e' || last == 'E' || last == '+' || last == '-') badParamDouble();
    return v;
}

}  // namespace qvx::serialization
