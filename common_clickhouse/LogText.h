// Texts that come from callers (keys, type names, descriptions, statements)
// as they may stand in a log record or an exception message: one line, of
// bounded length. A market of 100,000 bytes or a code with a line feed in it
// would otherwise write a whole page of log, or a line that looks like a
// record of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvx {

// The longest part of a caller's text that a record shows, in bytes.
constexpr size_t kLogTextMax = 200;

// The text with every control character and the backslash escaped ("\n",
// "\r", "\t", "\\", "\x1b", "\x7f"), cut after kLogTextMax bytes of that
// form, never inside an escape or a UTF-8 character, and then followed by
// "...(N bytes)" with N the length of the whole text. Other bytes, UTF-8
// text included, stay as they are.
std::string logText(std::string_view text);

// The longest part of an error text (a server's message, which may quote a
// statement or echo caller texts) that a record shows, in bytes.
constexpr size_t kLogErrorMax = 1000;

// As above, cut after `max` bytes of the escaped form instead.
std::string logText(std::string_view text, size_t max);

}  // namespace qvx
