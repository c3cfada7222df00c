// logText: caller texts made safe for log records (see LogText.h).
#include "common_clickhouse/LogText.h"

#include <fmt/format.h>

#include <algorithm>

namespace qvx {

namespace {

// The escaped form of one byte, or an empty view when it stands for itself.
std::string_view escapeOf(unsigned char c, char (&buf)[5]) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\\':
            return "\\\\";
        default:
            break;
    }
    if (c >= 0x20 && c != 0x7f) return {};
    static const char kHex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = 'x';
    buf[2] = kHex[c >> 4];
    buf[3] = kHex[c & 0xf];
    buf[4] = '\0';
    return std::string_view(buf, 4);
}

// The length of the UTF-8 character at the front of text; 1 for a byte that
// starts no whole character, so that broken text is still cut somewhere and
// a control character never hides inside one.
size_t charLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const size_t n = lead >= 0xf0 && lead <= 0xf4   ? 4
                     : lead >= 0xe0 && lead <= 0xef ? 3
                     : lead >= 0xc2 && lead <= 0xdf ? 2
                                                    : 1;
    if (n > text.size()) return 1;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) return 1;
    }
    return n;
}

}  // namespace

std::string logText(std::string_view text) { return logText(text, kLogTextMax); }

std::string logText(std::string_view text, size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max) + 24);
    size_t i = 0;
    while (i < text.size()) {
        char buf[5];
        const std::string_view esc = escapeOf(static_cast<unsigned char>(text[i]), buf);
        const size_t take = esc.empty() ? charLength(text.substr(i)) : 1;
        const size_t width = esc.empty() ? take : esc.size();
        if (out.size() + width > max) break;
        if (esc.empty()) {
            out.append(text.substr(i, take));
        } else {
            out.append(esc);
        }
        i += take;
    }
    if (i < text.size()) out += fmt::format("...({} bytes)", text.size());
    return out;
}

}  // namespace qvx
