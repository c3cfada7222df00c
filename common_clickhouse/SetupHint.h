// What a user does about a database or table that the server says it lacks:
// the set-up step of the README that makes it, added to the server's text,
// so that a first start-up on a fresh server says what to run.
#pragma once

#include <string>

namespace qvx {

// The set-up step for a server exception of the given code and text: for
// an unknown database (code 81, "Database X doesn't exist"; current
// servers write "does not exist" and quote the name) both databases' steps,
// common_clickhouse/sql/base_schema.sql for the base information (qvx_base)
// and bulkferry's setConfig for the K data (qvx_data); for an unknown table
// (code 60) of the base information, base_schema.sql, of the K data,
// setConfig. Names the database or table: the name after "Table " (18.16,
// current servers) or "identifier " (current servers' "Unknown table
// expression identifier 'stock'"), else the first word of the text that
// names such a table. "" for any other exception.
std::string setupStepFor(int code, const std::string& text);

// text followed by " (" step ")" when setupStepFor has one, else text.
std::string withSetupStep(int code, const std::string& text);

}  // namespace qvx
