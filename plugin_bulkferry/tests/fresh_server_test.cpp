// Tests that need a server of their own: the schema on an empty server, a
// day_k of the older fixed-width layout, a K-line table whose reads fail, a
// derived table whose inserts fail, adds to tables that are missing, and the
// README's set-up of a fresh server with a market of one's own.
// FreshServer.Run starts a private server with with-clickhouse.sh and runs the
// FreshServerCase tests of this same program against it; they change qvx_data
// in ways that other programs sharing a server must not see.
#include "test_env.h"

#include "demo/import_own_data.h"
#include "quanvex/KData.h"
#include "quanvex/KQuery.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace qvx;
using namespace bftest;

constexpr const char* kFreshEnv = "QVX_BF_FRESH_SERVER";

// In name order, as system.tables lists them below.
const std::vector<std::string> kTables = {
    "day_k", "halfyear_k", "hour2_k",   "min15_k",  "min30_k",   "min5_k", "min60_k",
    "min_k", "month_k",    "quarter_k", "timeline", "transdata", "week_k", "year_k"};

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fenced blocks of one language in the README section that starts with
// the heading, up to the next heading of its level.
std::vector<std::string> readmeBlocks(const std::string& heading, const std::string& language) {
    const std::string readme = fileText(std::string(QVX_SOURCE_DIR) + "/README.md");
    const size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    const size_t end = readme.find("\n## ", start + 1);
    const std::string section = readme.substr(start, end - start);
    std::vector<std::string> blocks;
    const std::string open = "```" + language + "\n";
    for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at)) {
        at += open.size();
        const size_t close = section.find("```", at);
        blocks.push_back(section.substr(at, close - at));
        at = close;
    }
    return blocks;
}

// Every fenced block of one language in the whole README, each with the
// block of `output` that follows it next, if the next block is of that
// language ("" when it is not).
std::vector<std::pair<std::string, std::string>> readmeBlocksWithOutput(const std::string& language,
                                                                        const std::string& output) {
    const std::string readme = fileText(std::string(QVX_SOURCE_DIR) + "/README.md");
    std::vector<std::pair<std::string, std::string>> blocks;
    const std::string open = "\n```" + language + "\n";
    const std::string shown = "```" + output + "\n";
    for (size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at)) {
        at += open.size();
        const size_t close = readme.find("\n```", at - 1);
        std::string block = readme.substr(at, close + 1 - at);
        std::string after;
        const size_t next = readme.find("\n```", close + 4);
        if (next != std::string::npos && readme.compare(next + 1, shown.size(), shown) == 0) {
            const size_t from = next + 1 + shown.size();
            after = readme.substr(from, readme.find("\n```", from - 1) + 1 - from);
        }
        blocks.emplace_back(std::move(block), std::move(after));
        at = close + 4;
    }
    return blocks;
}

// The blank-separated words of a text.
std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// What a command prints on its standard output, and its exit status.
std::pair<std::string, int> commandOutput(const std::string& cmd) {
    std::string output;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return {output, -1};
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    const int status = pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string selfPath() {
    std::array<char, 4096> buf{};
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

TEST(FreshServer, Run) {
    QVX_REQUIRE_CLICKHOUSE();
    if (std::getenv(kFreshEnv)) GTEST_SKIP() << "already inside the fresh server";
    const std::string cmd = std::string(kFreshEnv) + "=1 bash '" + QVX_WITH_CLICKHOUSE + "' '" +
                            selfPath() + "' --gtest_filter='FreshServerCase.*' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 6 tests"), std::string::npos) << output;
}

class FreshServerCase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(kFreshEnv)) GTEST_SKIP() << "runs inside FreshServer.Run only";
        QVX_REQUIRE_CLICKHOUSE();
        imp = importer();
        ASSERT_NE(imp, nullptr);
    }
    std::vector<std::string> tables() {
        std::vector<std::string> out;
        for (auto& r :
             chRows("select name from system.tables where database='qvx_data' order by name")) {
            out.push_back(r[0]);
        }
        return out;
    }
    ImportKDataToClickHousePluginInterface* imp = nullptr;
};

// Runs first: the server is still empty.
TEST_F(FreshServerCase, SchemaOnAnEmptyServer) {
    ASSERT_EQ(chCount("select count() from system.databases where name='qvx_data'"), 0u);
    for (int run = 0; run < 2; ++run) {
        LogCapture log;
        EXPECT_TRUE(configure());
        EXPECT_TRUE(log.contains(
            spdlog::level::info,
            "qvx_data 全部 14 张表 market/code 为 String 结构：按 market<=4 / code<=16 导入。"))
            << "run " << run;
        EXPECT_EQ(log.count(spdlog::level::err), 0u) << "run " << run;
        EXPECT_EQ(tables(), kTables);
    }
    EXPECT_EQ(chCount("select count() from system.columns where database='qvx_data' and "
                      "name='market' and type='String'"),
              14u);
}

// A day_k made by an earlier version of the system, with FixedString keys.
TEST_F(FreshServerCase, OlderFixedWidthDayTable) {
    chExec("DROP TABLE IF EXISTS qvx_data.day_k");
    chExec(
        "CREATE TABLE qvx_data.day_k (`market` FixedString(2), `code` FixedString(6), "
        "`date` DateTime, `open` UInt32, `high` UInt32, `low` UInt32, `close` UInt32, "
        "`amount` UInt64, `volume` UInt64) ENGINE = MergeTree() PARTITION BY market "
        "ORDER BY (market, code, date)");
    LogCapture log;
    ASSERT_TRUE(configure());
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "检测到 1/14 张 qvx_data 表 market/code 仍为旧库 FixedString "
                             "结构：这些表可正常导入，但受物理"
                             "宽度限制 market<=2 / code<=6；如需 market<=4 / code<=16，请将其由 "
                             "FixedString 迁移为 String"
                             "（新建 String 表 -> INSERT SELECT 旧数据 -> RENAME）。"));

    // A code shorter than the width is stored padded and still found again.
    const KRecordList first = {seededBar(Datetime(2024, 1, 2), 1),
                               seededBar(Datetime(2024, 1, 3), 2)};
    imp->addKRecordList("sh", "6001", first, KQuery::DAY);
    EXPECT_EQ(imp->getLastDatetime("SH", "6001", KQuery::DAY), Datetime(2024, 1, 3));
    imp->addKRecordList("SH", "6001",
                        {seededBar(Datetime(2024, 1, 3), 3), seededBar(Datetime(2024, 1, 4), 4)},
                        KQuery::DAY);
    EXPECT_EQ(chCount("select count() from qvx_data.day_k where toStringCutToZero(code)='6001'"),
              3u);

    try {
        imp->addKRecordList("ABC", "6001", first, KQuery::DAY);
        ADD_FAILURE() << "a three-letter market fits FixedString(2)";
    } catch (const qvx::exception& e) {
        EXPECT_NE(
            std::string(e.what()).find(
                "market 'ABC' too long for legacy FixedString(2) qvx_data table (max 2, got 3)."),
            std::string::npos)
            << e.what();
    }
    EXPECT_THROW(imp->addKRecordList("SH", "6000001", first, KQuery::DAY), qvx::exception);
    // Other tables keep the wider keys.
    EXPECT_NO_THROW(imp->addKRecordList("ABC", "6000001", first, KQuery::MIN));

    // Derived rows are read from the fixed-width day rows (a Monday row
    // closes the week); removal finds the padded keys too.
    const KRecordList monday = {seededBar(Datetime(2024, 1, 8), 5)};
    imp->addKRecordList("SH", "6001", monday, KQuery::DAY);
    imp->updateIndex("SH", "6001", KQuery::DAY);
    EXPECT_EQ(storedKRows("week_k", "SH", "6001").size(), 1u);
    log.clear();
    imp->remove("SH", "6001", KQuery::DAY, Datetime(2024, 1, 4));
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(chCount("select count() from qvx_data.day_k where toStringCutToZero(code)='6001'"),
              2u);
    // The week is open again.
    EXPECT_TRUE(storedKRows("week_k", "SH", "6001").empty());
    imp->addKRecordList("SH", "6001", monday, KQuery::DAY);
    imp->updateIndex("SH", "6001", KQuery::DAY);
    const auto weeks = storedKRows("week_k", "SH", "6001");
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0].substr(0, 10), "2024-01-05");

    chExec("DROP TABLE qvx_data.day_k");
    ASSERT_TRUE(configure());
}

// When the last-date query fails the add stops: writing every record would
// store again what is already there.
TEST_F(FreshServerCase, FailedLastDateStopsTheAdd) {
    chExec("DROP TABLE IF EXISTS qvx_data.min60_k");
    // Reads of a File table fail until its file exists.
    chExec(
        "CREATE TABLE qvx_data.min60_k (`market` String, `code` String, `date` DateTime, "
        "`open` UInt32, `high` UInt32, `low` UInt32, `close` UInt32, `amount` UInt64, "
        "`volume` UInt64) ENGINE = File(Native)");
    ASSERT_TRUE(configure());
    LogCapture log;
    imp->addKRecordList("SH", "600000", {seededBar(Datetime(2024, 1, 2, 10, 30), 1)},
                        KQuery::MIN60);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed get last datetime SH600000 MIN60! "));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed add krecords SH600000 MIN60! "));
    for (const auto& r : log.records()) {
        if (r.message.find("Failed add krecords") != std::string::npos) {
            // The failure is the read's, not that of an insert.
            EXPECT_NE(r.message.find("Cannot open file"), std::string::npos) << r.message;
        }
    }
    EXPECT_ANY_THROW(chCount("select count() from qvx_data.min60_k"));

    chExec("DROP TABLE qvx_data.min60_k");
    ASSERT_TRUE(configure());
}

// A derived table that refuses its insert ends the run there: the tables
// built before it keep their rows, the ones after it are not built.
TEST_F(FreshServerCase, FailedInsertSkipsTheLaterTargets) {
    chExec("DROP TABLE IF EXISTS qvx_data.month_k");
    // The last-date query works on it; an insert of K-line rows does not.
    chExec(
        "CREATE TABLE qvx_data.month_k (`market` String, `code` String, `date` DateTime) "
        "ENGINE = MergeTree() ORDER BY (market, code, date)");
    ASSERT_TRUE(configure());
    const std::string code = "MF1";
    imp->addKRecordList("SH", code,
                        {seededBar(Datetime(2024, 1, 2), 1), seededBar(Datetime(2024, 1, 9), 2),
                         seededBar(Datetime(2024, 2, 1), 3)},
                        KQuery::DAY);
    LogCapture log;
    imp->updateIndex("sh", code, KQuery::DAY);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed update index sh" + code + " DAY! "));
    EXPECT_EQ(storedKRows("week_k", "SH", code).size(), 2u);
    EXPECT_EQ(chCount("select count() from qvx_data.month_k"), 0u);
    for (const char* t : {"quarter_k", "halfyear_k", "year_k"}) {
        EXPECT_TRUE(storedKRows(t, "SH", code).empty()) << t;
    }

    chExec("DROP TABLE qvx_data.month_k");
    ASSERT_TRUE(configure());
}

// Every add, and the last-date question, on a qvx_data without the table it
// writes or reads (the time-line and transaction tables among them): every
// error line of the failure names the step that makes the table.
TEST_F(FreshServerCase, EveryAddToAMissingTableNamesTheStepThatMakesIt) {
    ASSERT_TRUE(configure());
    const std::string code = "MT1";
    const KRecordList days = {seededBar(Datetime(2024, 1, 2), 1),
                              seededBar(Datetime(2024, 1, 9), 2)};
    const KRecordList minutes = {seededBar(Datetime(2024, 1, 2, 9, 35), 1),
                                 seededBar(Datetime(2024, 1, 2, 15, 0), 2),
                                 seededBar(Datetime(2024, 1, 3, 9, 35), 3)};
    const std::vector<TimeLineRecord> line = {TimeLineRecord(Datetime(2024, 1, 2, 9, 31), 10, 5)};
    const std::vector<TransRecord> trades = {TransRecord(Datetime(2024, 1, 2, 9, 31), 10, 5, 1)};
    using Add = std::pair<std::string, std::function<void()>>;
    auto krecords = [&](const KQuery::KType& ktype) {
        const KRecordList& bars =
            ktype.rfind("MIN", 0) == 0 || ktype == KQuery::HOUR2 ? minutes : days;
        return std::vector<Add>{
            {"addKRecordList", [=] { imp->addKRecordList("SH", code, bars, ktype); }},
            {"getLastDatetime", [=] { imp->getLastDatetime("SH", code, ktype); }}};
    };
    // The derived tables are also written by the update from their base.
    auto derived = [&](const KQuery::KType& ktype, const KQuery::KType& base) {
        std::vector<Add> adds = krecords(ktype);
        adds.emplace_back("updateIndex", [=] {
            imp->addKRecordList("SH", code, base == KQuery::DAY ? days : minutes, base);
            imp->updateIndex("SH", code, base);
        });
        return adds;
    };
    const std::vector<std::pair<std::string, std::vector<Add>>> cases = {
        {"day_k", krecords(KQuery::DAY)},
        {"week_k", derived(KQuery::WEEK, KQuery::DAY)},
        {"month_k", derived(KQuery::MONTH, KQuery::DAY)},
        {"quarter_k", derived(KQuery::QUARTER, KQuery::DAY)},
        {"halfyear_k", derived(KQuery::HALFYEAR, KQuery::DAY)},
        {"year_k", derived(KQuery::YEAR, KQuery::DAY)},
        {"min_k", krecords(KQuery::MIN)},
        {"min5_k", krecords(KQuery::MIN5)},
        {"min15_k", derived(KQuery::MIN15, KQuery::MIN5)},
        {"min30_k", derived(KQuery::MIN30, KQuery::MIN5)},
        {"min60_k", derived(KQuery::MIN60, KQuery::MIN5)},
        {"hour2_k", derived(KQuery::HOUR2, KQuery::MIN5)},
        {"timeline",
         {{"addTimeLineList", [&] { imp->addTimeLineList("SH", code, line); }},
          {"getLastDatetime", [&] { imp->getLastDatetime("SH", code, KQuery::TIMELINE); }}}},
        {"transdata",
         {{"addTransList", [&] { imp->addTransList("SH", code, trades); }},
          {"getLastDatetime", [&] { imp->getLastDatetime("SH", code, KQuery::TRANS); }}}},
    };
    ASSERT_EQ(cases.size(), kTables.size());
    for (const auto& [table, adds] : cases) {
        const std::string step =
            "(the K-data table qvx_data." + table +
            " is missing: bulkferry's setConfig makes the K-data database qvx_data with its "
            "tables; see \"Your own market in ClickHouse\" in the README)";
        for (const auto& [name, add] : adds) {
            SCOPED_TRACE(table + " " + name);
            chExec("DROP TABLE qvx_data." + table);
            LogCapture log;
            add();
            // Each line of the failure (the last-date question's and the
            // add's) carries the step.
            EXPECT_GE(log.count(spdlog::level::err), 1u);
            EXPECT_EQ(log.count(spdlog::level::err, step), log.count(spdlog::level::err));
            // setConfig makes the table again, as the step says.
            ASSERT_TRUE(configure());
            EXPECT_EQ(tables(), kTables);
        }
    }
}

// On a server without qvx_base, the README's commands and its C++ example
// (compiled here from the same file) give a market that the stock manager
// loads with every stock; a stock of a type without a row is reported.
TEST_F(FreshServerCase, ReadmeSetUpAndImportGiveALoadedMarket) {
    ASSERT_EQ(chCount("select count() from system.databases where name='qvx_base'"), 0u);
    const std::string heading = "## Your own market in ClickHouse";
    const std::vector<std::string> cpp = readmeBlocks(heading, "cpp");
    ASSERT_EQ(cpp.size(), 1u);
    const std::string example = fileText(std::string(QVX_SOURCE_DIR) + "/demo/import_own_data.h");
    const std::string pragma = "#pragma once\n\n";
    ASSERT_NE(example.find(pragma), std::string::npos);
    EXPECT_EQ(cpp[0], example.substr(example.find(pragma) + pragma.size()));

    const auto server = *testServer();
    const std::string client =
        "clickhouse-client --host " + server.host + " --port " + std::to_string(server.port);
    size_t commands = 0;
    for (const std::string& block : readmeBlocks(heading, "sh")) {
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
            const std::string program = "clickhouse-client";
            ASSERT_EQ(line.rfind(program, 0), 0u) << line;
            const std::string cmd = "cd '" + std::string(QVX_SOURCE_DIR) + "' && " + client +
                                    line.substr(program.size());
            // Twice: the set-up changes nothing the second time.
            if (commands == 0) {
                ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            }
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            ++commands;
        }
    }
    EXPECT_EQ(commands, 2u);
    EXPECT_EQ(chCount("select count() from qvx_base.stocktypeinfo"), 12u);

    LogCapture log;
    ASSERT_TRUE(importMyMarket(plugins(), server.host, server.port));
    EXPECT_EQ(log.count(spdlog::level::err), 0u);

    // Every SQL example of the README runs on this server, and one followed
    // by a text block prints the rows that block shows.
    const auto sql = readmeBlocksWithOutput("sql", "text");
    ASSERT_FALSE(sql.empty());
    size_t shown = 0;
    for (const auto& [statements, rows] : sql) {
        SCOPED_TRACE(statements);
        const std::string file = ::testing::TempDir() + "readme_example.sql";
        std::ofstream(file) << statements;
        const auto [printed, status] = commandOutput(client + " --multiquery < '" + file + "'");
        EXPECT_EQ(status, 0) << printed;
        if (!rows.empty()) {
            EXPECT_EQ(wordsOf(printed), wordsOf(rows));
            ++shown;
        }
    }
    EXPECT_EQ(shown, 1u);

    Parameter param;
    param.set<std::string>("type", "ledgerlink");
    param.set<std::string>("host", server.host);
    param.set<std::string>("port", std::to_string(server.port));
    StockManager& sm = StockManager::instance();
    sm.init(param, Parameter(), param);
    const StockList stocks = sm.getStockList();
    ASSERT_EQ(stocks.size(), 3u);
    for (const char* key : {"SH000001", "SH600000", "SH600001"}) {
        SCOPED_TRACE(key);
        const Stock s = sm.getStock(key);
        ASSERT_FALSE(s.isNull());
        EXPECT_EQ(s.getKData(KQueryByIndex(0)).size(), 64u);
        EXPECT_EQ(s.getKData(KQueryByIndex(0, Null<int64_t>(), KQuery::MONTH)).size(), 3u);
    }
    EXPECT_EQ(sm.getStock("SH600001").type(), 12u);
    EXPECT_EQ(sm.getStockTypeInfo(12).description(), "My shares");
    EXPECT_EQ(sm.getMarketInfo("SH").name(), "Shanghai");
    EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 0u);

    // A stock of a type that has no row is not loaded, and the load says so.
    chExec(
        "INSERT INTO qvx_base.stock SELECT 'SH', '600002', 'No type', 13, 1, 20240102, "
        "99999999");
    sm.init(param, Parameter(), param);
    EXPECT_EQ(sm.getStockList().size(), 3u);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "1 stock of the stock table is not loaded: its type has no "
                        "stocktypeinfo row: 13 (1 stock)."),
              1u);
    sm.reset();
}

}  // namespace
