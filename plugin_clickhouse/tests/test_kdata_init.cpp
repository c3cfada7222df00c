// Set-up of the K-data driver: _init and its settings, repeated and failed
// initialisation, clones, and the market and code check that stands before
// every statement.
#include "kdata_fixture.h"

#include "quanvex/Log.h"
#include "quanvex/Null.h"

#include <boost/lexical_cast.hpp>
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

using namespace kdata_test;
using qvx::KQuery;

namespace {

// Tests share one database holding two day bars of SH 600000, so a getCount of 2 is their evidence
// that a driver really reached it. No test of this suite writes to that database; the two that
// drop tables create their own.
class KDataInit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs before any SetUp, so the fixture's server check has not happened yet. With no
        // server db stays null, and SetUp's check comes before a test body that would dereference
        // it.
        if (!testServer()) return;
        db = std::make_unique<TestDatabase>("init");
        db->createKDataTables();
        // The two rows differ in time by one day (86400 seconds), which makes them two bars. 86400
        // * 20001 is 1728086400, still within a 32-bit int.
        db->insertKLines("day_k", "SH", "600000",
                         {{86400 * 20000, 1000, 1100, 900, 1050, 10000, 1000},
                          {86400 * 20001, 1000, 1100, 900, 1050, 10000, 1000}});
    }
    // Destroys the database object when the suite ends instead of leaving it to static
    // destruction. Resetting a null pointer does nothing, so this also holds when no server was
    // found.
    static void TearDownTestSuite() { db.reset(); }
    void SetUp() override { QVX_REQUIRE_CLICKHOUSE(); }

    // Static because GoogleTest builds a new fixture object for each test, while the database has
    // to outlive them all.
    static std::unique_ptr<TestDatabase> db;
};

std::unique_ptr<TestDatabase> KDataInit::db;

}  // namespace

TEST_F(KDataInit, InitWritesItsSettingsBackAndConnects) {
    // The false leaves _init to the test. A driver from newDriver(db->name()) has already been
    // initialised, and another _init on it would throw.
    auto driver = newDriver(db->name(), false);
    qvx::Parameter p = driver->getParameter();
    p.map().erase("host");  // the default host is the local machine
    // p is a copy, so the erase reaches the driver only through this call.
    driver->setParameter(p);
    EXPECT_TRUE(driver->_init());
    const qvx::Parameter& after = driver->getParameter();
    // host was removed above, so finding it here shows that _init stores the default it used, not
    // just the settings it was given.
    for (const char* key : {"host", "port", "usr", "pwd", "db"}) {
        EXPECT_TRUE(after.have(key)) << key;
    }
    EXPECT_EQ(after.get<std::string>("usr"), "default");
    EXPECT_EQ(after.get<std::string>("pwd"), "");
    EXPECT_EQ(after.get<std::string>("db"), db->name());
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), 2u);
}

TEST_F(KDataInit, TheDatabaseDefaultsToQvxData) {
    auto driver = newDriver("", false);
    qvx::Parameter p = driver->getParameter();
    // Removing the key leaves _init with no db setting at all, which is the case that takes the
    // default.
    p.map().erase("db");
    driver->setParameter(p);
    try {
        driver->_init();
    } catch (const std::exception&) {
        // This server need not have qvx_data; the setting is what counts.
    }
    // Must hold whether or not _init threw, so the default has to be written back before the step
    // that can fail on an absent database.
    EXPECT_EQ(driver->getParameter().get<std::string>("db"), "qvx_data");
}

TEST_F(KDataInit, ASecondInitThrowsAndKeepsTheFirstConnection) {
    auto driver = newDriver(db->name());
    try {
        driver->_init();
        // FAIL records the failure and returns from the test, so the count below is not reached if
        // the second _init is accepted.
        FAIL() << "second _init did not throw";
    } catch (const qvx::exception& e) {
        const std::string what = e.what();
        // The expected text includes the checked expression itself, so renaming m_client or
        // rewording the check in _init means changing this line too.
        EXPECT_NE(what.find("QVX_CHECK(!m_client) Maybe repeat initialization!"), std::string::npos)
            << what;
        // Pins the function signature in the message; it changes with the class name, the
        // namespace or _init being virtual.
        EXPECT_NE(what.find("[virtual qvx::ClickHouseKDataDriver::_init]"), std::string::npos)
            << what;
    }
    // The check has to fire before the existing client is touched: a second _init that dropped it
    // first would lose the two bars here.
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), 2u);
}

TEST_F(KDataInit, AnUnreachableServerThrowsAndLeavesTheDriverUninitialised) {
    auto driver = newDriver(db->name(), "127.0.0.1", unusedPort(), false);
    // Its refused connect is tried again for a second.
    driver->setParam<std::string>("connect_timeout", "1");
    EXPECT_THROW(driver->_init(), std::exception);
    // Nothing was kept: with the right port the same driver connects.
    driver->setParam<std::string>("port", std::to_string(testServer()->port));
    // Had the failed attempt left m_client set, this call would end in the repeated-initialisation
    // error instead of connecting.
    EXPECT_TRUE(driver->_init());
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), 2u);
}

TEST_F(KDataInit, ThePortIsADecimalInteger) {
    const std::string port = std::to_string(testServer()->port);

    auto trailing = newDriver(db->name(), false);
    // The whole text must be a number: a parser that stops at the first non-digit would accept the
    // leading digits and connect.
    trailing->setParam<std::string>("port", port + "x");
    // Boost 1.74 words its text otherwise than "bad cast"; the type is what
    // the host sees.
    EXPECT_THROW(trailing->_init(), boost::bad_lexical_cast);

    auto plus = newDriver(db->name(), false);
    // A leading plus sign is valid for a lexical cast to an integer, so this text gives the same
    // port as the bare digits.
    plus->setParam<std::string>("port", "+" + port);
    EXPECT_TRUE(plus->_init());
    EXPECT_EQ(plus->getCount("SH", "600000", KQuery::DAY), 2u);
}

TEST_F(KDataInit, ASettingThatIsNoTextEndsInit) {
    auto driver = newDriver(db->name(), false);
    qvx::Parameter p = driver->getParameter();
    p.map().erase("usr");
    // Stores the integer 5, not the text "5", so reading usr as a string has to fail.
    p.set("usr", 5);
    driver->setParameter(p);
    // The type matters: std::bad_cast and the types derived from it are not runtime_errors, so a
    // bare cast failure escaping from _init would not pass.
    EXPECT_THROW(driver->_init(), std::runtime_error);
}

TEST_F(KDataInit, AWrongPasswordThrows) {
    auto driver = newDriver(db->name(), false);
    // Needs an account of this name on the test server, with the password set further down.
    driver->setParam<std::string>("usr", "qvx_test");
    driver->setParam<std::string>("pwd", "not-the-password");
    EXPECT_THROW(driver->_init(), std::exception);
    driver->setParam<std::string>("pwd", "secret-pw");
    // The wrong password has to come first: a refused login leaves the driver free for another
    // _init, whereas after a success a repeat throws.
    EXPECT_TRUE(driver->_init());
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), 2u);
}

TEST_F(KDataInit, ACloneHasNoParametersAndNoConnection) {
    auto driver = newDriver(db->name());
    auto clone = driver->clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, driver);
    EXPECT_EQ(clone->name(), "clickhouse");
    EXPECT_EQ(clone->getParameter().size(), 0u);
    // Without a connection the count is 0 and nothing is thrown, though the driver it was cloned
    // from would answer 2.
    EXPECT_EQ(clone->getCount("SH", "600000", KQuery::DAY), 0u);
    // Parameters are not carried over by clone, so they are handed on here; the clone then opens
    // its own connection through _init.
    clone->setParameter(driver->getParameter());
    EXPECT_TRUE(clone->_init());
    EXPECT_EQ(clone->getCount("SH", "600000", KQuery::DAY), 2u);
}

TEST_F(KDataInit, AReadOfAMissingTableNamesTheStepThatMakesIt) {
    // A separate database, because dropping tables in the shared one would break the tests that
    // count its bars.
    TestDatabase dropped("dropped");
    dropped.createKDataTables();
    dropped.insertKLines("day_k", "SH", "600000", {{86400 * 20000, 1000, 1100, 900, 1050, 10, 1}});
    auto driver = newDriver(dropped.name());
    struct Case {
        KQuery::KType ktype;
        const char* table;
        // Returns the size or the count, so that list reads and getCount can be held against the
        // same 0.
        std::function<size_t()> read;
    };
    const std::vector<Case> cases = {
        {KQuery::WEEK, "week_k",
         [&] {
             return driver->getKRecordList("SH", "600000", qvx::KQueryByIndex(0, 10, KQuery::WEEK))
                 .size();
         }},
        {KQuery::MIN5, "min5_k",
         [&] {
             return driver
                 ->getKRecordList("SH", "600000",
                                  qvx::KQueryByDate(qvx::Datetime(2020, 1, 1),
                                                    qvx::Null<qvx::Datetime>(), KQuery::MIN5))
                 .size();
         }},
        {KQuery::MIN5, "min5_k", [&] { return driver->getCount("SH", "600000", KQuery::MIN5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // min5_k is listed twice and is already gone at its second turn; IF EXISTS lets that case
        // run.
        dropped.exec(fmt::format("DROP TABLE IF EXISTS {}.{}", dropped.name(), c.table));
        // Created anew for each case and after the DROP, so the count below covers the one read
        // alone.
        qvx::LogCapture log;
        EXPECT_EQ(c.read(), 0u);
        EXPECT_EQ(log.count(spdlog::level::err,
                            fmt::format("(the K-data table {}.{} is missing: bulkferry's setConfig "
                                        "makes the K-data database qvx_data with its tables; see "
                                        "\"Your own market in ClickHouse\" in the README)",
                                        dropped.name(), c.table)),
                  1u);
    }
}

// Every read of every K-data table, the time-line and transaction tables
// among them: on a database without that table, each read logs its failure
// once, with the step that makes the table.
TEST_F(KDataInit, EveryReadOfEveryMissingTableNamesTheStepThatMakesIt) {
    TestDatabase dropped("every");
    dropped.createKDataTables();
    auto driver = newDriver(dropped.name());
    const qvx::Datetime from(2020, 1, 1);
    const qvx::Datetime until(2021, 1, 1);
    using Read = std::pair<const char*, std::function<void(const KQuery::KType&)>>;
    // Stays false throughout, so loadAllKRecordList is never asked to stop early.
    const std::atomic<bool> stop{false};
    // Outputs that getIndexRangeByDate requires; their values are not checked, since this test
    // looks at the log alone.
    size_t s = 0, e = 0;
    // The reads that every table serves, by the K-line type of the table.
    const std::vector<Read> reads = {
        {"getCount", [&](const KQuery::KType& t) { driver->getCount("SH", "600000", t); }},
        {"getIndexRangeByDate",
         [&](const KQuery::KType& t) {
             driver->getIndexRangeByDate("SH", "600000", qvx::KQueryByDate(from, until, t), s, e);
         }},
        {"getKRecordList by index",
         [&](const KQuery::KType& t) {
             driver->getKRecordList("SH", "600000",
                                    qvx::KQueryByIndex(-5, qvx::Null<int64_t>(), t));
         }},
        {"getKRecordList by date",
         [&](const KQuery::KType& t) {
             driver->getKRecordList("SH", "600000", qvx::KQueryByDate(from, until, t));
         }},
        {"loadAllKRecordList",
         [&](const KQuery::KType& t) { driver->loadAllKRecordList(t, from, stop); }},
    };
    // The reads of the time-line and transaction records themselves.
    const std::vector<Read> timeLineReads = {
        {"getTimeLineList by index",
         [&](const KQuery::KType&) {
             // The type argument is unused: this read always asks for TIMELINE, and the parameter
             // is there to fit the Read signature.
             driver->getTimeLineList("SH", "600000", qvx::KQueryByIndex(0, 5, KQuery::TIMELINE));
         }},
        {"getTimeLineList by date",
         [&](const KQuery::KType&) {
             driver->getTimeLineList("SH", "600000",
                                     qvx::KQueryByDate(from, until, KQuery::TIMELINE));
         }},
    };
    const std::vector<Read> transReads = {
        {"getTransList by index",
         [&](const KQuery::KType&) {
             driver->getTransList("SH", "600000", qvx::KQueryByIndex(0, 5, KQuery::TRANS));
         }},
        {"getTransList by date",
         [&](const KQuery::KType&) {
             driver->getTransList("SH", "600000", qvx::KQueryByDate(from, until, KQuery::TRANS));
         }},
    };
    // A new K type is covered only once its pair is added here. The 12 bar tables get the 5
    // general reads, while timeline and transdata get those and their own 2, so 12 * 5 + 2 * 7 =
    // 74 reads run in all.
    const std::vector<std::pair<KQuery::KType, std::string>> tables = {
        {KQuery::DAY, "day_k"},           {KQuery::WEEK, "week_k"},
        {KQuery::MONTH, "month_k"},       {KQuery::QUARTER, "quarter_k"},
        {KQuery::HALFYEAR, "halfyear_k"}, {KQuery::YEAR, "year_k"},
        {KQuery::MIN, "min_k"},           {KQuery::MIN5, "min5_k"},
        {KQuery::MIN15, "min15_k"},       {KQuery::MIN30, "min30_k"},
        {KQuery::MIN60, "min60_k"},       {KQuery::HOUR2, "hour2_k"},
        {KQuery::TIMELINE, "timeline"},   {KQuery::TRANS, "transdata"},
    };
    // A derived type reads its base table too: each table goes alone, and
    // comes back before the next.
    for (const auto& [ktype, table] : tables) {
        // No IF EXISTS here: the table must be present, either from the first creation or from the
        // one that closes the previous round.
        dropped.exec(fmt::format("DROP TABLE {}.{}", dropped.name(), table));
        const std::string step = fmt::format(
            "(the K-data table {}.{} is missing: bulkferry's setConfig makes the K-data database "
            "qvx_data with its tables; see \"Your own market in ClickHouse\" in the README)",
            dropped.name(), table);
        // A copy, so that the extra reads appended for one table do not carry over to the next.
        std::vector<Read> all = reads;
        // The last branch is a temporary, so the whole conditional yields a temporary vector;
        // binding it to a const reference keeps it alive to the end of the loop body.
        const std::vector<Read>& own = ktype == KQuery::TIMELINE ? timeLineReads
                                       : ktype == KQuery::TRANS  ? transReads
                                                                 : std::vector<Read>{};
        all.insert(all.end(), own.begin(), own.end());
        for (const auto& [name, read] : all) {
            SCOPED_TRACE(table + " " + name);
            qvx::LogCapture log;
            read(ktype);
            // Two counts are needed: this one finds the message that names the table, and the next
            // shows that no other error came with it, such as a second report of the same failure
            // in different words.
            EXPECT_EQ(log.count(spdlog::level::err, step), 1u);
            EXPECT_EQ(log.count(spdlog::level::err), 1u);
        }
        // The other 13 tables still exist at this point, so createKDataTables must accept a
        // database that already has them.
        dropped.createKDataTables();
    }
}

// The keys are checked before any statement: an unconnected driver would
// give an empty result for any statement, so a throw shows that none ran.
TEST(KDataKeyCheck, BadKeysThrowBeforeAnyStatement) {
    auto* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    // Taken from the plugin without _init, so this test needs no server and does not use the
    // fixture.
    auto driver = plugin->getKDataDriver();
    struct Case {
        std::string market, code, message;
    };
    // The lengths sit just past the limit: 5 characters for a market and 17 for a code, where
    // GoodKeysPass accepts 4 and 16. In the last entry both keys are bad and the message names the
    // market, which fixes the order of the checks.
    const Case cases[] = {
        {"ABCDE", "600000", "market 'ABCDE' is not a valid identifier!"},
        {"", "600000", "market '' is not a valid identifier!"},
        {"S H", "600000", "market 'S H' is not a valid identifier!"},
        {"SH.", "600000", "market 'SH.' is not a valid identifier!"},
        {"SH", "60-0000", "code '60-0000' is not a valid identifier!"},
        {"SH", "6' or '1'='1", "code '6' or '1'='1' is not a valid identifier!"},
        {"SH", "12345678901234567", "code '12345678901234567' is not a valid identifier!"},
        {"BAD!", "bad code", "market 'BAD!' is not a valid identifier!"},
    };
    size_t s = 0, e = 0;
    std::atomic<bool> stop{false};
    for (const auto& c : cases) {
        // Built inside the loop because the lambdas capture the current case by reference.
        const std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"getCount", [&] { driver->getCount(c.market, c.code, KQuery::DAY); }},
            {"getIndexRangeByDate",
             [&] { driver->getIndexRangeByDate(c.market, c.code, qvx::KQueryByDate(), s, e); }},
            {"getKRecordList", [&] { driver->getKRecordList(c.market, c.code, qvx::KQuery()); }},
            {"getKRecordList TIMELINE",
             [&] {
                 driver->getKRecordList(c.market, c.code,
                                        qvx::KQueryByIndex(0, 5, KQuery::TIMELINE));
             }},
            {"getTimeLineList",
             [&] { driver->getTimeLineList(c.market, c.code, qvx::KQueryByIndex()); }},
            {"getTransList", [&] { driver->getTransList(c.market, c.code, qvx::KQueryByIndex()); }},
        };
        for (const auto& [name, call] : calls) {
            try {
                call();
                // ADD_FAILURE does not return, so the remaining calls and cases are still tried
                // after one that failed to throw.
                ADD_FAILURE() << name << " took " << c.market << "/" << c.code;
            } catch (const qvx::exception& ex) {
                EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos)
                    << name << ": " << ex.what();
            }
        }
    }
}

TEST(KDataKeyCheck, GoodKeysPass) {
    auto* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    auto driver = plugin->getKDataDriver();
    // Holds the longest accepted keys, a market of 4 characters and a code of 16, along with a
    // single letter, lower case and underscores.
    for (const auto& [market, code] : std::vector<std::pair<std::string, std::string>>{
             {"SH", "600000"}, {"sh_1", "000001"}, {"ABCD", "1234567890123456"}, {"B", "a_b"}}) {
        // The count itself is ignored: with no connection it says nothing about the key, and the
        // absence of a throw is the whole result.
        EXPECT_NO_THROW(driver->getCount(market, code, KQuery::DAY)) << market << code;
    }
}
