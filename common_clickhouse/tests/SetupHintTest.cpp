// The set-up step told for a database or table the server lacks, in the
// texts of 18.16 and of current servers.
#include "common_clickhouse/SetupHint.h"

#include <gtest/gtest.h>

#include <string>

using namespace qvx;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(SetupHint, AMissingDatabaseIsNamedWithTheStepsThatMakeBothDatabases) {
    const char* texts[] = {"DB::Exception: Database qvx_data doesn't exist",
                           "DB::Exception: Database `qvx_data` does not exist. (UNKNOWN_DATABASE)"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string step = setupStepFor(81, text);
        EXPECT_TRUE(
            contains(step, "the server has no database qvx_data (the driver's \"db\" setting): "))
            << step;
        EXPECT_TRUE(contains(step,
                             "common_clickhouse/sql/base_schema.sql makes the "
                             "base-information database qvx_base"))
            << step;
        EXPECT_TRUE(contains(step, "bulkferry's setConfig makes the K-data database qvx_data"))
            << step;
        EXPECT_TRUE(contains(step, "\"Your own market in ClickHouse\" in the README")) << step;
        EXPECT_EQ(withSetupStep(81, text), std::string(text) + " (" + step + ")");
    }
}

TEST(SetupHint, AMissingTableIsNamedWithTheStepThatMakesIt) {
    struct Case {
        const char* text;
        const char* named;
        const char* step;
    };
    const Case cases[] = {
        {"DB::Exception: Table qvx_base.zh_bond10 doesn't exist..", "qvx_base.zh_bond10",
         "common_clickhouse/sql/base_schema.sql"},
        {"DB::Exception: Table `qvx_base`.`stkweight` does not exist. (UNKNOWN_TABLE)",
         "qvx_base.stkweight", "common_clickhouse/sql/base_schema.sql"},
        {"DB::Exception: Table qvx_data.day_k doesn't exist..", "qvx_data.day_k",
         "bulkferry's setConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string step = setupStepFor(60, c.text);
        EXPECT_TRUE(contains(step, std::string(" table ") + c.named + " is missing: ")) << step;
        EXPECT_TRUE(contains(step, c.step)) << step;
    }
    // A table of neither kind, and any other failure, get no step.
    EXPECT_EQ(setupStepFor(60, "DB::Exception: Table db.mine doesn't exist.."), "");
    EXPECT_EQ(setupStepFor(516, "DB::Exception: default: Authentication failed"), "");
    EXPECT_EQ(withSetupStep(62, "DB::Exception: Syntax error"), "DB::Exception: Syntax error");
}
