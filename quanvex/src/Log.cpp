/*
 * Provides one shared spdlog logger that writes to stderr, and a way to record what passes through
 * it. A LogCapture adds its own sink to that logger when constructed and takes it out when
 * destroyed. Messages logged in between are stored as LogRecords, which its readers get as copies.
 */
#include "quanvex/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>

namespace qvx {

std::shared_ptr<spdlog::logger>& getQuanvexLogger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = std::make_shared<spdlog::logger>(
            "quanvex", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        l->set_pattern("%Y-%m-%d %H:%M:%S.%e [%^%L%$] %v [%!] (%s:%#)");
        // Debug and trace messages are dropped before they reach a sink, so at this level a
        // LogCapture does not see them either.
        l->set_level(spdlog::level::info);
        return l;
    }();
    return logger;
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogRecord> records;
    std::vector<LogRecord> snapshot() {
        // base_sink holds this same mutex while it calls sink_it_, so a copy is never taken
        // halfway through an append.
        std::lock_guard<std::mutex> lock(mutex_);
        return records;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        records.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The message's payload is only a view, valid during this call, so the text is copied.
        records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                           msg.source.filename ? msg.source.filename : "", msg.source.line,
                           msg.source.funcname ? msg.source.funcname : ""});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()) {
    getQuanvexLogger()->sinks().push_back(m_sink);
}

LogCapture::~LogCapture() {
    auto& sinks = getQuanvexLogger()->sinks();
    // Removes by pointer, so overlapping captures can end in any order.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
}

std::vector<LogRecord> LogCapture::records() const { return m_sink->snapshot(); }

size_t LogCapture::count(spdlog::level::level_enum level, const std::string& text) const {
    size_t n = 0;
    for (const auto& r : m_sink->snapshot()) {
        if (r.level == level && r.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear() { m_sink->reset(); }

}  // namespace qvx
