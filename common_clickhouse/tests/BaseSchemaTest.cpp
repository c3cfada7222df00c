// The base-information schema as statements: every table the drivers read,
// the database renamed, the built-in stock types on request; and on the
// server, a set-up that a second run leaves as it was.
#include "common_clickhouse/sql/BaseSchema.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/ChTestEnv.h"

#include <gtest/gtest.h>

#include <regex>

namespace qvx::test {
namespace {

// Checks the generated schema statements first as plain text, without a server, and then by
// running them on a scratch database. The text test picks the table names out of the statements
// with createdTables and compares them in order; the server test runs the whole list twice and
// counts what is there afterwards.
std::vector<std::string> createdTables(const std::vector<std::string>& statements,
                                       const std::string& db) {
    std::vector<std::string> tables;
    // The database name goes into the pattern unescaped, so it must hold no regex characters.
    // Statements of another form, such as the INSERT, are passed over.
    const std::regex create("^CREATE TABLE IF NOT EXISTS " + db + "\\.(\\w+) \\(");
    for (const std::string& s : statements) {
        std::smatch m;
        if (std::regex_search(s, m, create)) tables.push_back(m[1]);
    }
    return tables;
}

TEST(BaseSchema, StatementsOfTheShippedFile) {
    const std::vector<std::string> all = baseSchemaStatements();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "CREATE DATABASE IF NOT EXISTS qvx_base");
    EXPECT_EQ(createdTables(all, "qvx_base"),
              (std::vector<std::string>{"stock", "stocktypeinfo", "market", "holiday", "stkweight",
                                        "stkfinance", "zh_bond10", "historyfinancefield",
                                        "historyfinance", "block", "blockindex"}));
    // One CREATE DATABASE, eleven tables and one INSERT.
    ASSERT_EQ(all.size(), 13u);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(all.back().rfind("INSERT INTO qvx_base.stocktypeinfo ", 0), 0u);
    for (const std::string& s : all) {
        EXPECT_EQ(s.find("--"), std::string::npos) << s;
        EXPECT_EQ(s.find(';'), std::string::npos) << s;
    }

    // With false the INSERT is left out, hence 12 statements instead of 13.
    const std::vector<std::string> renamed = baseSchemaStatements("qvx_other_base", false);
    ASSERT_EQ(renamed.size(), 12u);
    EXPECT_EQ(renamed.front(), "CREATE DATABASE IF NOT EXISTS qvx_other_base");
    EXPECT_EQ(createdTables(renamed, "qvx_other_base").size(), 11u);
    for (const std::string& s : renamed) {
        // The new name does not itself contain qvx_base, so a hit means a place where the rename
        // was missed.
        EXPECT_EQ(s.find("qvx_base"), std::string::npos) << s;
    }
    EXPECT_EQ(baseSchemaTable("x", "holiday"),
              "CREATE TABLE IF NOT EXISTS x.holiday (date Int32) ENGINE = MergeTree() ORDER BY "
              "date");
    EXPECT_EQ(baseSchemaTable("x", "nosuch"), "");
}

TEST(BaseSchema, BuiltInStockTypesGoInOnce) {
    QVX_REQUIRE_CLICKHOUSE();
    ScratchDatabase db("qvx_schema");
    // The second run must change nothing: rows inserted again would double the sum and the count
    // below.
    for (int run = 0; run < 2; ++run) {
        for (const std::string& s : baseSchemaStatements(db.name())) db.conn().exec(s);
    }
    EXPECT_EQ(selectCount(db.conn(),
                          "SELECT count() FROM system.tables WHERE database = '" + db.name() + "'",
                          "system"),
              11u);
    // The reserved types of addStockType: 0..9, 11 and 999.
    EXPECT_EQ(
        selectCount(db.conn(), "SELECT toUInt64(sum(type)) FROM " + db.name() + ".stocktypeinfo",
                    db.name()),
        45u + 11u + 999u);
    // The sum alone would miss a repeated row of type 0; the count catches it: 10 + 1 + 1.
    EXPECT_EQ(
        selectCount(db.conn(), "SELECT count() FROM " + db.name() + ".stocktypeinfo", db.name()),
        12u);
    EXPECT_EQ(selectCount(db.conn(),
                          "SELECT count() FROM " + db.name() +
                              ".stocktypeinfo WHERE type = 1 AND precision = 2 AND tick = 0.01 "
                              "AND minTradeNumber = 100 AND description = 'A share'",
                          db.name()),
              1u);
}

}  // namespace
}  // namespace qvx::test
