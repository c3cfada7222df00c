// The K-data schema in "qvx_data": the database and its 14 tables, as one
// text of 15 statements separated by semicolons. The importer creates it; the
// K-data driver and the factor store read the tables it makes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// Built when the library is loaded. It starts with a line feed, has a
// semicolon and a line feed after every statement but the last and ends with
// the last statement's semicolon.
extern const std::string KDATA_SCHEMA_SQL;

// The pieces of text between occurrences of sep, as views into text: k
// separators give k + 1 pieces, empty ones included.
std::vector<std::string_view> split_by_char(std::string_view text, char sep);

}  // namespace qvx
