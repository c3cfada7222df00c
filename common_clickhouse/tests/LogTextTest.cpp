// logText: a caller's text as a log record may show it, one line and
// bounded.
#include "common_clickhouse/LogText.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qvx {
namespace {

struct LogTextCase {
    std::string in;
    std::string out;
};

void PrintTo(const LogTextCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.in.substr(0, 40)) << " (" << c.in.size() << " bytes)";
}

const std::string k200(200, 'a');

const LogTextCase kCases[] = {
    {"", ""},
    {"SH600000", "SH600000"},
    {"DAY_K where 1=1 --", "DAY_K where 1=1 --"},
    {"SH\n2024-01-01 [E] forged", "SH\\n2024-01-01 [E] forged"},
    {"a\r\tb", "a\\r\\tb"},
    {"back\\slash", "back\\\\slash"},
    {std::string("nul\0x", 5), "nul\\x00x"},
    {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
    {"深证成指", "深证成指"},
    // A broken UTF-8 lead does not swallow the line feed after it.
    {"\xe6\n", "\xe6\\n"},
    {k200, k200},
    {k200 + "b", k200 + "...(201 bytes)"},
    {std::string(100000, 'x'), std::string(200, 'x') + "...(100000 bytes)"},
    // The cut falls before an escape or a character that would not fit whole.
    {std::string(199, 'a') + "\n", std::string(199, 'a') + "...(200 bytes)"},
    {std::string(198, 'a') + "成", std::string(198, 'a') + "...(201 bytes)"},
};

class LogTextTest : public ::testing::TestWithParam<LogTextCase> {};

TEST_P(LogTextTest, EscapesAndCuts) {
    const std::string out = logText(GetParam().in);
    EXPECT_EQ(out, GetParam().out);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_LE(out.size(), kLogTextMax + 24);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogTextTest, ::testing::ValuesIn(kCases));

// Error texts get a longer cut of their own, by the same rules.
TEST(LogTextLimit, ErrorTextsAreCutAtTheirOwnLength) {
    EXPECT_EQ(logText(std::string(kLogErrorMax, 'e'), kLogErrorMax),
              std::string(kLogErrorMax, 'e'));
    EXPECT_EQ(logText(std::string(100000, '\n'), kLogErrorMax), [] {
        std::string out;
        for (size_t i = 0; i < kLogErrorMax / 2; ++i) out += "\\n";
        return out + "...(100000 bytes)";
    }());
    EXPECT_EQ(logText("a\nb", 2), "a...(3 bytes)");
}

}  // namespace
}  // namespace qvx
