// The set-up step told for a database or table the server lacks, in the
// texts of 18.16 and of current servers.
#include "common_clickhouse/SetupHint.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace qvx;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Code 81 is the server's unknown-database error. All five wordings must give the same step: the
// name is told without its back quotes, and in the last text it is the missing qvx_data, not the
// suggested qvx_base.
TEST(SetupHint, AMissingDatabaseIsNamedWithTheStepsThatMakeBothDatabases) {
    // 18.16's texts, then current servers'.
    const char* texts[] = {
        "DB::Exception: Database qvx_data doesn't exist",
        "Code: 81, e.displayText() = DB::Exception: Database qvx_data doesn't exist, e.what() = "
        "DB::Exception",
        "DB::Exception: Database `qvx_data` does not exist. (UNKNOWN_DATABASE)",
        "Code: 81. DB::Exception: Database qvx_data does not exist. (UNKNOWN_DATABASE) (version "
        "24.8.4.13 (official build))",
        "Code: 81. DB::Exception: Database qvx_data does not exist. Maybe you meant qvx_base?. "
        "(UNKNOWN_DATABASE)"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string step = setupStepFor(81, text);
        // Without a second argument for the setting's name, the step blames the driver's "db"
        // setting. A later test passes another name.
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
        // The server's own text stays whole in front and the step follows in parentheses, so
        // nothing of the original error is lost.
        EXPECT_EQ(withSetupStep(81, text), std::string(text) + " (" + step + ")");
    }
}

// Code 60 is the server's unknown-table error. The table's name decides which of two steps is
// told: the schema script for base-information tables, or setConfig for K-data, time-line and
// transaction tables.
TEST(SetupHint, AMissingTableIsNamedWithTheStepThatMakesIt) {
    struct Case {
        const char* text;
        // The table as the step must print it: back quotes are dropped, and the database is there
        // only if the text gives it. `qvx_base`.`stkweight` becomes qvx_base.stkweight, while a
        // bare 'stock' stays stock.
        const char* named;
        const char* step;
    };
    const char* base = "common_clickhouse/sql/base_schema.sql";
    const char* data = "bulkferry's setConfig";
    // The rows with a bare 'stock' or 'transdata' show that the table name alone is enough to
    // choose the step. The holiday row also names qvx_base.stock as a suggestion, which must not
    // be taken for the missing table.
    const Case cases[] = {
        // 18.16
        {"DB::Exception: Table qvx_base.zh_bond10 doesn't exist..", "qvx_base.zh_bond10", base},
        {"DB::Exception: Table qvx_data.day_k doesn't exist..", "qvx_data.day_k", data},
        {"Code: 60, e.displayText() = DB::Exception: Table qvx_base.stock doesn't exist., "
         "e.what() = DB::Exception",
         "qvx_base.stock", base},
        // current servers, without and with the new query analyzer
        {"DB::Exception: Table `qvx_base`.`stkweight` does not exist. (UNKNOWN_TABLE)",
         "qvx_base.stkweight", base},
        {"Code: 60. DB::Exception: Table qvx_base.holiday does not exist. Maybe you meant "
         "qvx_base.stock?. (UNKNOWN_TABLE)",
         "qvx_base.holiday", base},
        {"Code: 60. DB::Exception: Unknown table expression identifier 'stock' in scope SELECT "
         "market, code, name FROM stock. (UNKNOWN_TABLE)",
         "stock", base},
        {"Code: 60. DB::Exception: Unknown table expression identifier 'qvx_data.min5_k' in scope "
         "SELECT count() FROM qvx_data.min5_k WHERE market = 'SH'. (UNKNOWN_TABLE) (version "
         "24.3.1.1)",
         "qvx_data.min5_k", data},
        // the time-line and transaction tables, in the wordings above
        {"DB::Exception: Table qvx_data.timeline doesn't exist..", "qvx_data.timeline", data},
        {"DB::Exception: Table qvx_data.transdata doesn't exist..", "qvx_data.transdata", data},
        {"DB::Exception: Table `qvx_data`.`timeline` does not exist. (UNKNOWN_TABLE)",
         "qvx_data.timeline", data},
        {"Code: 60. DB::Exception: Unknown table expression identifier 'transdata' in scope "
         "SELECT count(1) FROM transdata WHERE market = 'SH'. (UNKNOWN_TABLE)",
         "transdata", data},
        {"Code: 60. DB::Exception: There is no table `qvx_data`.`transdata` on this server. "
         "(UNKNOWN_TABLE)",
         "qvx_data.transdata", data},
        // a wording of none of these: the table of ours that the text names
        {"Code: 60. DB::Exception: There is no table `qvx_base`.`stkfinance` on this server. "
         "(UNKNOWN_TABLE)",
         "qvx_base.stkfinance", base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string step = setupStepFor(60, c.text);
        // The words on both sides pin the whole name: for a bare 'stock', a step that said
        // qvx_base.stock would not match.
        EXPECT_TRUE(contains(step, std::string(" table ") + c.named + " is missing: ")) << step;
        EXPECT_TRUE(contains(step, c.step)) << step;
    }
    // A table of neither kind, and any other failure, get no step.
    EXPECT_EQ(setupStepFor(60, "DB::Exception: Table db.mine doesn't exist.."), "");
    // The table the text names is not ours, though the query reads one.
    EXPECT_EQ(setupStepFor(60,
                           "Code: 60. DB::Exception: Unknown table expression identifier 'mine' "
                           "in scope SELECT * FROM mine, stock. (UNKNOWN_TABLE)"),
              "");
    // Codes other than 60 and 81 give an empty step, and withSetupStep then returns the text as it
    // came, without empty parentheses.
    EXPECT_EQ(setupStepFor(516, "DB::Exception: default: Authentication failed"), "");
    EXPECT_EQ(withSetupStep(62, "DB::Exception: Syntax error"), "DB::Exception: Syntax error");
}

TEST(SetupHint, AServerExceptionPassesOnWithTheStepOnceAndOthersUnchanged) {
    // Builds the exception the client library throws for a server error. ServerException takes
    // ownership of the record, and its what() gives display_text, the text the guards read and
    // extend.
    auto serverError = [](int code, const std::string& text) {
        auto e = std::make_unique<clickhouse::Exception>();
        e->code = code;
        e->name = "DB::Exception";
        e->display_text = text;
        return clickhouse::ServerException(std::move(e));
    };
    const std::string missing = "DB::Exception: Table qvx_data.week_k doesn't exist.";
    // The expected text is made by withSetupStep itself, so this test checks only how the guard
    // passes it on; the wording is checked in the tests above.
    const std::string told = withSetupStep(60, missing);
    // Through two guards, as a read inside an add: the step comes once.
    try {
        // The inner guard adds the step and the outer one sees a text that already has it. Without
        // that recognition the message would end with the same step twice.
        withSetupStepOnFailure(
            [&] { withSetupStepOnFailure([&] { throw serverError(60, missing); }); });
        // ADD_FAILURE does not leave the test, so the cases below still run.
        ADD_FAILURE() << "nothing thrown";
    } catch (const clickhouse::ServerException& e) {
        EXPECT_EQ(std::string(e.what()), told);
        // The type and the code survive the rewording, so a caller that catches ServerException
        // and compares the code with 60 works as before.
        EXPECT_EQ(e.GetCode(), 60);
    }
    // The setting that named a missing database is the caller's.
    try {
        // The second argument takes the place of the "db" setting in the parentheses. The text
        // also lacks the usual "DB::Exception: " start, and the database is still found in it.
        withSetupStepOnFailure([&] { throw serverError(81, "Database qvx_base doesn't exist"); },
                               "setConfig's baseinfo_db");
    } catch (const clickhouse::ServerException& e) {
        EXPECT_TRUE(contains(e.what(), "no database qvx_base (setConfig's baseinfo_db): "))
            << e.what();
    }
    // Any other exception, and a server's of another cause, pass unchanged.
    EXPECT_THROW(withSetupStepOnFailure([] { throw std::runtime_error("lost"); }),
                 std::runtime_error);
    try {
        // A server error with no step to tell must keep its exact text, even though it has the
        // type that the guard handles.
        withSetupStepOnFailure([&] { throw serverError(62, "DB::Exception: Syntax error"); });
    } catch (const clickhouse::ServerException& e) {
        EXPECT_EQ(std::string(e.what()), "DB::Exception: Syntax error");
    }
    // The guard hands back the result of the callable, so a read that returns a value can be
    // wrapped in place.
    EXPECT_EQ(withSetupStepOnFailure([] { return 7; }), 7);
}
