// Tests of the base-information driver against the real test server: set-up,
// every query on fixture tables with the stored forms converted back,
// failures, a broken select and concurrent callers.
#include "baseinfo_fixture.h"

#include "quanvex/Log.h"
#include "quanvex/utilities/ParameterAccessors.h"

#include <boost/lexical_cast.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>

using namespace qvx;
using namespace baseinfo_test;

namespace {

// Writes rows in their stored form into scratch databases, then compares what the plug-in's
// base-information driver answers with values worked out by hand. Tables are created and filled
// before the driver is asked, and each fixture builds its database anew for every test. Small
// helpers flatten the returned records into tuples, day numbers or text, so that whole answers
// compare at once. A log capture is opened just before the queries whose errors matter, and is
// used next to the returned value to judge them.
std::string blobOf(const std::vector<float>& values, size_t extraBytes = 0) {
    std::string bytes(values.size() * sizeof(float) + extraBytes, '\x7f');
    // The guard keeps memcpy from being given the null pointer that an empty vector may return.
    // Extra bytes keep their filler: two floats and extraBytes of 2 make a blob of 10 bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size() * sizeof(float));
    return bytes;
}

// A query answers empty both when it finds no rows and when it fails, so this count is what tells
// the two apart.
size_t errorCount(const LogCapture& logs) { return logs.count(spdlog::level::err); }

// The stock fixture: two markets, a stock type stored twice, a type with no
// row, negative dates and a type of -1.
class BaseInfoStocks : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so a test may rely on exactly these rows whatever ran
    // before it.
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<TestDatabase>("stocks");
        db->createBaseTables();
        // type, precision, tickValue, tick, minTradeNumber, maxTradeNumber, description
        db->insert(
            "stocktypeinfo",
            {
                {int64_t(1), int64_t(2), 0.01, 0.02, 100.0, 1000000.0, std::string("A shares")},
                {int64_t(2), int64_t(3), 0.001, 0.005, 10.0, 2000.0, std::string("Funds")},
                {int64_t(3), int64_t(1), 1.0, 1.0, 1.0, 1.0, std::string("Twice a")},
                {int64_t(3), int64_t(1), 1.0, 1.0, 1.0, 1.0, std::string("Twice b")},
                {int64_t(-1), int64_t(4), 0.5, 0.25, 2.0, 4.0, std::string("All bits")},
            });
        // market, code, name, type, valid, startDate, endDate
        db->insert("stock", {
                                {std::string("SH"), std::string("600000"), std::string("PF Bank"),
                                 int64_t(1), int64_t(1), int64_t(19991110), int64_t(99999999)},
                                {std::string("SZ"), std::string("159915"), std::string("GEM ETF"),
                                 int64_t(2), int64_t(0), int64_t(-1), int64_t(20201231)},
                                {std::string("SH"), std::string("T3"), std::string("Dup type"),
                                 int64_t(3), int64_t(1), int64_t(20000101), int64_t(20000102)},
                                {std::string("SZ"), std::string("NOTYPE"), std::string("No type"),
                                 int64_t(7), int64_t(1), int64_t(20000101), int64_t(20000102)},
                                {std::string("BJ"), std::string("M1"), std::string("Minus one"),
                                 int64_t(-1), int64_t(1), int64_t(20000101), int64_t(20000102)},
                            });
        driver = baseInfoDriver(driverParams(db->name()));
    }

    // Declared before the driver so that it is destroyed after it: the driver is released first,
    // then the database.
    std::unique_ptr<TestDatabase> db;
    BaseInfoDriverPtr driver;
};

using StockTuple = std::tuple<std::string, std::string, std::string, uint32_t, int32_t, int64_t,
                              int64_t, int32_t, double, double, double, double>;

// The order must follow StockTuple, where tick comes before tickValue, while a stocktypeinfo row
// stores tickValue first. The row of type 1 holds 0.01 then 0.02 and so appears here as 0.02,
// 0.01; the differing figures make a swap of the two visible.
StockTuple tupleOf(const StockInfo& s) {
    return {s.market,  s.code,      s.name, s.type,      s.valid,          s.startDate,
            s.endDate, s.precision, s.tick, s.tickValue, s.minTradeNumber, s.maxTradeNumber};
}

}  // namespace

// --- set-up ----------------------------------------------------------------

TEST(BaseInfoInit, DefaultsAreWrittenIntoTheDriversParameters) {
    auto driver = ledgerlink().getBaseInfoDriver();
    EXPECT_EQ(driver->name(), "clickhouse");
    // No server is required here: init with an empty Parameter has to succeed and leave the
    // defaults readable in the driver's own parameters. The port is kept as a string, not a
    // number.
    ASSERT_TRUE(driver->init(Parameter()));
    const Parameter& p = driver->getParameter();
    EXPECT_EQ(p.get<std::string>("host"), "127.0.0.1");
    EXPECT_EQ(p.get<std::string>("port"), "9000");
    EXPECT_EQ(p.get<std::string>("usr"), "default");
    EXPECT_EQ(p.get<std::string>("pwd"), "");
    EXPECT_EQ(p.get<std::string>("db"), "qvx_base");
}

TEST(BaseInfoInit, BadPortThrowsAndALaterInitSucceeds) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("init");
    db.createBaseTables();
    db.insert("holiday", {{int64_t(20240101)}});
    // A word and an empty string are both refused by the number conversion, and its exception is
    // expected to reach the caller unchanged.
    for (const std::string bad : {"abc", ""}) {
        SCOPED_TRACE(bad);
        auto driver = ledgerlink().getBaseInfoDriver();
        Parameter p = driverParams(db.name());
        p.set<std::string>("port", bad);
        EXPECT_THROW(driver->init(p), boost::bad_lexical_cast);
        // No pool was made, so a valid port now initialises it.
        ASSERT_TRUE(driver->init(driverParams(db.name())));
        // Reading back the one stored holiday shows that the second init gave a working connection
        // and did not merely return true.
        EXPECT_EQ(driver->getAllHolidays().size(), 1u);
    }
}

TEST(BaseInfoInit, SecondInitThrowsAndTheFirstPoolStays) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("reinit");
    db.createBaseTables();
    db.insert("holiday", {{int64_t(20240101)}});
    auto driver = baseInfoDriver(driverParams(db.name()));
    // Caught by hand instead of with EXPECT_THROW because the message is checked too. If nothing
    // is thrown, FAIL ends the test at once.
    try {
        driver->_init();
        FAIL() << "a second _init must throw";
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Maybe repeat initialization!"), std::string::npos);
    }
    // The refused call must leave the driver usable: the holiday stored above is still read.
    EXPECT_EQ(driver->getAllHolidays().size(), 1u);
}

// Every query logs its failure, the two history-finance ones with their name
// in front ("getHistoryFinance failed: ...").
TEST(BaseInfoInit, UnreachableServerLogsAtTheFirstQueryAndAnswersEmpty) {
    QVX_REQUIRE_CLICKHOUSE();
    auto driver = baseInfoDriver(unreachableParams("qvx_base"));
    // Stays false so that the empty answer of getAllHistoryFinance comes from the failed
    // connection and not from a requested stop.
    std::atomic<bool> stop{false};
    struct Case {
        const char* name;
        // Runs one query and tells whether its answer is the one meant for a failure. That is not
        // empty for every query, as getStockInfo shows.
        std::function<bool()> emptyResult;
        size_t errors;
    };
    const std::vector<Case> cases = {
        {"getAllStockInfo", [&] { return driver->getAllStockInfo().empty(); }, 1},
        {"getStockInfo",
         [&] {
             StockInfo s = driver->getStockInfo("SH", "600000");
             // After a failure getStockInfo hands back the keys it was asked for, with the type at
             // 0xFFFFFFFF and the precision at 1. A caller therefore recognises a missing stock by
             // its type or its empty name, not by an empty market.
             return s.market == "SH" && s.code == "600000" && s.name.empty() &&
                    s.type == 0xFFFFFFFF && s.precision == 1;
         },
         1},
        {"getAllStockTypeInfo", [&] { return driver->getAllStockTypeInfo().empty(); }, 1},
        {"getStockTypeInfo", [&] { return driver->getStockTypeInfo(1).isNull(); }, 1},
        {"getFinanceInfo", [&] { return driver->getFinanceInfo("SH", "600000").size() == 0; }, 1},
        {"getStockWeightList",
         [&] { return driver->getStockWeightList("SH", "600000", Datetime(), Datetime()).empty(); },
         1},
        {"getAllStockWeightList", [&] { return driver->getAllStockWeightList().empty(); }, 1},
        {"getAllMarketInfo", [&] { return driver->getAllMarketInfo().empty(); }, 1},
        {"getMarketInfo", [&] { return driver->getMarketInfo("SH").market().empty(); }, 1},
        {"getAllHolidays", [&] { return driver->getAllHolidays().empty(); }, 1},
        {"getAllZhBond10", [&] { return driver->getAllZhBond10().empty(); }, 1},
        {"getHistoryFinanceField", [&] { return driver->getHistoryFinanceField().empty(); }, 1},
        {"getHistoryFinance",
         [&] {
             return driver
                 ->getHistoryFinance("SH", "600000", Datetime(2000, 1, 1), Datetime(2001, 1, 1))
                 .empty();
         },
         1},
        {"getAllHistoryFinance", [&] { return driver->getAllHistoryFinance(stop).empty(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, opened before the query, keeps the error of one query out
        // of the count of the next.
        LogCapture logs;
        EXPECT_TRUE(c.emptyResult());
        EXPECT_EQ(errorCount(logs), c.errors);
        if (c.errors) {
            // Ties the logged error to getting a connection, so a failure for some other reason
            // does not pass.
            EXPECT_TRUE(logs.contains(spdlog::level::err, "CreateResourceException"));
        }
    }
}

// --- stocks and stock types --------------------------------------------------

TEST_F(BaseInfoStocks, AllStocksComeJoinedWithTheirTypes) {
    LogCapture logs;
    // A multiset, because the order of the stocks is left open and repeats matter: a plain set
    // would merge the two equal T3 entries and hide a lost or an extra one.
    std::multiset<StockTuple> got;
    for (const StockInfo& s : driver->getAllStockInfo()) got.insert(tupleOf(s));
    // The stored type -1 comes back as the unsigned 4294967295, while the start date of -1 keeps
    // its sign. Five entries come from five stocks, as T3 counts twice and NOTYPE not at all.
    const std::multiset<StockTuple> expected = {
        {"SH", "600000", "PF Bank", 1u, 1, 19991110, 99999999, 2, 0.02, 0.01, 100.0, 1000000.0},
        {"SZ", "159915", "GEM ETF", 2u, 0, -1, 20201231, 3, 0.005, 0.001, 10.0, 2000.0},
        // A type stored twice lists its stock twice; a stock without a type row
        // is left out.
        {"SH", "T3", "Dup type", 3u, 1, 20000101, 20000102, 1, 1.0, 1.0, 1.0, 1.0},
        {"SH", "T3", "Dup type", 3u, 1, 20000101, 20000102, 1, 1.0, 1.0, 1.0, 1.0},
        {"BJ", "M1", "Minus one", 4294967295u, 1, 20000101, 20000102, 4, 0.25, 0.5, 2.0, 4.0},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(errorCount(logs), 0u);
    // The stock left out is named by its count and its type, once.
    EXPECT_EQ(logs.count(spdlog::level::warn), 1u);
    // The text gives the total first and then each missing type with its number of stocks; here
    // type 7 with one stock.
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "1 stock of the stock table is not loaded: its type has no "
                              "stocktypeinfo row: 7 (1 stock)."));
}

TEST_F(BaseInfoStocks, OneStockIsReadFullyOrAnsweredWithTheKeys) {
    EXPECT_EQ(tupleOf(driver->getStockInfo("SH", "600000")),
              StockTuple("SH", "600000", "PF Bank", 1u, 1, 19991110, 99999999, 2, 0.02, 0.01, 100.0,
                         1000000.0));
    EXPECT_EQ(driver->getStockInfo("SZ", "159915").startDate, -1);
    // NOTYPE is in the stock table but its type 7 has no row, and NOSUCH is not stored at all.
    // Both must give the same answer, with only the keys filled in.
    for (const char* code : {"NOTYPE", "NOSUCH"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(tupleOf(driver->getStockInfo("SZ", code)),
                  StockTuple("SZ", code, "", 0xFFFFFFFFu, 0, 0, 0, 1, 0.0, 0.0, 0.0, 0.0));
    }
}

TEST_F(BaseInfoStocks, BadKeysThrowBeforeAnyQuery) {
    // With a port nobody listens on, a query that got as far as connecting would log an error, so
    // an empty log shows that the keys are checked first.
    auto unreachable = baseInfoDriver(driverParams(db->name(), unusedPort()));
    // The cases cover a market of five characters, an empty market or code, a dot, a code of 17
    // digits and a quote. In each pair only one key is bad, so each check is seen on its own.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"SHSZA", "600000"},         {"", "600000"}, {"SH", "600.00"}, {"SH", ""},
        {"SH", "12345678901234567"}, {"S'H", "1"}};
    for (const auto& [market, code] : bad) {
        SCOPED_TRACE(market + "/" + code);
        LogCapture logs;
        // All four queries that take a stock's keys go through the same list, so a new query with
        // such keys belongs here too.
        EXPECT_THROW(unreachable->getStockInfo(market, code), qvx::exception);
        EXPECT_THROW(unreachable->getFinanceInfo(market, code), qvx::exception);
        EXPECT_THROW(unreachable->getStockWeightList(market, code, Datetime(), Datetime()),
                     qvx::exception);
        EXPECT_THROW(unreachable->getHistoryFinance(market, code, Datetime(2000, 1, 1),
                                                    Datetime(2001, 1, 1)),
                     qvx::exception);
        // Nothing was logged: no connection was tried.
        EXPECT_EQ(errorCount(logs), 0u);
    }
}

TEST_F(BaseInfoStocks, StockTypesAllAndOne) {
    std::multiset<std::tuple<uint32_t, std::string, double, double, int, double, double>> got;
    for (const StockTypeInfo& t : driver->getAllStockTypeInfo()) {
        // Filled in the order of the tuple type above, with tick before tickValue, the reverse of
        // the stored columns.
        got.emplace(t.type(), t.description(), t.tick(), t.tickValue(), t.precision(),
                    t.minTradeNumber(), t.maxTradeNumber());
    }
    // The two rows of type 3 are both listed, which makes five; asked for alone, that type is
    // ambiguous and answers null.
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(got.count({1u, "A shares", 0.02, 0.01, 2, 100.0, 1000000.0}), 1u);
    EXPECT_EQ(got.count({4294967295u, "All bits", 0.25, 0.5, 4, 2.0, 4.0}), 1u);

    const StockTypeInfo one = driver->getStockTypeInfo(2);
    EXPECT_EQ(one.type(), 2u);
    EXPECT_EQ(one.description(), "Funds");
    EXPECT_EQ(one.tick(), 0.005);
    EXPECT_EQ(one.tickValue(), 0.001);
    EXPECT_EQ(one.precision(), 3);
    EXPECT_EQ(one.minTradeNumber(), 10.0);
    EXPECT_EQ(one.maxTradeNumber(), 2000.0);
    // Stored twice in one block, and not stored at all.
    EXPECT_TRUE(driver->getStockTypeInfo(3).isNull());
    EXPECT_TRUE(driver->getStockTypeInfo(99).isNull());
}

TEST_F(BaseInfoStocks, ConcurrentCallersGetTheSameAnswers) {
    // Taken before the threads start, as the figure every concurrent answer is measured against.
    const size_t expected = driver->getAllStockInfo().size();
    // The threads only count mismatches and the main thread asserts once after the joins. Eight
    // threads with ten rounds of two queries check 160 answers from one shared driver.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (driver->getAllStockInfo().size() != expected) ++wrong;
                if (driver->getStockInfo("SH", "600000").name != "PF Bank") ++wrong;
            }
        });
    }
    // Every thread must be joined before the test returns, since the lambdas hold references to
    // its locals.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- finance information -------------------------------------------------------

TEST(BaseInfoFinance, NewestRowWithEveryKeyAndTheStockKeys) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("finance");
    db.createBaseTables();
    // Column i (0-based) after the dates holds i + 0.5, or i + 1000.5 in the
    // older row.
    auto row = [](int32_t updated, int32_t ipo, double offset) {
        Row r;
        r.emplace_back(std::string("SH"));
        r.emplace_back(std::string("600000"));
        r.emplace_back(int64_t(updated));
        r.emplace_back(int64_t(ipo));
        // The index starts at 2 because the two dates take places 0 and 1. It runs to 34, which
        // matches the 35 keys listed below, so keys[2] holds 2.5 and keys[34] holds 34.5.
        for (int i = 2; i < 35; ++i) r.emplace_back(i + offset);
        return r;
    };
    // The row with the later update date must win. Had the older one been taken, province would
    // read 1002.5 instead of 2.5.
    db.insert("stkfinance", {row(20200101, 19991110, 1000.5), row(20210630, -19991110, 0.5)});
    auto driver = baseInfoDriver(driverParams(db.name()));

    const Parameter p = driver->getFinanceInfo("SH", "600000");
    // The order is that of the table's columns, not the alphabet: the loop further down derives
    // each expected value from the key's position.
    const std::vector<std::string> keys = {"updated_date",
                                           "ipo_date",
                                           "province",
                                           "industry",
                                           "zongguben",
                                           "liutongguben",
                                           "guojiagu",
                                           "faqirenfarengu",
                                           "farengu",
                                           "bgu",
                                           "hgu",
                                           "zhigonggu",
                                           "zongzichan",
                                           "liudongzichan",
                                           "gudingzichan",
                                           "wuxingzichan",
                                           "gudongrenshu",
                                           "liudongfuzhai",
                                           "changqifuzhai",
                                           "zibengongjijin",
                                           "jingzichan",
                                           "zhuyingshouru",
                                           "zhuyinglirun",
                                           "yingshouzhangkuan",
                                           "yingyelirun",
                                           "touzishouyu",
                                           "jingyingxianjinliu",
                                           "zongxianjinliu",
                                           "cunhuo",
                                           "lirunzonghe",
                                           "shuihoulirun",
                                           "jinglirun",
                                           "weifenpeilirun",
                                           "meigujingzichan",
                                           "baoliu2"};
    std::set<std::string> expectedNames(keys.begin(), keys.end());
    expectedNames.insert({"market", "code"});
    const std::vector<std::string> names = p.getNameList();
    // Comparing the whole set of names catches an extra key as well as a missing one. The 35
    // columns and the two stock keys make 37.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expectedNames);

    EXPECT_EQ(p.get<int64_t>("updated_date"), 20210630);
    // A negative date must come through with its sign.
    EXPECT_EQ(p.get<int64_t>("ipo_date"), -19991110);
    for (size_t i = 2; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        // Halves are exact in a double, so plain equality is enough.
        EXPECT_EQ(p.get<double>(keys[i]), i + 0.5);
    }
    EXPECT_EQ(p.get<std::string>("market"), "SH");
    EXPECT_EQ(p.get<std::string>("code"), "600000");

    const Parameter none = driver->getFinanceInfo("SZ", "000001");
    // Without a stored row the answer holds just the two keys that were asked for, not an empty
    // Parameter.
    EXPECT_EQ(none.size(), 2u);
    EXPECT_EQ(none.get<std::string>("market"), "SZ");
    EXPECT_EQ(none.get<std::string>("code"), "000001");
}

// --- stock weights ---------------------------------------------------------------

class BaseInfoWeights : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<TestDatabase>("weights");
        db->createBaseTables();
        std::vector<Row> rows;
        // The first and the last date lie just outside what a range query returns, and their
        // neighbours just inside, so both edges are tested from each side.
        for (int64_t date :
             {19700101, 19700102, 20200101, 20200102, 20200103, 21060205, 21060206}) {
            rows.push_back(weight("SH", "600000", date));
        }
        // The same code in a second market, to show that stocks are told apart by both keys.
        rows.push_back(weight("SZ", "600000", 20200101));
        db->insert("stkweight", rows);
        // A later part of the same stock: rows of one stock in two inserts.
        db->insert("stkweight", {weight("SZ", "600000", 20190101)});
        driver = baseInfoDriver(driverParams(db->name()));
    }

    // All rows carry the same figures, and only the keys and the date differ. Changing a figure
    // here changes the expected values of both tests that compare a whole StockWeight.
    static Row weight(const char* market, const char* code, int64_t date) {
        // countAsGift, countForSell, priceForSell, bonus, countOfIncreasement,
        // totalCount, freeCount, suogu, as stored
        return {std::string(market),
                std::string(code),
                date,
                10000.0,
                20000.0,
                1000.0,
                500.0,
                30000.0,
                1000.0,
                700.0,
                5.0};
    }

    // Keeps the order of the list, so comparing the result also checks that the dates ascend.
    static std::vector<uint64_t> ymds(const StockWeightList& list) {
        std::vector<uint64_t> out;
        for (const auto& w : list) out.push_back(w.datetime().ymd());
        return out;
    }

    std::unique_ptr<TestDatabase> db;
    BaseInfoDriverPtr driver;
};

TEST_F(BaseInfoWeights, RangesAreClampedAndCompareWholeDays) {
    // 19700101 and 21060206 are stored too but must not appear, even when the asked range is open
    // or far wider.
    const std::vector<uint64_t> all = {19700102, 20200101, 20200102, 20200103, 21060205};
    struct Case {
        const char* name;
        Datetime start, end;
        std::vector<uint64_t> dates;
    };
    // Bounds count as whole days, with the start included and the end left out. A start of
    // 2020-01-02 23:59 still returns the 2nd, and an end of 2020-01-03 12:00 does not return the
    // 3rd. Two times on the same day therefore make an empty range.
    const std::vector<Case> cases = {
        {"open range", Datetime(), Datetime(), all},
        {"beyond both bounds", Datetime(1960, 1, 1), Datetime(2200, 1, 1), all},
        {"start late in its day, end at noon",
         Datetime(2020, 1, 2, 23, 59),
         Datetime(2020, 1, 3, 12, 0),
         {20200102}},
        {"start after end", Datetime(2020, 1, 3), Datetime(2020, 1, 2), {}},
        {"start on end's day", Datetime(2020, 1, 2, 1, 0), Datetime(2020, 1, 2, 18, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EXPECT_EQ(ymds(driver->getStockWeightList("SH", "600000", c.start, c.end)), c.dates);
        // An empty or reversed range is a normal question and must not be logged as an error.
        EXPECT_EQ(errorCount(logs), 0u);
    }
}

TEST_F(BaseInfoWeights, StoredFiguresAreScaledBack) {
    // The end day is not part of the range, so these two dates select the row of 2020-01-01 alone.
    const StockWeightList list =
        driver->getStockWeightList("SH", "600000", Datetime(2020, 1, 1), Datetime(2020, 1, 2));
    ASSERT_EQ(list.size(), 1u);
    // Stored counts of 10000, 20000 and 30000 become 1.0, 2.0 and 3.0, a division by 10000. The
    // price of 1000 and the bonus of 500 become 1.0 and 0.5, a division by 1000. The last three
    // figures are passed on as stored.
    EXPECT_EQ(list[0],
              StockWeight(Datetime(2020, 1, 1), 1.0, 2.0, 1.0, 0.5, 3.0, 1000.0, 700.0, 5.0));
}

TEST_F(BaseInfoWeights, AllWeightsAreKeyedByMarketAndCode) {
    const auto all = driver->getAllStockWeightList();
    ASSERT_EQ(all.size(), 2u);
    // Reading every stock applies no date limits: 19700101 and 21060206, which the range query
    // leaves out, are both here.
    EXPECT_EQ(ymds(all.at("SH600000")),
              (std::vector<uint64_t>{19700101, 19700102, 20200101, 20200102, 20200103, 21060205,
                                     21060206}));
    // The rows of two inserts are joined into one list in date order, with the later insert's 2019
    // row in front.
    EXPECT_EQ(ymds(all.at("SZ600000")), (std::vector<uint64_t>{20190101, 20200101}));
    EXPECT_EQ(all.at("SZ600000")[0],
              StockWeight(Datetime(2019, 1, 1), 1.0, 2.0, 1.0, 0.5, 3.0, 1000.0, 700.0, 5.0));
}

// A select whose link breaks after the first block arrived is run again on
// a new link; the rows of the broken run must not stay in the result.
TEST(BaseInfoRetry, ABrokenSelectKeepsEachRowOnce) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("retry");
    db.createBaseTables();
    // More rows than the server sends in one block of a sorted result, with
    // the marker stock sorted last, so the first blocks arrive before the cut.
    std::vector<Row> rows;
    const int kStocks = 7000, kDays = 10;
    for (int s = 0; s < kStocks; ++s) {
        for (int d = 0; d < kDays; ++d) {
            // Padding to six digits makes the text order equal to the number order, from 000000 to
            // 006999, and SH sorts before ZZ. The ten dates run from 20200101 to 20200110.
            rows.push_back({std::string("SH"), fmt::format("{:06d}", s), int64_t(20200101 + d), 1.0,
                            2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0});
        }
    }
    rows.push_back({std::string("ZZ"), std::string("CUTHERE"), int64_t(20200101), 1.0, 2.0, 3.0,
                    4.0, 5.0, 6.0, 7.0, 8.0});
    db.insert("stkweight", rows);

    TcpProxy relay(*testServer());
    // Set before the driver is made, so that no link can carry the marker before the relay looks
    // for it.
    relay.cutAtServerText("CUTHERE");
    auto driver = baseInfoDriver(driverParams(db.name(), relay.port()));
    LogCapture logs;
    // The driver's connections have no time-outs; should the select stall on
    // the relay, stopping it ends the call (its links close and the
    // reconnect is refused) and the test fails instead of hanging.
    auto pending =
        std::async(std::launch::async, [&driver] { return driver->getAllStockWeightList(); });
    if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        relay.stop();
        pending.wait();
        FAIL() << "the select through the relay did not end within 120 s";
    }
    const auto all = pending.get();
    // Without this check the test could pass on an unbroken link and prove nothing about the
    // second run.
    EXPECT_TRUE(relay.fired());
    // One link for the broken run and one for the repeat; more would mean further reconnects.
    EXPECT_EQ(relay.accepted(), 2u);
    // A break that the repeat makes good is not to be reported as a failed query.
    EXPECT_EQ(errorCount(logs), 0u);
    ASSERT_EQ(all.size(), size_t(kStocks + 1));
    size_t total = 0;
    for (const auto& entry : all) total += entry.second.size();
    // The count of stocks alone would not show repeated rows, as they fall under keys already
    // present. The sum does: it must be 7000 * 10 + 1 = 70001.
    EXPECT_EQ(total, rows.size());
    EXPECT_EQ(all.at("SH000000").size(), size_t(kDays));
}

// --- markets -------------------------------------------------------------------------

namespace {

// Session times are stored as numbers of the form hours * 100 + minutes, so 930 is 9:30 and 1457
// is 14:57. The other columns are fixed or made from the market, which lets a test tell the rows
// apart by name.
Row marketRow(const char* market, int64_t open1, int64_t close1, int64_t open2, int64_t close2) {
    return {std::string(market),
            std::string(market) + " exchange",
            std::string("desc"),
            std::string("000001"),
            int64_t(20240105),
            open1,
            close1,
            open2,
            close2};
}

}  // namespace

TEST(BaseInfoMarkets, AllMarketsOnceEachWithTheirSessions) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("markets");
    db.createBaseTables();
    db.insert("market",
              {marketRow("SH", 930, 1130, 1300, 1500), marketRow("SZ", 0, 2359, 1300, 1457)});
    auto driver = baseInfoDriver(driverParams(db.name()));

    LogCapture logs;
    const auto markets = driver->getAllMarketInfo();
    EXPECT_EQ(errorCount(logs), 0u);
    ASSERT_EQ(markets.size(), 2u);
    // The order of the markets is left open, so the right one is picked by its key.
    const MarketInfo sz = markets[0].market() == "SZ" ? markets[0] : markets[1];
    EXPECT_EQ(sz.market(), "SZ");
    // A stored 0 is midnight, a valid opening time, and must give a zero TimeDelta.
    EXPECT_EQ(sz.openTime1(), TimeDelta());
    EXPECT_EQ(sz.closeTime1(), TimeDelta(0, 23, 59));
    EXPECT_EQ(sz.closeTime2(), TimeDelta(0, 14, 57));

    const MarketInfo sh = driver->getMarketInfo("SH");
    EXPECT_EQ(sh.market(), "SH");
    EXPECT_EQ(sh.name(), "SH exchange");
    EXPECT_EQ(sh.description(), "desc");
    EXPECT_EQ(sh.code(), "000001");
    EXPECT_EQ(sh.lastDate(), Datetime(2024, 1, 5));
    // The arguments are days, hours and minutes, so 930 splits into 9 and 30.
    EXPECT_EQ(sh.openTime1(), TimeDelta(0, 9, 30));
    EXPECT_EQ(sh.closeTime1(), TimeDelta(0, 11, 30));
    EXPECT_EQ(sh.openTime2(), TimeDelta(0, 13, 0));
    EXPECT_EQ(sh.closeTime2(), TimeDelta(0, 15, 0));
}

TEST(BaseInfoMarkets, UnknownAmbiguousAndBadKeys) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("marketkeys");
    db.createBaseTables();
    db.insert("market",
              {marketRow("DUP", 930, 1130, 1300, 1500), marketRow("DUP", 930, 1130, 1300, 1500)});
    auto driver = baseInfoDriver(driverParams(db.name()));
    EXPECT_TRUE(driver->getMarketInfo("XX").market().empty());
    // Two rows for one market are ambiguous and are answered like none at all, with an empty
    // MarketInfo.
    EXPECT_TRUE(driver->getMarketInfo("DUP").market().empty());
    // Four characters are still a valid key, so this is merely an unknown market. The five of
    // ABCDE below are refused with an exception.
    EXPECT_TRUE(driver->getMarketInfo("ABCD").market().empty());
    for (const std::string bad : {"", "ABCDE", "S'H"}) {
        SCOPED_TRACE(bad);
        try {
            driver->getMarketInfo(bad);
            ADD_FAILURE() << "a bad market key must throw";
        } catch (const qvx::exception& e) {
            const std::string text = e.what();
            // The text includes the failed condition itself, so rewording that check or changing
            // its length limit in the driver also means changing this line.
            EXPECT_NE(text.find("QVX_CHECK(isValidChIdentifier(market, 4))"), std::string::npos);
            EXPECT_NE(text.find(fmt::format("market '{}' is not a valid identifier!", bad)),
                      std::string::npos);
        }
    }
}

TEST(BaseInfoMarkets, InvalidSessionTimesFailTheQueryWithTheirCheck) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("badtimes");
    db.createBaseTables();
    struct Case {
        const char* market;
        Row row;
        const char* text;
    };
    const char* hours = "QVX_CHECK(hours >= 0 && hours <= 23)";
    const char* mins = "QVX_CHECK(mins >= 0 && mins <= 59)";
    // A time is split into hours and minutes before it is checked: 2400 gives hour 24, and 1260
    // gives hour 12 with minute 60. The -1 is read as an unsigned 64-bit number, so its message
    // shows 18446744073709551615 and it fails on the hours. TWO has two bad times and must name
    // 2401, its last column.
    const std::vector<Case> cases = {
        {"H24", marketRow("H24", 930, 1130, 1300, 2400), "Invalid time: 2400!"},
        {"M60", marketRow("M60", 930, 1260, 1300, 1500), "Invalid time: 1260!"},
        {"NEG", marketRow("NEG", 930, 1130, 1300, -1), "Invalid time: 18446744073709551615!"},
        // The later session columns are converted first.
        {"TWO", marketRow("TWO", 2500, 1130, 1300, 2401), "Invalid time: 2401!"},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) rows.push_back(c.row);
    db.insert("market", rows);
    auto driver = baseInfoDriver(driverParams(db.name()));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.market);
        LogCapture logs;
        EXPECT_TRUE(driver->getMarketInfo(c.market).market().empty());
        // Fatal, because the next line reads the first record and needs it to exist.
        ASSERT_EQ(errorCount(logs), 1u);
        const LogRecord record = logs.records().at(0);
        EXPECT_NE(record.message.find(c.text), std::string::npos) << record.message;
        // Only M60 has valid hours and so gets as far as the minutes check; the others stop at the
        // hours.
        EXPECT_NE(record.message.find(std::string(c.market) == "M60" ? mins : hours),
                  std::string::npos)
            << record.message;
        EXPECT_NE(record.message.find("[qvx::_transTimeDelta]"), std::string::npos);
        // The record must name the query as its source, although the check that failed sits in a
        // conversion function.
        EXPECT_EQ(record.function, "virtual qvx::ClickHouseBaseInfoDriver::getMarketInfo");
    }
    LogCapture logs;
    EXPECT_TRUE(driver->getAllMarketInfo().empty());
    // The list is given up at the first bad time: one error for the whole query, not one for each
    // of the four bad rows.
    EXPECT_EQ(errorCount(logs), 1u);
}

// --- holidays, bond rates, history finance ----------------------------------------

class BaseInfoCalendar : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        db = std::make_unique<TestDatabase>("calendar");
        db->createBaseTables();
        // One holiday is stored twice, which the set returned by the driver must reduce to a
        // single entry.
        db->insert("holiday", {{int64_t(20240101)}, {int64_t(20240101)}, {int64_t(20240210)}});
        db->insert("zh_bond10",
                   {{int64_t(20240103), int64_t(250)}, {int64_t(20240102), int64_t(31234)}});
        db->insert("historyfinancefield",
                   {{int64_t(1), std::string("eps")}, {int64_t(-1), std::string("minus")}});
        // market, code, file_date, report_date, values
        db->insert("historyfinance",
                   {
                       {std::string("XY"), std::string("A1"), int64_t(20200430), int64_t(20200331),
                        blobOf({1.5f, -2.25f}, 2)},
                       {std::string("XY"), std::string("A1"), int64_t(20190430), int64_t(19700102),
                        std::string()},
                       {std::string("XY"), std::string("A1"), int64_t(20210101), int64_t(21060206),
                        blobOf({9.0f})},
                       {std::string("SH"), std::string("600000"), int64_t(20200830),
                        int64_t(20200630), blobOf({3.0f, 4.0f, 5.0f})},
                   });
        // A later part: rows of XYA1 that arrive apart from the others.
        db->insert("historyfinance", {{std::string("XY"), std::string("A1"), int64_t(20200830),
                                       int64_t(20200630), blobOf({7.0f})}});
        driver = baseInfoDriver(driverParams(db->name()));
    }

    // Leaves the reports in the order received, so the comparisons also check that report dates
    // ascend.
    static std::vector<uint64_t> reportYmds(const std::vector<HistoryFinanceInfo>& list) {
        std::vector<uint64_t> out;
        for (const auto& h : list) out.push_back(h.reportDate.ymd());
        return out;
    }

    std::unique_ptr<TestDatabase> db;
    BaseInfoDriverPtr driver;
};

TEST_F(BaseInfoCalendar, HolidaysBondRatesAndFields) {
    EXPECT_EQ(driver->getAllHolidays(),
              (std::unordered_set<Datetime>{Datetime(2024, 1, 1), Datetime(2024, 2, 10)}));

    const auto bonds = driver->getAllZhBond10();
    ASSERT_EQ(bonds.size(), 2u);
    // Inserted in the opposite order, so the driver has to sort by date.
    EXPECT_EQ(bonds[0].date, Datetime(2024, 1, 2));
    // The stored rate is divided by 10000: 31234 gives 3.1234, and 250 gives 0.025 below.
    EXPECT_EQ(bonds[0].value, 31234 / 10000.0);
    EXPECT_EQ(bonds[1].date, Datetime(2024, 1, 3));
    EXPECT_EQ(bonds[1].value, 0.025);

    auto fields = driver->getHistoryFinanceField();
    // Sorted here because the order of the fields is left open. A stored id of -1 comes back as
    // the largest unsigned 64-bit number and so ends up last.
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, (std::vector<std::pair<uint64_t, std::string>>{
                          {1, "eps"}, {18446744073709551615ull, "minus"}}));
}

TEST_F(BaseInfoCalendar, HistoryFinanceOfOneStock) {
    struct Case {
        const char* name;
        Datetime start, end;
        std::vector<uint64_t> reports;
    };
    // The range applies to the report date by whole days, with the end left out: from March 31 to
    // June 30 only the March report is returned. The widest range still omits the stored report of
    // 21060206.
    const std::vector<Case> cases = {
        {"beyond both bounds",
         Datetime(1960, 1, 1),
         Datetime(2200, 1, 1),
         {19700102, 20200331, 20200630}},
        {"time of day ignored",
         Datetime(2020, 3, 31, 10, 30),
         Datetime(2020, 6, 30, 10, 30),
         {20200331}},
        {"start equal to end", Datetime(2020, 1, 1), Datetime(2020, 1, 1), {}},
        {"start after end", Datetime(2021, 1, 1), Datetime(2020, 1, 1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportYmds(driver->getHistoryFinance("XY", "A1", c.start, c.end)), c.reports);
    }
    const auto list =
        driver->getHistoryFinance("XY", "A1", Datetime(2020, 1, 1), Datetime(2020, 4, 1));
    ASSERT_EQ(list.size(), 1u);
    // The file date lies after the end of the asked range, which shows that only the report date
    // is compared with it.
    EXPECT_EQ(list[0].fileDate, Datetime(2020, 4, 30));
    // Ten bytes: two whole values, the last two bytes unused.
    EXPECT_EQ(list[0].values, (std::vector<float>{1.5f, -2.25f}));
    const auto empty =
        driver->getHistoryFinance("XY", "A1", Datetime(1970, 1, 2), Datetime(1970, 1, 3));
    // A report with an empty blob still counts as a report: it is returned with no values instead
    // of being dropped.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].values.empty());
}

TEST_F(BaseInfoCalendar, AllHistoryFinanceGroupedByStock) {
    std::atomic<bool> stop{false};
    const auto all = driver->getAllHistoryFinance(stop);
    ASSERT_EQ(all.size(), 2u);
    // Unlike the query for one stock, this one sets no date limits, so the report of 21060206 is
    // included.
    EXPECT_EQ(reportYmds(all.at("XYA1")),
              (std::vector<uint64_t>{19700102, 20200331, 20200630, 21060206}));
    // The report from the second insert takes its place by date, third of four, instead of being
    // put at the end.
    EXPECT_EQ(all.at("XYA1")[2].values, std::vector<float>{7.0f});
    EXPECT_EQ(all.at("SH600000")[0].values, (std::vector<float>{3.0f, 4.0f, 5.0f}));

    // A flag that is already raised when the query starts must give an empty result, not the rows
    // read so far.
    stop = true;
    EXPECT_TRUE(driver->getAllHistoryFinance(stop).empty());
}

// The read of many stocks' reports gives each stock what its own read of the
// same range gives (the bounds included), and leaves out refused keys.
TEST_F(BaseInfoCalendar, HistoryFinanceOfManyStocksIsEachStocksOwn) {
    // The third stock has valid keys but no reports, and the fourth has a quote in its market and
    // is refused. The refused one must stay last, because the loop below checks the first three by
    // index.
    const std::vector<std::pair<std::string, std::string>> stocks = {
        {"XY", "A1"}, {"SH", "600000"}, {"ZZ", "9"}, {"X'Y", "A1"}};
    struct Range {
        Datetime start, end;
    };
    // An open range given by the smallest date and a null end, an ordinary one, and one whose
    // start is after its end.
    const Range ranges[] = {{Datetime::min(), Null<Datetime>()},
                            {Datetime(2020, 1, 1), Datetime(2020, 7, 1)},
                            {Datetime(2021, 1, 1), Datetime(2020, 1, 1)}};
    // Turns a list of reports into one string with both dates and all values, so a mismatch shows
    // the full content of either side.
    auto text = [](const std::vector<HistoryFinanceInfo>& reports) {
        std::string out;
        for (const HistoryFinanceInfo& r : reports) {
            out += fmt::format("{} {} [{}]; ", r.fileDate.str(), r.reportDate.str(),
                               fmt::join(r.values, " "));
        }
        return out;
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.start.str() + " " + r.end.str());
        std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> out;
        ASSERT_TRUE(driver->getHistoryFinanceOfStocks(stocks, r.start, r.end, out));
        // Three entries for every range, the reversed one included: a valid stock without reports
        // is present with an empty list, and only the refused stock is absent.
        ASSERT_EQ(out.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const auto& [market, code] = stocks[i];
            // Checked before the lookup below, since operator[] would add an empty list for a
            // missing key and hide its absence.
            ASSERT_EQ(out.count(market + code), 1u) << market << code;
            EXPECT_EQ(text(out[market + code]),
                      text(driver->getHistoryFinance(market, code, r.start, r.end)));
        }
    }
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> out;
    ASSERT_TRUE(driver->getHistoryFinanceOfStocks(stocks, Datetime::min(), Null<Datetime>(), out));
    // The report of 21060206 is missing here as well, so the upper limit of the single read also
    // holds for many stocks.
    EXPECT_EQ(reportYmds(out["XYA1"]), (std::vector<uint64_t>{19700102, 20200331, 20200630}));
}

TEST(BaseInfoEmpty, EmptyTablesGiveEmptyResultsWithoutErrors) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("empty");
    db.createBaseTables();
    auto driver = baseInfoDriver(driverParams(db.name()));
    std::atomic<bool> stop{false};
    // One capture covers all the queries: finding no rows must not be logged as an error by any of
    // them.
    LogCapture logs;
    EXPECT_TRUE(driver->getAllStockInfo().empty());
    EXPECT_TRUE(driver->getAllStockTypeInfo().empty());
    EXPECT_TRUE(driver->getStockTypeInfo(1).isNull());
    EXPECT_TRUE(driver->getAllStockWeightList().empty());
    EXPECT_TRUE(driver->getAllMarketInfo().empty());
    EXPECT_TRUE(driver->getMarketInfo("SH").market().empty());
    EXPECT_TRUE(driver->getAllHolidays().empty());
    EXPECT_TRUE(driver->getAllZhBond10().empty());
    EXPECT_TRUE(driver->getHistoryFinanceField().empty());
    EXPECT_TRUE(driver->getAllHistoryFinance(stop).empty());
    EXPECT_EQ(errorCount(logs), 0u);
}

TEST(BaseInfoTypes, AColumnOfAnotherTypeFailsTheQueryAndIsLogged) {
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("types");
    // Created by hand instead of with createBaseTables, to give the date column a type the driver
    // does not accept.
    db.exec("CREATE TABLE " + db.name() +
            ".holiday (date UInt32) ENGINE = MergeTree ORDER BY date");
    db.insert("holiday", {{int64_t(20240101)}});
    auto driver = baseInfoDriver(driverParams(db.name()));
    LogCapture logs;
    EXPECT_TRUE(driver->getAllHolidays().empty());
    EXPECT_EQ(errorCount(logs), 1u);
    // The message must name the type that was wanted, which separates this failure from a missing
    // table or a lost connection.
    EXPECT_TRUE(logs.contains(spdlog::level::err, "expected Int32"));
}
