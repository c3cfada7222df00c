// The base-information schema of common_clickhouse/sql/base_schema.sql as
// statements, for programs that set a database up themselves (the demo, the
// tests, the benchmarks). The file's text is built into the program.
#pragma once

#include "common_clickhouse/sql/BaseSchemaSql.h"

#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The statements of the schema in file order, comments left out, each
// without its semicolon: the database qvx_base named db instead (a plain
// identifier; every "qvx_base" of the text is replaced), and the rows of the
// built-in stock types only when builtinTypes holds.
inline std::vector<std::string> baseSchemaStatements(const std::string& db = "qvx_base",
                                                     bool builtinTypes = true) {
    std::string text;
    std::string_view all(kBaseSchemaSql);
    while (!all.empty()) {
        const size_t end = all.find('\n');
        std::string_view line = all.substr(0, end);
        all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
        const size_t lead = line.find_first_not_of(' ');
        if (lead != std::string_view::npos && line.compare(lead, 2, "--") == 0) continue;
        text.append(line).push_back('\n');
    }
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t semi = text.find(';', start);
        if (semi == std::string::npos) semi = text.size();
        std::string piece = text.substr(start, semi - start);
        start = semi + 1;
        const size_t first = piece.find_first_not_of(" \n");
        if (first == std::string::npos) continue;
        piece = piece.substr(first, piece.find_last_not_of(" \n") - first + 1);
        if (!builtinTypes && piece.rfind("INSERT", 0) == 0) continue;
        for (size_t at = piece.find("qvx_base"); at != std::string::npos;
             at = piece.find("qvx_base", at + db.size())) {
            piece.replace(at, 8, db);
        }
        out.push_back(std::move(piece));
    }
    return out;
}

// The statement that creates one table of the schema in database db; empty
// for a table that the schema does not have.
inline std::string baseSchemaTable(const std::string& db, const std::string& table) {
    const std::string head = "CREATE TABLE IF NOT EXISTS " + db + "." + table + " (";
    for (std::string& statement : baseSchemaStatements(db, false)) {
        if (statement.rfind(head, 0) == 0) return statement;
    }
    return {};
}

}  // namespace qvx
