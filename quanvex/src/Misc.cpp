#include "quanvex/utilities/Misc.h"

#include "quanvex/Log.h"

#include <cmath>
#include <filesystem>
#include <mutex>

namespace qvx {

double roundEx(double number, int ndigits) {
    if (!std::isfinite(number)) return number;
    double scale = std::pow(10.0, ndigits);
    double r = std::round(number * scale);  // halves away from zero
    return r / scale;
}

bool existFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

namespace {
std::mutex g_lang_mutex;
std::map<std::string, std::string> g_lang_table;
}  // namespace

std::string lang_htr(const char* text) {
    std::lock_guard<std::mutex> lock(g_lang_mutex);
    auto it = g_lang_table.find(text);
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
    try {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              m_start)
                        .count();
        getQuanvexLogger()->log(spdlog::source_loc{m_file.c_str(), m_line, m_name.c_str()},
                                spdlog::level::info, "{} spend time: {:.3f} ms", m_name, ms);
    } catch (...) {
    }
}

}  // namespace qvx
