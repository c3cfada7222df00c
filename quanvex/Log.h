// The host's shared logger. One spdlog logger per process lives in
// libquanvex; the plug-ins log through it with the QVX_* macros, so every
// record carries the source file, the line and the qualified function name.
#pragma once

#include "quanvex/exception.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvx {

QVX_API std::shared_ptr<spdlog::logger>& getQuanvexLogger();

// A log record as a capture keeps it.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
    std::string file;
    int line = 0;
    std::string function;
};

// Attaches a capturing sink to the shared logger for its lifetime, so tests
// can see what was logged. Locking is taken care of in this class.
class QVX_API LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Records of this level whose message contains the text.
    size_t count(spdlog::level::level_enum level, const std::string& text = "") const;
    bool contains(spdlog::level::level_enum level, const std::string& text) const {
        return count(level, text) > 0;
    }
    void clear();

    struct Sink;

private:
    std::shared_ptr<Sink> m_sink;
};

}  // namespace qvx

#define QVX_LOG_AT(level, ...)                                                                  \
    ::qvx::getQuanvexLogger()->log(spdlog::source_loc{__FILE__, __LINE__, QVX_FUNCTION}, level, \
                                   __VA_ARGS__)

#define QVX_TRACE(...) QVX_LOG_AT(spdlog::level::trace, __VA_ARGS__)
#define QVX_DEBUG(...) QVX_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define QVX_INFO(...) QVX_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define QVX_WARN(...) QVX_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define QVX_ERROR(...) QVX_LOG_AT(spdlog::level::err, __VA_ARGS__)
#define QVX_FATAL(...) QVX_LOG_AT(spdlog::level::critical, __VA_ARGS__)
