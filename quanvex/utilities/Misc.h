// Small host utilities: rounding, file checks, translation and a scope timer.
#pragma once

#include "quanvex/exception.h"

#include <chrono>
#include <map>
#include <string>

namespace qvx {

// Rounds half away from zero to ndigits decimals, to the nearest double.
QVX_API double roundEx(double number, int ndigits = 0);

QVX_API bool existFile(const std::string& path);

// The text in the user's language; the identity unless a translation was
// installed. The result is used as a format string with no arguments.
QVX_API std::string lang_htr(const char* text);
// Installs translations (for tests); an empty map removes them.
QVX_API void setTranslations(const std::map<std::string, std::string>& table);

// Logs the time its scope took at info level when it ends.
class QVX_API SpendTimer {
public:
    explicit SpendTimer(const std::string& name, const char* file = "", int line = 0);
    ~SpendTimer();
    SpendTimer(const SpendTimer&) = delete;
    SpendTimer& operator=(const SpendTimer&) = delete;

private:
    std::string m_name;
    std::string m_file;
    int m_line;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace qvx

#define SPEND_TIME(name) ::qvx::SpendTimer qvx_spend_timer_##name(#name, __FILE__, __LINE__)
