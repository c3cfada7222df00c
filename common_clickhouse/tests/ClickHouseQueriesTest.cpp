// The shared ClickHouse helpers: the typed column access and its message,
// the one-value count, the mutation wait with its time-out, the K-data table
// names and the date-time to seconds conversions.
#include "common_clickhouse/testing/ChTestEnv.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "quanvex/Log.h"

#include <clickhouse/columns.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qvx::test {
namespace {

clickhouse::Block oneColumn(const char* name, clickhouse::ColumnRef col) {
    clickhouse::Block block;
    block.AppendColumn(name, col);
    return block;
}

TEST(ChColumn, GivesTheColumnOfTheExpectedClass) {
    auto col = std::make_shared<clickhouse::ColumnInt32>(std::vector<int32_t>{7});
    const clickhouse::Block block = oneColumn("type", col);
    EXPECT_EQ(chColumn<clickhouse::ColumnInt32>(block, 0, "stocktypeinfo"), col);
}

TEST(ChColumn, AnotherTypeIsADataErrorNamingColumnTableAndTypes) {
    const clickhouse::Block block = oneColumn(
        "type", std::make_shared<clickhouse::ColumnString>(std::vector<std::string>{"x"}));
    try {
        chColumn<clickhouse::ColumnInt32>(block, 0, "stocktypeinfo");
        FAIL() << "no exception";
    } catch (const ClickHouseDataError& e) {
        EXPECT_STREQ(e.what(), "column 0 (type) of stocktypeinfo is String, expected Int32");
    }
    // A data fault, not a misuse of the client.
    EXPECT_THROW(chColumn<clickhouse::ColumnUInt64>(block, 0, "t"), clickhouse::Error);
    EXPECT_FALSE((std::is_base_of_v<clickhouse::ValidationError, ClickHouseDataError>));
}

TEST(KDataTables, EachKLineTypeOfTheSchemaHasItsTable) {
    const std::pair<KQuery::KType, const char*> cases[] = {
        {KQuery::DAY, "day_k"},
        {KQuery::WEEK, "week_k"},
        {KQuery::MONTH, "month_k"},
        {KQuery::QUARTER, "quarter_k"},
        {KQuery::HALFYEAR, "halfyear_k"},
        {KQuery::YEAR, "year_k"},
        {KQuery::MIN, "min_k"},
        {KQuery::MIN5, "min5_k"},
        {KQuery::MIN15, "min15_k"},
        {KQuery::MIN30, "min30_k"},
        {KQuery::MIN60, "min60_k"},
        {KQuery::HOUR2, "hour2_k"},
        {KQuery::TIMELINE, "timeline"},
        {KQuery::TRANS, "transdata"},
        // No table: the three-minute type, other case, any other text.
        {KQuery::MIN3, ""},
        {"DAY_k; drop table x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kdataTableName(c.first), c.second) << c.first;
        EXPECT_EQ(kdataTableName(c.first, KTypeCase::Any), c.second) << c.first;
    }
    // Other cases of the K-line names: the K-data driver's rule takes them.
    EXPECT_EQ(kdataTableName("day"), "");
    EXPECT_EQ(kdataTableName("day", KTypeCase::Any), "day_k");
    EXPECT_EQ(kdataTableName("Hour2", KTypeCase::Any), "hour2_k");
    EXPECT_EQ(kdataTableName("timeline", KTypeCase::Any), "");
}

TEST(KDataSeconds, ConvertBothWaysWithinTheDateTimeRange) {
    const Datetime d(2024, 3, 5, 9, 30, 15, 999, 999);
    EXPECT_EQ(chSeconds(d), 1709631015u);  // the fraction is dropped
    EXPECT_EQ(fromChSeconds(1709631015u), Datetime(2024, 3, 5, 9, 30, 15, 0, 0));
    EXPECT_EQ(chSecondsFromEpoch(Datetime(1960, 1, 1, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(chSecondsFromEpoch(CH_MIN_DATETIME), 86400u);

    uint32_t s = 7;
    EXPECT_TRUE(toChSeconds(Datetime::fromTicks(0), s));
    EXPECT_EQ(s, 0u);
    EXPECT_TRUE(toChSeconds(fromChSeconds(std::numeric_limits<uint32_t>::max()), s));
    EXPECT_EQ(s, std::numeric_limits<uint32_t>::max());
    s = 7;
    EXPECT_FALSE(toChSeconds(fromChSeconds(uint64_t(std::numeric_limits<uint32_t>::max()) + 1), s));
    EXPECT_FALSE(toChSeconds(Datetime(1969, 12, 31, 23, 59, 59, 0, 0), s));
    EXPECT_FALSE(toChSeconds(Datetime(), s));
    EXPECT_EQ(s, 7u);  // untouched when it does not fit
}

struct ServerQueries : ::testing::Test {
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<ScratchDatabase>("cch_queries");
        db->conn().exec("CREATE TABLE " + db->name() +
                        ".t (x UInt32) ENGINE = MergeTree() ORDER BY x");
        db->conn().exec("INSERT INTO " + db->name() + ".t SELECT number FROM numbers(10)");
    }
    std::unique_ptr<ScratchDatabase> db;
};

TEST_F(ServerQueries, CountReadsTheOneValueAndRefusesAnotherType) {
    EXPECT_EQ(selectCount(db->conn(), "select count() from " + db->name() + ".t", "t"), 10u);
    EXPECT_EQ(
        selectCount(db->conn(), "select count() from " + db->name() + ".t where x > 100", "t"), 0u);
    // No rows at all: 0.
    EXPECT_EQ(
        selectCount(db->conn(), "select toUInt64(x) from " + db->name() + ".t where x > 100", "t"),
        0u);
    try {
        selectCount(db->conn(), "select max(x) from " + db->name() + ".t", "t");
        FAIL() << "no exception";
    } catch (const ClickHouseDataError& e) {
        EXPECT_STREQ(e.what(), "column 0 (max(x)) of t is UInt32, expected UInt64");
    }
}

TEST_F(ServerQueries, MutationWaitReturnsOnceTheDeleteIsApplied) {
    db->conn().exec("ALTER TABLE " + db->name() + ".t DELETE WHERE x < 5");
    waitForMutations(db->conn(), db->name(), {"t", "other"});
    EXPECT_EQ(selectCount(db->conn(), "select count() from " + db->name() + ".t", "t"), 5u);
    // The current database of the connection when none is named.
    Parameter p = serverParam(db->name());
    ClickHouseConnect conn(p);
    conn.exec("ALTER TABLE t DELETE WHERE x = 7");
    waitForMutations(conn, "", {"t"});
    EXPECT_EQ(selectCount(conn, "select count() from t", "t"), 4u);
    waitForMutations(conn, "", {});  // nothing to wait for
}

TEST_F(ServerQueries, AMutationThatNeverFinishesEndsTheWaitAtTheTimeOut) {
    Parameter p = serverParam(db->name());
    p.set("mutation_timeout", 2);
    ClickHouseConnect conn(p);
    EXPECT_EQ(conn.mutationTimeout(), std::chrono::seconds(2));
    EXPECT_EQ(ClickHouseConnect(serverParam()).mutationTimeout(), std::chrono::seconds(600));
    // Every part fails the condition, so the server retries it without end
    // and never marks it done.
    conn.exec("ALTER TABLE t DELETE WHERE throwIf(x = 3) = 1");
    const auto t0 = std::chrono::steady_clock::now();
    LogCapture log;
    try {
        waitForMutations(conn, db->name(), {"t"});
        FAIL() << "no exception";
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find("the deletes on 't' did not finish within 2 s on " +
                                             conn.options().host + ":"),
                  std::string::npos)
            << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_LT(waited, std::chrono::seconds(10));
    // A wait past a second says once what it waits for, and its bound.
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "Waiting for the deletes on 't' to finish on " + conn.options().host),
              1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "at most 2 s in all"));
    // The scratch database goes with its stuck mutation.
    db->conn().exec("DROP TABLE " + db->name() + ".t");
}

}  // namespace
}  // namespace qvx::test
