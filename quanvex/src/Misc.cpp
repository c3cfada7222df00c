/*
 * Small helpers for rounding, file checks, text translation and timing. The translation functions
 * share one table guarded by a mutex: setTranslations replaces it whole, and lang_htr falls back
 * to the text it was given. A SpendTimer measures its own lifetime and logs it from the
 * destructor.
 */
#include "quanvex/utilities/Misc.h"

#include "quanvex/Log.h"

#include <cmath>
#include <filesystem>
#include <mutex>

namespace qvx {

double roundEx(double number, int ndigits) {
    if (!std::isfinite(number)) return number;
    // Powers of ten up to 1e22 are exact doubles; a table keeps std::pow out
    // of loops that round every value of a batch.
    static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Negative ndigits round left of the decimal point: 1234 with -2 is scaled to 12.34, rounded
    // to 12 and divided back to 1200.
    double scale = ndigits >= 0 && ndigits <= 22 ? kPow10[ndigits] : std::pow(10.0, ndigits);
    return std::round(number * scale) / scale;  // halves away from zero
}

bool existFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception.
    return std::filesystem::exists(path, ec);
}

namespace {
std::mutex g_lang_mutex;
std::map<std::string, std::string> g_lang_table;
}  // namespace

std::string lang_htr(const char* text) {
    std::lock_guard<std::mutex> lock(g_lang_mutex);
    auto it = g_lang_table.find(text);
    // Returned by value: a reference into the table could dangle once the lock is released.
    return it == g_lang_table.end() ? std::string(text) : it->second;
}

void setTranslations(const std::map<std::string, std::string>& table) {
    std::lock_guard<std::mutex> lock(g_lang_mutex);
    g_lang_table = table;
}

SpendTimer::SpendTimer(const std::string& name, const char* file, int line)
    : m_name(name), m_file(file ? file : ""), m_line(line),
      m_start(std::chrono::steady_clock::now()) {}

SpendTimer::~SpendTimer() {
    // An exception leaving a destructor would end the program, so a failed log is dropped.
    try {
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
                .count();
        getQuanvexLogger()->log(spdlog::source_loc{m_file.c_str(), m_line, m_name.c_str()},
                                spdlog::level::info, "{} spend time: {:.3f} ms", m_name, ms);
    } catch (...) {}
}

}  // namespace qvx
