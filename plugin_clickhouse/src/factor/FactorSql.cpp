// Escaping of literals and identifiers for the factor store's statements.
#include "factor/FactorSql.h"

#include <fmt/format.h>

namespace qvx {

// Turns text into pieces of a statement one byte at a time and without shared state, with
// sqlString alone building on another function here, escapeSqlString.
std::string escapeSqlString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xE4 would be negative, pass the c < 0x20
        // test below and come out as a hex escape.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case 0x00:
                out += "\\0";
                break;
            case 0x07:
                out += "\\a";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0B:
                out += "\\v";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Padded to two digits: byte 0x01 gives \x01, byte 0x1B gives \x1B.
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string sqlString(const std::string& text) { return "'" + escapeSqlString(text) + "'"; }

std::string sqlIdentifier(const std::string& name) {
    std::string out = "`";
    for (const char c : name) {
        // The backslash is escaped too: a name ending in one would otherwise escape the closing
        // backquote.
        if (c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out + "`";
}

std::string factorKey(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        // Plain range arithmetic, so the process locale has no say: ma_5 becomes MA_5.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

}  // namespace qvx
