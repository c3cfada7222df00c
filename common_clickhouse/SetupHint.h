// What a user does about a database or table that the server says it lacks:
// the set-up step of the README that makes it, added to the server's text,
// so that a first start-up on a fresh server says what to run.
#pragma once

#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/exceptions.h>

#include <string>
#include <string_view>
#include <utility>

namespace qvx {

// The set-up step for a server exception of the given code and text: for
// an unknown database (code 81, "Database X doesn't exist"; current
// servers write "does not exist" and quote the name) both databases' steps,
// common_clickhouse/sql/base_schema.sql for the base information (qvx_base)
// and bulkferry's setConfig for the K data (qvx_data); for an unknown table
// (code 60) of the base information, base_schema.sql, of the K data (the
// K-line, time-line and transaction tables), setConfig. Names the database or table: the name after
// "Table " (18.16, current servers) or "identifier " (current servers' "Unknown table expression
// identifier 'stock'"), else the first word of the text that names such a table. "" for any other
// exception. `setting` is what named the database, as the step for a missing one says.
inline constexpr std::string_view kDriverDbSetting = "the driver's \"db\" setting";
std::string setupStepFor(int code, const std::string& text,
                         std::string_view setting = kDriverDbSetting);

// text followed by " (" step ")" when setupStepFor has one, else text.
std::string withSetupStep(int code, const std::string& text,
                          std::string_view setting = kDriverDbSetting);

// Throws e again, as a server exception whose text carries the set-up step
// when setupStepFor has one and the text does not carry it yet (the same
// code, name and stack trace), else e itself. Called from the handler that
// caught e.
[[noreturn]] void rethrowWithSetupStep(const clickhouse::ServerException& e,
                                       std::string_view setting = kDriverDbSetting);

// Runs work and gives what it returns; a server exception it throws passes
// on through rethrowWithSetupStep, so that whoever logs it names the step
// that makes a missing database or table; any other exception unchanged.
template <typename Work>
auto withSetupStepOnFailure(Work&& work, std::string_view setting = kDriverDbSetting)
    -> decltype(work()) {
    try {
        return work();
    } catch (const clickhouse::ServerException& e) {
        rethrowWithSetupStep(e, setting);
    }
}

// guardedRun and guardedCall (quanvex/plugin/PluginBoundary.h) whose logged
// failure names the set-up step of a missing database or table; `setting`
// is what named the database (kDriverDbSetting in the other forms).
template <typename Log, typename Work>
bool guardedRunWithSetupStep(std::string_view setting, const spdlog::source_loc& where,
                             const Log& log, Work&& work) {
    return guardedRun(where, log, [&] { withSetupStepOnFailure(work, setting); });
}

template <typename Log, typename Work>
bool guardedRunWithSetupStep(const spdlog::source_loc& where, const Log& log, Work&& work) {
    return guardedRunWithSetupStep(kDriverDbSetting, where, log, std::forward<Work>(work));
}

template <typename Result, typename Log, typename Work>
Result guardedCallWithSetupStep(std::string_view setting, const spdlog::source_loc& where,
                                const Log& log, Result neutral, Work&& work) {
    return guardedCall(where, log, std::move(neutral),
                       [&] { return withSetupStepOnFailure(work, setting); });
}

template <typename Result, typename Log, typename Work>
Result guardedCallWithSetupStep(const spdlog::source_loc& where, const Log& log, Result neutral,
                                Work&& work) {
    return guardedCallWithSetupStep(kDriverDbSetting, where, log, std::move(neutral),
                                    std::forward<Work>(work));
}

}  // namespace qvx
