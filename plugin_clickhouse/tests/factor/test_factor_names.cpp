// The factor store's pure parts: the name test and its reserved words, the
// price-list test, escaping, the look-up key, and the driver's settings and
// pool size.
#include "factor/ClickHouseFactorDriver.h"
#include "factor/FactorNames.h"
#include "factor/FactorSql.h"

#include "quanvex/indicator/IndicatorFunctions.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace qvx;

// A valid name begins with an ASCII letter or underscore, goes on with letters, digits and
// underscores, and is not a reserved word. No length limit is met at 300 characters. The entry
// with a zero byte gives its length explicitly, as the literal would otherwise end after its first
// letter.
TEST(FactorNames, NameTestTable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"1abc", false},
        {"9", false},
        {"my-factor", false},
        {"my factor", false},
        {"na\xc3\xafve", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {"a'b", false},
        {"a;b", false},
        {"a--b", false},
        {"a\nb", false},
        {"a\\b", false},
        {"a`b", false},
        {std::string("a\0b", 3), false},
        {"_", true},
        {"_x", true},
        {"factor_1", true},
        {"MyFactor2", true},
        {std::string(300, 'x'), true},
        // Reserved words are refused only as listed, in upper case.
        {"SELECT", false},
        {"DAY", false},
        {"CLOSE", false},
        {"MIN", false},
        {"TO_START_OF_HOUR", false},
        {"CODE", false},
        {"BLOCK", false},
        {"VALUE", false},
        {"GROUP_BIT_XOR_IF", false},
        {"X509", false},
        {"select", true},
        {"day", true},
        {"Close", true},
        {"min", true},
        {"code", true},
        {"block", true},
        {"value", true},
        // The key columns of the value tables.
        {"market", true},
        {"date", true}};
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(isValidName(name), valid) << "name '" << name << "'";
    }
}

TEST(FactorNames, ReservedWordsAreTheDistinctUpperCaseWordsOfTheThreeRuns) {
    // Pins the number of distinct words, so that a word lost or added by an edit of the list is
    // noticed.
    EXPECT_EQ(reservedSqlKeywords.size(), 857u);
    for (const std::string& word : reservedSqlKeywords) {
        EXPECT_FALSE(isValidName(word)) << word;
        for (char c : word) {
            // The refusal above would also hold for a listed word with a space or hyphen, since
            // its shape alone makes it invalid. This check makes sure that each entry is a word
            // only the list can refuse.
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << word;
        }
    }
}

TEST(FactorNames, PriceListTest) {
    // An indicator without a formula counts as a price list, as does one that carries values;
    // anything computed from K-line data does not.
    EXPECT_TRUE(isPriceList(Indicator()));
    EXPECT_TRUE(isPriceList(PRICELIST({1.0, 2.0})));
    EXPECT_FALSE(isPriceList(MA(CLOSE(), 5)));
    EXPECT_FALSE(isPriceList(CLOSE()));
}

// Quotes and backslashes get a backslash, control characters their short escape or, lacking one,
// two upper-case hex digits, so byte 1 becomes \x01. Double quotes and bytes from 0x80 on pass
// unchanged, which keeps UTF-8 text intact.
TEST(FactorSql, EscapingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"it's", "it\\'s"},
        {"\\", "\\\\"},
        {"a\tb", "a\\tb"},
        {std::string("\0", 1), "\\0"},
        {"\a\b\n\v\f\r", "\\a\\b\\n\\v\\f\\r"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"say \"hi\"", "say \"hi\""},
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
        {"\x80\xff", "\x80\xff"},
        {"'); DROP TABLE t; --", "\\'); DROP TABLE t; --"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeSqlString(in), out) << in;
    EXPECT_EQ(sqlString("it's"), "'it\\'s'");
}

TEST(FactorSql, IdentifiersAreBackquotedAndKeysUpperCaseAsciiOnly) {
    EXPECT_EQ(sqlIdentifier("factor_day"), "`factor_day`");
    // Inside backquotes the backquote and the backslash are what needs escaping; a single quote
    // has no meaning there.
    EXPECT_EQ(sqlIdentifier("a`b\\c"), "`a\\`b\\\\c`");
    EXPECT_EQ(factorKey("abc_Def1"), "ABC_DEF1");
    // Only the ASCII t changes; the bytes of the accented letters stay, so the key does not depend
    // on a locale.
    EXPECT_EQ(factorKey("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");
    // The key only changes case and escapes nothing: the quote is still in it.
    EXPECT_EQ(factorKey("x' or 'y"), "X' OR 'Y");
}

// Settings arrive as text, and the port and the time-outs leave as int. Missing ones get the
// defaults.
TEST(FactorDriverSettings, DefaultsAndStrictPort) {
    const Parameter defaults = ClickHouseFactorDriver::connectParameter(Parameter());
    EXPECT_EQ(defaults.get<std::string>("host"), "127.0.0.1");
    EXPECT_EQ(defaults.get<std::string>("usr"), "default");
    EXPECT_EQ(defaults.get<std::string>("pwd"), "");
    EXPECT_EQ(defaults.get<std::string>("db"), "qvx_data");
    EXPECT_EQ(defaults.get<int>("port"), 9000);
    EXPECT_EQ(defaults.get<int>("recv_timeout"), 300);
    EXPECT_EQ(defaults.get<int>("send_timeout"), 300);

    Parameter given;
    given.set<std::string>("host", "db.example");
    given.set<std::string>("usr", "u");
    given.set<std::string>("pwd", "p");
    given.set<std::string>("db", "mine");
    // A sign is accepted and no range is checked: -1 and 0 come through as they are.
    for (const auto& [text, port] : std::vector<std::pair<std::string, int>>{
             {"+9000", 9000}, {"-1", -1}, {"9001", 9001}, {"0", 0}}) {
        given.set<std::string>("port", text);
        const Parameter p = ClickHouseFactorDriver::connectParameter(given);
        EXPECT_EQ(p.get<int>("port"), port) << text;
        EXPECT_EQ(p.get<std::string>("host"), "db.example");
        EXPECT_EQ(p.get<std::string>("db"), "mine");
    }
    // The whole text must be one decimal int. Spaces, a fraction and a hex prefix are refused, and
    // 4294967296 is 2 to the power of 32, too large for an int.
    for (const std::string bad : {"", "9000 ", " 9000", "90a0", "9000.0", "4294967296", "0x10"}) {
        given.set<std::string>("port", bad);
        EXPECT_THROW(ClickHouseFactorDriver::connectParameter(given), boost::bad_lexical_cast)
            << "'" << bad << "'";
    }
}

TEST(FactorDriverSettings, TimeOutsInWholeSeconds) {
    for (const auto& [text, seconds] :
         std::vector<std::pair<std::string, int>>{{"0", 0}, {"2", 2}, {"+30", 30}}) {
        Parameter p;
        // One time-out is given as text and the other as an int: both forms must give the same
        // seconds.
        p.set<std::string>("recv_timeout", text);
        p.set<int>("send_timeout", seconds);
        const Parameter got = ClickHouseFactorDriver::connectParameter(p);
        EXPECT_EQ(got.get<int>("recv_timeout"), seconds) << text;
        EXPECT_EQ(got.get<int>("send_timeout"), seconds) << text;
    }
    Parameter p;
    p.set<std::string>("recv_timeout", "2s");
    EXPECT_THROW(ClickHouseFactorDriver::connectParameter(p), boost::bad_lexical_cast);
    p.set<std::string>("recv_timeout", "-1");
    // -1 is a readable number, so the conversion succeeds and a check of its own refuses it, with
    // another exception type than "2s" gives. A port of -1 meets no such check.
    EXPECT_THROW(ClickHouseFactorDriver::connectParameter(p), qvx::exception);
}

// Even the port must be given as text: the int 9000 is refused although the value would be a
// usable port. The message has to name the setting, hence the catch in place of EXPECT_THROW.
TEST(FactorDriverSettings, ASettingThatIsNoTextThrows) {
    for (const std::string key : {"host", "usr", "pwd", "db", "port"}) {
        Parameter p;
        p.set<int>(key, 9000);
        try {
            ClickHouseFactorDriver::connectParameter(p);
            FAIL() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "failed conversion param: " + key);
        }
    }
}

// The pool follows the thread count between 1 and 20. A count of 0, which the standard library may
// report when it cannot tell, still gives one connection, and 32 threads share 20.
TEST(FactorDriverSettings, PoolHoldsOneToTwentyConnections) {
    for (const auto& [threads, size] :
         std::vector<std::pair<unsigned, size_t>>{{0, 1}, {1, 1}, {4, 4}, {20, 20}, {32, 20}}) {
        EXPECT_EQ(ClickHouseFactorDriver::poolSizeFor(threads), size) << threads;
    }
}
