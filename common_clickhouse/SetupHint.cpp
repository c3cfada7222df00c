// The set-up steps for a missing database or table (see SetupHint.h).
#include "common_clickhouse/SetupHint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace qvx {

namespace {

constexpr int kUnknownTable = 60;
constexpr int kUnknownDatabase = 81;

constexpr const char* kBaseStep =
    "clickhouse-client --multiquery < common_clickhouse/sql/base_schema.sql makes the "
    "base-information database qvx_base with all its tables";
constexpr const char* kDataStep =
    "bulkferry's setConfig makes the K-data database qvx_data with its tables";
constexpr const char* kWhere = "see \"Your own market in ClickHouse\" in the README";

// A name as the server writes it, without quotes, backticks or a final
// full stop: "qvx_base.stock" of "`qvx_base`.`stock`." or "'stock'".
std::string bareName(std::string_view word) {
    std::string out;
    for (char c : word) {
        if (c != '`' && c != '"' && c != '\'') out += c;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ',' || out.back() == ':' ||
                            out.back() == ';' || out.back() == ')')) {
        out.pop_back();
    }
    while (!out.empty() && out.front() == '(') out.erase(0, 1);
    return out;
}

// The name after `lead` up to the first blank: "qvx_data" of "Database
// `qvx_data` does not exist.".
std::string nameAfter(const std::string& text, std::string_view lead) {
    const size_t at = text.find(lead);
    if (at == std::string::npos) return {};
    size_t begin = at + lead.size();
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    return bareName(std::string_view(text).substr(begin, end - begin));
}

// Every blank-separated word of the text, as a bare name.
std::vector<std::string> namesIn(const std::string& text) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find_first_of(" \t\n", begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) out.push_back(bareName(std::string_view(text).substr(begin, end - begin)));
        begin = end + 1;
    }
    return out;
}

std::string tablePart(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

bool isBaseTable(const std::string& table) {
    static constexpr std::array<std::string_view, 11> kBase = {
        "stock",     "stocktypeinfo",       "stkweight",      "stkfinance", "market",    "holiday",
        "zh_bond10", "historyfinancefield", "historyfinance", "block",      "blockindex"};
    for (std::string_view t : kBase) {
        if (table == t) return true;
    }
    return false;
}

// A K-data table: day_k, min5_k, ... (a name of letters and digits before
// "_k"), and the time-line and transaction tables.
bool isKDataTable(const std::string& table) {
    if (table == "timeline" || table == "transdata") return true;
    if (table.size() <= 2 || table.compare(table.size() - 2, 2, "_k") != 0) return false;
    return std::all_of(table.begin(), table.end() - 2,
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string setupStepFor(int code, const std::string& text, std::string_view setting) {
    if (code == kUnknownDatabase) {
        std::string db = nameAfter(text, "Database ");
        if (db.empty()) db = nameAfter(text, "database ");
        return fmt::format("the server has no database {} ({}): {}, and {}; {}",
                           db.empty() ? "of that name" : db, setting, kBaseStep, kDataStep, kWhere);
    }
    if (code == kUnknownTable) {
        // The servers word it differently ("Table qvx_base.stock doesn't
        // exist", "Table `qvx_base`.`stock` does not exist", "Unknown table
        // expression identifier 'stock' in scope ..."): the table is the
        // name the text gives after "Table " or "identifier ", else the
        // first of its words that names a table of ours.
        std::vector<std::string> names;
        for (std::string_view lead : {"Table ", "identifier "}) {
            std::string name = nameAfter(text, lead);
            if (!name.empty()) names.push_back(std::move(name));
        }
        if (names.empty()) names = namesIn(text);
        for (const std::string& name : names) {
            const std::string table = tablePart(name);
            if (table.empty()) continue;
            if (isBaseTable(table)) {
                return fmt::format(
                    "the base-information table {} is missing: {} (running it again adds what "
                    "is missing and changes nothing else); {}",
                    name, kBaseStep, kWhere);
            }
            if (isKDataTable(table)) {
                return fmt::format("the K-data table {} is missing: {}; {}", name, kDataStep,
                                   kWhere);
            }
        }
    }
    return {};
}

std::string withSetupStep(int code, const std::string& text, std::string_view setting) {
    const std::string step = setupStepFor(code, text, setting);
    return step.empty() ? text : fmt::format("{} ({})", text, step);
}

void rethrowWithSetupStep(const clickhouse::ServerException& e, std::string_view setting) {
    const std::string step = setupStepFor(e.GetCode(), e.GetDisplayText(), setting);
    // A text that passed here before keeps its one step.
    if (step.empty() || e.GetDisplayText().find(step) != std::string::npos) throw;
    auto told = std::make_unique<clickhouse::Exception>();
    told->code = e.GetCode();
    told->name = e.GetName();
    told->display_text = fmt::format("{} ({})", e.GetDisplayText(), step);
    told->stack_trace = e.GetStackTrace();
    throw clickhouse::ServerException(std::move(told));
}

}  // namespace qvx
