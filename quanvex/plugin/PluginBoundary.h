// The edge between a plug-in library and the host, written once for every
// plug-in (header only, compiled into each library that includes it): the entry point createPlugin,
// and the guard of an operation whose contract is "catch the failure of the work, log it (at error
// level unless told otherwise), return the neutral result".
//
// Forms of the logged text (FailureLog), for a standard exception / anything else:
//   FailureLog::plain()                 "{what}"               / "Unknown error!"
//   FailureLog::failed("getFactor")     "getFactor failed: {what}" / "Unknown error!"
//   FailureLog::prefixed(p)             p + "{what}"           / p + "Unknown error!"
//   FailureLog::exclaimed("getView")    "getView error: {what}!" / "getView unknown error!"
//   FailureLog::quiet()                 nothing
//   FailureLog{lead, unknown}           lead + "{what}"        / unknown ("" = no record)
//   FailureLog{lead, unknown, true, trail, shown}
//                                       lead + shown("{what}") + trail / unknown
//   any of them .at(spdlog::level::warn)  the same texts at warning level
//
// A guard in a driver:
//
//   std::vector<StockInfo> ClickHouseBaseInfoDriver::getAllStockInfo() {
//       std::vector<StockInfo> result;
//       guardedRun(QVX_HERE, FailureLog::plain(), [&] { ...fill result... },
//                  Catch::StdOnly);
//       return result;   // what was read before a failure stays in it
//   }
//
// and the entry point of a plug-in library, at file scope of one source:
//
//   QVX_DEFINE_CREATE_PLUGIN(qvx::ColwriterPlugin)
#pragma once

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBase.h"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The source location of the enclosing function, for the records a guard
// writes: the file, the line and the qualified function name of the caller.
// Use it outside lambdas, or the record names the lambda.
#define QVX_HERE \
    ::spdlog::source_loc { __FILE__, __LINE__, QVX_FUNCTION }

namespace qvx {

// Which exceptions a guard stops. All: every exception. StdOnly: standard
// exceptions only (qvx::exception and the ClickHouse client's errors among
// them); anything else passes on to the caller unchanged.
enum class Catch { All, StdOnly };

// The text a guard logs at `level` (error by default) for a caught failure:
// `lead`, what() (as `shown` makes it, when set) and `trail` for a standard
// exception, `unknown` for anything else (no record when it is empty);
// nothing at all when `log` is false.
struct FailureLog {
    std::string lead;
    std::string unknown = "Unknown error!";
    bool log = true;
    std::string trail = "";
    // The text of what() as logged (a library that bounds or escapes the
    // texts it logs); what() as it is when null.
    std::string (*shown)(std::string_view what) = nullptr;
    spdlog::level::level_enum level = spdlog::level::err;

    // The same texts, logged at `chosen` instead: a failure the caller gets past
    // (a member left out, a lease left to run out) is a warning.
    FailureLog at(spdlog::level::level_enum chosen) const {
        FailureLog copy = *this;
        copy.level = chosen;
        return copy;
    }

    // "{what}" / "Unknown error!": the form of the host's conventions.
    static FailureLog plain() { return {}; }
    // "<operation> failed: {what}" / "Unknown error!".
    static FailureLog failed(std::string_view operation) {
        return {std::string(operation) + " failed: "};
    }
    // The same prefix before both texts: "Failed add krecords SH600000 DAY! "
    // gives "... DAY! {what}" and "... DAY! Unknown error!".
    static FailureLog prefixed(std::string prefix) {
        std::string unknown = prefix + "Unknown error!";
        return {std::move(prefix), std::move(unknown)};
    }
    // "<operation> error: {what}!" / "<operation> unknown error!".
    static FailureLog exclaimed(std::string_view operation) {
        return {std::string(operation) + " error: ", std::string(operation) + " unknown error!",
                true, "!"};
    }
    // Catches without a record (readers that return what they have silently).
    static FailureLog quiet() { return {"", "", false}; }
};

namespace detail {

// what is null for an exception that is no standard one.
inline void logFailure(const spdlog::source_loc& where, const FailureLog& log, const char* what) {
    if (!log.log) return;
    if (what && log.shown) {
        getQuanvexLogger()->log(where, log.level, "{}{}{}", log.lead, log.shown(what), log.trail);
    } else if (what) {
        getQuanvexLogger()->log(where, log.level, "{}{}{}", log.lead, what, log.trail);
    } else if (!log.unknown.empty()) {
        getQuanvexLogger()->log(where, log.level, "{}", log.unknown);
    }
}

// A FailureLog, or a callable that makes one; the callable runs only when a
// failure is logged, so a text that names the arguments costs nothing while
// the work succeeds.
template <typename Log>
void logFailureOf(const spdlog::source_loc& where, const Log& log, const char* what) {
    if constexpr (std::is_invocable_r_v<FailureLog, const Log&>) {
        logFailure(where, log(), what);
    } else {
        logFailure(where, log, what);
    }
}

}  // namespace detail

// Runs work(). Returns true when it ends normally; when it throws, the
// exception is caught as `catches` says, logged as `log` says with the
// location `where` (QVX_HERE of the operation), and false is returned. The
// caller returns its neutral result, or the result filled so far.
template <typename Log, typename Work>
bool guardedRun(const spdlog::source_loc& where, const Log& log, Work&& work,
                Catch catches = Catch::All) {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (const std::exception& e) {
        detail::logFailureOf(where, log, e.what());
    } catch (...) {
        if (catches == Catch::StdOnly) throw;
        detail::logFailureOf(where, log, nullptr);
    }
    return false;
}

// Inside a catch block: logs the exception being handled as `log` says, for
// an operation that logs its failure and still passes it on (`throw;` after).
template <typename Log>
void logCurrentFailure(const spdlog::source_loc& where, const Log& log) {
    try {
        throw;
    } catch (const std::exception& e) {
        detail::logFailureOf(where, log, e.what());
    } catch (...) {
        detail::logFailureOf(where, log, nullptr);
    }
}

// The value of work(), or `neutral` after a failure that was caught and
// logged as for guardedRun.
template <typename Result, typename Log, typename Work>
Result guardedCall(const spdlog::source_loc& where, const Log& log, Result neutral, Work&& work,
                   Catch catches = Catch::All) {
    Result result = std::move(neutral);
    guardedRun(
        where, log, [&] { result = std::forward<Work>(work)(); }, catches);
    return result;
}

namespace detail {

// The body of every createPlugin: a new Plugin, or null when its
// construction throws; a standard exception's text is logged at error level
// ("{}"), anything else returns null without a record.
template <typename Plugin>
PluginBase* createPluginObject(const spdlog::source_loc& where) {
    static_assert(std::is_base_of_v<PluginBase, Plugin>, "a plug-in derives from PluginBase");
    PluginBase* plugin = nullptr;
    guardedRun(where, FailureLog{"", ""}, [&] { plugin = new Plugin(); });
    return plugin;
}

}  // namespace detail

}  // namespace qvx

// Defines the C export createPlugin of a plug-in library for the class
// PluginClass (default-constructible, derived from qvx::PluginBase): each call
// returns a new object that the host owns and deletes through its virtual
// destructor, or null when the construction throws (a standard exception is
// logged first, in a record of function "createPlugin"). It never throws.
// Write it once, at file scope, in the source of the plug-in object.
#define QVX_DEFINE_CREATE_PLUGIN(PluginClass)                            \
    QVX_PLUGIN_EXPORT ::qvx::PluginBase* createPlugin() {                \
        return ::qvx::detail::createPluginObject<PluginClass>(QVX_HERE); \
    }
