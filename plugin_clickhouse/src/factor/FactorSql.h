// How the factor store puts text into its statements: string literals
// through escapeSqlString, identifiers (table and column names) backquoted,
// and the case rule of its look-ups.
#pragma once

#include <string>

namespace qvx {

// The text escaped for use between single quotes: a backslash before every
// quote and backslash, the C escapes (\0 \a \b \t \n \v \f \r) for their
// bytes, "\xHH" (upper-case digits) for the other bytes below 0x20 and for
// 0x7F; every other byte, UTF-8 and the double quote among them, unchanged.
std::string escapeSqlString(const std::string& text);

// The text as a single-quoted literal: "'" + escapeSqlString(text) + "'".
std::string sqlString(const std::string& text);

// The name between backquotes, with a backslash before every backquote and
// backslash in it, so that any stored column name can be named safely.
std::string sqlIdentifier(const std::string& name);

// The look-up key of a factor or factor set name: every byte passed through
// toupper of the "C" locale, so ASCII letters only. Statements compare it with
// upper() of the stored name, which the server computes the same way, so
// stored names keep their case and are found whatever case a caller uses.
std::string factorKey(const std::string& name);

}  // namespace qvx
