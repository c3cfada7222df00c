// Bytes as the wire carries them, written as hex text, and a recorded server
// reply: shared by the wire tests and the fuzz target's seed corpus.
#pragma once

#include <string>

namespace clickhouse::test {

// "01 ff" -> the two bytes 0x01 0xff; blanks between bytes are skipped.
inline std::string Bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The reply of an 18.16 server to "SELECT 1" (revision 54401).
inline const char* const kSelectOneReply =
    "01 00 01 00 02 ff ff ff ff 00 01 00 01 31 05 55 49 6e 74 38 "     // header
    "01 00 01 00 02 ff ff ff ff 00 01 01 01 31 05 55 49 6e 74 38 01 "  // data
    "06 01 01 09 00 00 01 "                                            // ProfileInfo
    "03 01 01 00 "                                                     // Progress
    "01 00 01 00 02 ff ff ff ff 00 00 00 "                             // end marker
    "05";                                                              // EndOfStream

}  // namespace clickhouse::test
