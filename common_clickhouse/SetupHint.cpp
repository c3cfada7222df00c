// The set-up steps for a missing database or table (see SetupHint.h).
#include "common_clickhouse/SetupHint.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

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

// The name after `lead` up to the first blank, without quotes or a final
// full stop: "qvx_data" of "Database `qvx_data` does not exist.".
std::string nameAfter(const std::string& text, std::string_view lead) {
    const size_t at = text.find(lead);
    if (at == std::string::npos) return {};
    size_t begin = at + lead.size();
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(begin, end - begin);
    std::string out;
    for (char c : name) {
        if (c != '`' && c != '"' && c != '\'') out += c;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ',')) out.pop_back();
    return out;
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

}  // namespace

std::string setupStepFor(int code, const std::string& text) {
    if (code == kUnknownDatabase) {
        const std::string db = nameAfter(text, "Database ");
        return fmt::format(
            "the server has no database {} (the driver's \"db\" setting): {}, and {}; {}",
            db.empty() ? "of that name" : db, kBaseStep, kDataStep, kWhere);
    }
    if (code == kUnknownTable) {
        const std::string name = nameAfter(text, "Table ");
        const size_t dot = name.rfind('.');
        const std::string table = dot == std::string::npos ? name : name.substr(dot + 1);
        if (table.empty()) return {};
        if (isBaseTable(table)) {
            return fmt::format(
                "the base-information table {} is missing: {} (running it again adds what "
                "is missing and changes nothing else); {}",
                name, kBaseStep, kWhere);
        }
        if (table.size() > 2 && table.compare(table.size() - 2, 2, "_k") == 0) {
            return fmt::format("the K-data table {} is missing: {}; {}", name, kDataStep, kWhere);
        }
    }
    return {};
}

std::string withSetupStep(int code, const std::string& text) {
    const std::string step = setupStepFor(code, text);
    return step.empty() ? text : fmt::format("{} ({})", text, step);
}

}  // namespace qvx
