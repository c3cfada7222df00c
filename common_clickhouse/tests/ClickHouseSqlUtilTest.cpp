// The guards of text that reaches SQL (the identifier predicate, the stock
// key check with its messages, the string quoting) and the two DateTime
// bounds, the quoting and the bounds also as the server reads them.
#include "common_clickhouse/testing/ChTestEnv.h"

#include "common_clickhouse/ClickHouseSqlUtil.h"

#include <clickhouse/columns/string.h>

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace qvx::test {
namespace {

// Each row brings its own limit, as the limit is an argument of the predicate: the same kind of
// text passes or fails by it, so "ABCD" is valid up to 4 and "ABCDE" is not.
struct IdentifierCase {
    std::string text;
    size_t maxLen;
    bool valid;
};

// The length bound is inclusive: 16 nines pass a limit of 16 and 17 fail. The rows with a
// forbidden character stay well below 16 bytes, so only the character can make them invalid. The
// NUL row is written as two literals because \0 followed by 00 would be read as one octal escape,
// and its length of 5 is given because the text would otherwise end at the NUL.
const IdentifierCase kIdentifierCases[] = {
    {"SH", 4, true},
    {"BJ_1", 4, true},
    {"sh_1", 4, true},  // lower case and underscore are allowed
    {"ABCD", 4, true},
    {"ABCDE", 4, false},
    {"", 4, false},  // empty is never valid
    {"", 0, false},
    {"A", 0, false},
    {"_", 1, true},
    {"600000", 16, true},
    {std::string(16, '9'), 16, true},
    {std::string(17, '9'), 16, false},
    {"600-00", 16, false},
    {"600 00", 16, false},
    {"600'00", 16, false},
    {"600\"00", 16, false},
    {"600`00", 16, false},
    {"600;00", 16, false},
    {"600\\00", 16, false},
    {"6000\n", 16, false},
    {"6000\t", 16, false},
    {std::string("60\0"
                 "00",
                 5),
     16, false},            // an embedded NUL byte
    {"60\x80", 16, false},  // bytes of 128 and more
    {"60\xff", 16, false},
    {"\xc3\xa9t\xc3\xa9", 16, false},  // UTF-8 letters are not ASCII
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// IdentifierCase. PrintToString escapes control bytes, which keeps the rows with a line feed or
// NUL readable in a failure.
void PrintTo(const IdentifierCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text) << " up to " << c.maxLen << ": "
        << (c.valid ? "valid" : "invalid");
}

class IdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierTest, Classifies) {
    EXPECT_EQ(isValidChIdentifier(GetParam().text, GetParam().maxLen), GetParam().valid);
}

// There is no name function here, so the tests are numbered by their place in the table, and a row
// put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, IdentifierTest, ::testing::ValuesIn(kIdentifierCases));

// The expected message quotes the text of the failed check, so a change of that expression or its
// limit in checkChStockKeys must be made here too. These strings must stay above kKeyCases, which
// joins them while the statics of this file are initialised in order.
const std::string kMarketPrefix = "QVX_CHECK(isValidChIdentifier(market, 4)) market '";
const std::string kCodePrefix = "QVX_CHECK(isValidChIdentifier(code, 16)) code '";
// Ends at the colon before the line number, so edits that only move the check within its source
// file do not break the cases.
const std::string kSuffix =
    "' is not a valid identifier! [qvx::checkChStockKeys] "
    "(common_clickhouse/ClickHouseSqlUtil.cpp:";

// The label becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct KeyCase {
    const char* label;
    std::string market;
    std::string code;
    // Empty when the keys pass; otherwise the start of the message, up to
    // the source line.
    std::string message;
};

// The last row has two bad keys and expects only the market's message, which fixes the order: the
// market is checked before the code. An empty key is reported as a pair of quotes with nothing
// between.
const KeyCase kKeyCases[] = {
    {"two_letters_six_digits", "SH", "600000", ""},
    {"four_letter_market", "ABCD", "600000", ""},
    {"lower_case_underscore_digit", "sh_1", "a_b_9", ""},
    {"code_of_16", "SZ", std::string(16, '1'), ""},
    {"empty_market", "", "600000", kMarketPrefix + kSuffix},
    {"five_letter_market", "ABCDE", "600000", kMarketPrefix + "ABCDE" + kSuffix},
    {"market_with_quote", "S'H", "600000", kMarketPrefix + "S'H" + kSuffix},
    {"empty_code", "SH", "", kCodePrefix + kSuffix},
    {"code_of_17", "SH", std::string(17, '1'), kCodePrefix + std::string(17, '1') + kSuffix},
    {"code_with_hyphen", "SH", "600-000", kCodePrefix + "600-000" + kSuffix},
    {"code_with_blank", "SH", "600 000", kCodePrefix + "600 000" + kSuffix},
    {"code_with_quote", "SH", "6' OR '1'='1", kCodePrefix + "6' OR '1'='1" + kSuffix},
    {"code_with_high_byte", "SH", "6000\xa0", kCodePrefix + "6000\xa0" + kSuffix},
    {"both_bad_market_only", "TOOLONG", "bad code", kMarketPrefix + "TOOLONG" + kSuffix},
};

class KeyCheckTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyCheckTest, PassesOrThrowsWithMessage) {
    const KeyCase& c = GetParam();
    if (c.message.empty()) {
        EXPECT_NO_THROW(checkChStockKeys(c.market, c.code));
        return;
    }
    try {
        checkChStockKeys(c.market, c.code);
        FAIL() << "should throw";
    } catch (const qvx::exception& e) {
        const std::string text = e.what();
        // With a start position of 0, rfind tests for a prefix only. It must be an ASSERT, because
        // substr below throws if the text is shorter than the expected start.
        ASSERT_EQ(text.rfind(c.message, 0), 0u) << text;
        // Then the line number and the closing parenthesis, nothing else.
        const std::string line = text.substr(c.message.size());
        ASSERT_GE(line.size(), 2u) << text;
        EXPECT_EQ(line.back(), ')') << text;
        // The first character that is no digit must be the last one: in "57)" it is found at 2,
        // which is size 3 less 1, while "5:7)" gives 1 against 3 and fails.
        EXPECT_EQ(line.find_first_not_of("0123456789"), line.size() - 1) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyCheckTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DateBounds, AreTheStorableDateTimeRange) {
    EXPECT_EQ(CH_MIN_DATETIME, Datetime(1970, 1, 2));
    EXPECT_EQ(CH_MAX_DATETIME, Datetime(2106, 2, 6));
    EXPECT_EQ(CH_MIN_DATETIME.str(), "1970-01-02 00:00:00");
    EXPECT_EQ(CH_MAX_DATETIME.str(), "2106-02-06 00:00:00");
    EXPECT_EQ(CH_MIN_DATETIME.timestampUTC(), 86400ull * 1000000);
    // 2106-02-06 is the last day that fits 32 bits as a whole: its midnight is 4294857600 s, and
    // the maximum of 4294967295 falls during the day after.
    EXPECT_EQ(CH_MAX_DATETIME.timestampUTC(), 4294857600ull * 1000000);
    EXPECT_LE(CH_MAX_DATETIME.timestampUTC() / 1000000, std::numeric_limits<uint32_t>::max());
}

// Gathers the first column of every block, which must be a String column, hence the toString in
// the date queries. The last callback empties the result, so rows received before it runs are
// dropped.
std::vector<std::string> selectStrings(ClickHouseConnect& conn, const std::string& sql) {
    std::vector<std::string> out;
    conn.select(
        sql,
        [&](const clickhouse::Block& b) {
            // A block without rows may have no columns either, so it is left before b[0] is taken.
            if (b.GetRowCount() == 0) return;
            auto col = b[0]->As<clickhouse::ColumnString>();
            for (size_t i = 0; i < b.GetRowCount(); ++i) out.emplace_back(col->At(i));
        },
        [&] { out.clear(); });
    return out;
}

TEST(DateBounds, ServerStoresBothAsTheyAre) {
    QVX_REQUIRE_CLICKHOUSE();
    ClickHouseConnect conn(serverParam());
    // The bounds are sent as epoch seconds and formatted with an explicit 'UTC', so the server's
    // own time zone does not change the result.
    const auto secs = [](const Datetime& d) { return std::to_string(d.timestampUTC() / 1000000); };
    EXPECT_EQ(
        selectStrings(conn, "SELECT toString(toDateTime(" + secs(CH_MIN_DATETIME) + ", 'UTC'))"),
        std::vector<std::string>{"1970-01-02 00:00:00"});
    EXPECT_EQ(
        selectStrings(conn, "SELECT toString(toDateTime(" + secs(CH_MAX_DATETIME) + ", 'UTC'))"),
        std::vector<std::string>{"2106-02-06 00:00:00"});
}

TEST(ChQuote, EscapesBackslashAndQuote) {
    EXPECT_EQ(chQuote(""), "''");
    EXPECT_EQ(chQuote("abc"), "'abc'");
    EXPECT_EQ(chQuote("a'b"), "'a\\'b'");
    EXPECT_EQ(chQuote("a\\b"), "'a\\\\b'");
    // Two characters become six: each gets its own backslash, plus the outer quotes. If only the
    // quote were escaped, the server would read the two backslashes as one and end the string at
    // the quote.
    EXPECT_EQ(chQuote("\\'"), "'\\\\\\''");
}

TEST(ChQuote, ServerReadsBackTheSameText) {
    QVX_REQUIRE_CLICKHOUSE();
    ClickHouseConnect conn(serverParam());
    const std::string texts[] = {
        "",
        "plain",
        "x' or '1'='1",
        "ends with backslash\\",
        "\\' both",
        "tab\tnew line\nreturn\r",
        "semi; colon -- comment /* c */",
        "\xe4\xb8\xad\xe6\x96\x87",  // UTF-8
        std::string("nul\0byte", 8),
    };
    // The result is compared as a list of one string, so the empty text too must come back as one
    // row, and the NUL text with all its 8 bytes.
    for (const std::string& t : texts) {
        EXPECT_EQ(selectStrings(conn, "SELECT " + chQuote(t)), std::vector<std::string>{t});
    }
}

}  // namespace
}  // namespace qvx::test
