// execMulti: splitting at ";", trimming each piece, skipping blank pieces,
// the retry per statement and the stop at a statement that still fails;
// and the trim rule on its own.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace qvx::test {
namespace {

struct TrimCase {
    const char* in;
    const char* out;
};

const TrimCase kTrimCases[] = {
    {"", ""},
    {"   ", ""},
    {"SELECT 1", "SELECT 1"},
    {"  SELECT 1  ", "SELECT 1"},
    {"\nSELECT 1", "\nSELECT 1"},      // leading LF stays
    {"\r\nSELECT 1", "\r\nSELECT 1"},  // leading CR stays
    {"  \nSELECT 1", "\nSELECT 1"},    // blanks before it go
    {"SELECT 1\n", "SELECT 1"},
    {"SELECT 1\n\n", "SELECT 1"},
    {"SELECT 1\r", "SELECT 1"},
    {"SELECT 1\r\n", "SELECT 1\r"},  // CRs are trimmed before LFs
    {"SELECT 1\n\r", "SELECT 1"},
    {"SELECT 1 \n", "SELECT 1 "},  // blanks are trimmed before LFs
    {"SELECT 1  \r\r", "SELECT 1  "},
    {"SELECT 1 \r\n\n", "SELECT 1 \r"},
    {"\tSELECT 1\t", "\tSELECT 1\t"},  // tabs are not blanks here
    {"\n", ""},
    {" \n ", ""},
    {"\r\n", "\r"},
};

// Control characters written out, so a failing case reads as its source.
void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.in)) << " -> "
        << ::testing::PrintToString(std::string(c.out));
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trims) {
    EXPECT_EQ(ClickHouseConnect::trimStatement(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimTest, ::testing::ValuesIn(kTrimCases));

// Statements that append one number to a table, so the table shows which of
// them ran and how often.
struct MultiTest : ::testing::Test {
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<ScratchDatabase>();
        table = db->name() + ".t";
        db->conn().exec("CREATE TABLE " + table + " (x UInt64) ENGINE = Memory");
        proxy = std::make_unique<TcpProxy>(testServer()->host, testServer()->port);
        conn = std::make_unique<ClickHouseConnect>(paramForPort(proxy->port()));
    }
    std::string add(int x) const { return "INSERT INTO " + table + " SELECT " + std::to_string(x); }
    std::vector<uint64_t> stored() {
        return selectUInt64(db->conn(), "SELECT x FROM " + table + " ORDER BY x");
    }
    // Connections made for the statements beyond the first: reconnects.
    size_t reconnects() const { return proxy->accepted() - 1; }

    std::unique_ptr<ScratchDatabase> db;
    std::string table;
    std::unique_ptr<TcpProxy> proxy;
    std::unique_ptr<ClickHouseConnect> conn;
};

TEST_F(MultiTest, RunsEachStatementOnceAndSkipsBlankPieces) {
    struct Case {
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        // The second and third pieces keep their leading LF; the last piece,
        // a lone LF, is no statement.
        {"each_followed_by_semicolon_lf", add(1) + ";\n" + add(2) + ";\n" + add(3) + ";\n"},
        {"last_piece_without_semicolon", add(1) + ";" + add(2) + ";" + add(3)},
        {"crlf_line_ends", add(1) + ";\r\n" + add(2) + ";\r\n" + add(3) + ";\r\n"},
        {"blank_pieces", ";; ;\t;\r\n;" + add(1) + ";  \n  ;" + add(2) + ";\n\n;" + add(3) + "; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        db->conn().exec("TRUNCATE TABLE " + table);
        conn->execMulti(c.text);
        EXPECT_EQ(stored(), (std::vector<uint64_t>{1, 2, 3}));
        // An empty piece sent to the server would have failed and reconnected.
        EXPECT_EQ(reconnects(), 0u);
    }
}

TEST_F(MultiTest, NothingToRun) {
    for (const char* text : {"", ";", "\n;\n", " ; ; "}) {
        conn->execMulti(text);
    }
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(reconnects(), 0u);
}

// A statement that the server refused is not run again: it was sent, and a
// statement may have done part of its work before it failed.
TEST_F(MultiTest, StopsAtStatementThatFailsAndRunsItOnce) {
    const std::string missing = db->name() + ".missing";
    try {
        conn->execMulti(add(1) + ";\nINSERT INTO " + missing + " SELECT 2;\n" + add(3) + ";\n");
        FAIL() << "the second statement should fail";
    } catch (const clickhouse::ServerException& e) {
        EXPECT_EQ(e.GetCode(), 60) << e.what();
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
    EXPECT_EQ(stored(), std::vector<uint64_t>{1}) << "the first stays done, the third never ran";
    EXPECT_EQ(reconnects(), 0u) << "no second run of the failing statement";
}

TEST_F(MultiTest, StatementOnCutLinkRunsOnceMore) {
    conn->execMulti(add(1) + ";");
    proxy->cutAll();
    conn->execMulti(add(2) + ";\n" + add(3) + ";");
    EXPECT_EQ(stored(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(reconnects(), 1u);
}

}  // namespace
}  // namespace qvx::test
