// Tests of the block driver against the real test server: set-up, loading
// and merging into the cache, cached look-ups, saving and removal with the
// tables and the cache in step, and names that hold quotes and backslashes.
#include "baseinfo_fixture.h"

#include "quanvex/StockManager.h"

#include <boost/lexical_cast.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace qvx;
using namespace baseinfo_test;

namespace {

// Keeps the order of getStockList(). The tests compare the result unsorted against ascending
// codes, so they also check that a block lists its stocks by market code, with SH600030 landing
// between SH600000 and SZ000001 after a merge.
std::vector<std::string> codesOf(const Block& b) {
    std::vector<std::string> out;
    for (const Stock& s : b.getStockList()) out.push_back(s.market_code());
    return out;
}

// Takes its argument by value, so the sort works on a copy. It serves the category lists, where
// the tests don't want to depend on the order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class BlockDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        // Blocks resolve their stocks through the stock manager.
        StockManager& sm = StockManager::instance();
        // The manager is one shared instance for the whole process, so stocks left by an earlier
        // test have to go first.
        sm.reset();
        for (const char* code : {"600000", "600030", "000001", "688001"}) {
            sm.addStock(Stock("SH", code, std::string("sh ") + code));
        }
        // The same code as SH000001 but in another market: a driver that matched by code alone
        // would mix the two up.
        sm.addStock(Stock("SZ", "000001", "sz 000001"));

        // The running test's name is part of the database name, so each test of this fixture works
        // on tables of its own.
        db = std::make_unique<TestDatabase>(
            "block_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        db->createBaseTables();
        // Five rows that make three blocks: banks with two stocks, brokers with one known and one
        // unknown, chips with one. The counts 5 and 3 in the tests below come from here, so a
        // change to these rows has to be carried over there.
        db->insert("block",
                   {
                       {std::string("industry"), std::string("banks"), std::string("SH600000")},
                       {std::string("industry"), std::string("banks"), std::string("SZ000001")},
                       {std::string("industry"), std::string("brokers"), std::string("SH600030")},
                       // A stock the manager does not know is left out of the block.
                       {std::string("industry"), std::string("brokers"), std::string("SH999999")},
                       {std::string("theme"), std::string("chips"), std::string("SH688001")},
                   });
        db->insert("blockindex",
                   {
                       {std::string("industry"), std::string("banks"), std::string("SH000001")},
                   });
        // The driver is connected but nothing is loaded yet. A test that wants the rows above in
        // the cache has to call load() itself.
        driver = blockDriver(driverParams(db->name()));
    }

    void TearDown() override { StockManager::instance().reset(); }

    // Reads the table directly instead of asking the driver, so a test can tell what is stored
    // from what is cached. The ORDER BY gives the comparisons a fixed order.
    std::vector<std::string> storedBlockRows(const std::string& category, const std::string& name) {
        return db->texts(fmt::format(
            "SELECT market_code FROM {}.block WHERE category = '{}' AND name = '{}' ORDER BY "
            "market_code",
            db->name(), escape(category), escape(name)));
    }
    std::vector<std::string> storedIndexRows(const std::string& category, const std::string& name) {
        return db->texts(fmt::format(
            "SELECT index_code FROM {}.blockindex WHERE category = '{}' AND name = '{}'",
            db->name(), escape(category), escape(name)));
    }
    // ClickHouse reads a backslash inside a quoted literal as an escape, so both the quote and the
    // backslash get one in front: it's becomes it\'s, and \' becomes \\\'.
    static std::string escape(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        return out;
    }

    // Declared before the driver on purpose or not, the order matters: members are destroyed in
    // reverse, so the fixture lets go of its driver before the database object is destroyed.
    std::unique_ptr<TestDatabase> db;
    BlockInfoDriverPtr driver;
};

}  // namespace

// A plain TEST without the fixture, because the first part checks parameters that need no server
// and therefore comes before the server check.
TEST(BlockInit, DefaultsBadPortsAndAnUnreachableServer) {
    {
        auto driver = ledgerlink().getBlockInfoDriver();
        EXPECT_EQ(driver->name(), "clickhouse");
        // Nothing listens on the local default port in the test set-up, but
        // the defaults are written before the connection is tried (for a
        // second: only the connect time-out is set).
        Parameter onlyConnectTimeout;
        onlyConnectTimeout.set<std::string>("connect_timeout", "1");
        // Whether the connection succeeds doesn't matter here, so an exception is dropped and the
        // parameters are checked either way.
        try {
            driver->init(onlyConnectTimeout);
        } catch (const std::exception&) {}
        const Parameter& p = driver->getParameter();
        EXPECT_EQ(p.get<std::string>("host"), "127.0.0.1");
        EXPECT_EQ(p.get<std::string>("port"), "9000");
        EXPECT_EQ(p.get<std::string>("usr"), "default");
        EXPECT_EQ(p.get<std::string>("pwd"), "");
        EXPECT_EQ(p.get<std::string>("db"), "qvx_base");
    }
    QVX_REQUIRE_CLICKHOUSE();
    TestDatabase db("blockinit");
    db.createBaseTables();
    // Neither text converts to a number. The same driver object is then initialised with good
    // parameters, which shows that a failed init leaves it open to another try, unlike a
    // successful one.
    for (const std::string bad : {"abc", ""}) {
        SCOPED_TRACE(bad);
        auto driver = ledgerlink().getBlockInfoDriver();
        Parameter p = driverParams(db.name());
        p.set<std::string>("port", bad);
        EXPECT_THROW(driver->init(p), boost::bad_lexical_cast);
        EXPECT_TRUE(driver->init(driverParams(db.name())));
        EXPECT_NO_THROW(driver->load());
    }
    auto unreachable = ledgerlink().getBlockInfoDriver();
    EXPECT_THROW(unreachable->init(unreachableParams(db.name())), std::exception);
    // Without a connection the database operations throw; look-ups answer.
    EXPECT_THROW(unreachable->load(), qvx::exception);
    EXPECT_THROW(unreachable->saveBlock(Block("c", "n")), qvx::exception);
    EXPECT_THROW(unreachable->removeBlock("c", "n"), qvx::exception);
    EXPECT_TRUE(unreachable->getCategoryList().empty());
    EXPECT_TRUE(unreachable->getBlockList().empty());
}

TEST_F(BlockDriverTest, SecondInitThrowsAndTheFirstConnectionStays) {
    try {
        // SetUp already initialised this driver, so calling _init() directly is the repeat.
        driver->_init();
        FAIL() << "a second _init must throw";
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Maybe repeat initialization!"), std::string::npos);
    }
    // Reading all three blocks proves that the refused call did not disturb the working
    // connection.
    driver->load();
    EXPECT_EQ(driver->getBlockList().size(), 3u);
}

TEST_F(BlockDriverTest, LookUpsBeforeLoadSeeNothing) {
    EXPECT_TRUE(driver->getCategoryList().empty());
    EXPECT_TRUE(driver->getBlockList().empty());
    EXPECT_TRUE(driver->getBlockList("industry").empty());
    // A look-up that finds nothing returns a block with an empty category and does not throw. The
    // other tests use the same sign for "not found".
    EXPECT_TRUE(driver->getBlock("industry", "banks").category().empty());
}

TEST_F(BlockDriverTest, LoadFillsTheCache) {
    driver->load();
    EXPECT_EQ(sorted(driver->getCategoryList()), (std::vector<std::string>{"industry", "theme"}));

    const Block banks = driver->getBlock("industry", "banks");
    EXPECT_EQ(banks.category(), "industry");
    EXPECT_EQ(banks.name(), "banks");
    EXPECT_EQ(codesOf(banks), (std::vector<std::string>{"SH600000", "SZ000001"}));
    // An ASSERT, because the next line uses the index stock and should not run on a null one.
    ASSERT_FALSE(banks.getIndexStock().isNull());
    EXPECT_EQ(banks.getIndexStock().market_code(), "SH000001");

    // No blockindex row: no index stock. An unknown stock is left out.
    const Block brokers = driver->getBlock("industry", "brokers");
    EXPECT_TRUE(brokers.getIndexStock().isNull());
    EXPECT_EQ(codesOf(brokers), (std::vector<std::string>{"SH600030"}));

    EXPECT_EQ(driver->getBlockList().size(), 3u);
    EXPECT_EQ(driver->getBlockList("industry").size(), 2u);
    EXPECT_TRUE(driver->getBlockList("nosuch").empty());
    EXPECT_TRUE(driver->getBlock("industry", "nosuch").category().empty());
    // The name banks exists, but only under industry: category and name must both match.
    EXPECT_TRUE(driver->getBlock("nosuch", "banks").category().empty());
}

TEST_F(BlockDriverTest, ALaterLoadMergesIntoTheCache) {
    driver->load();
    db->insert("block", {{std::string("industry"), std::string("banks"), std::string("SH600030")}});
    // ClickHouse runs ALTER TABLE ... DELETE as a mutation, by default in the background, so the
    // row may still be there when the statement returns.
    db->exec("ALTER TABLE " + db->name() + ".block DELETE WHERE market_code = 'SZ000001'");
    // Waits until this database has no unfinished mutation. Otherwise the second load could still
    // read SZ000001, and the test would not show that the cache keeps a stock whose row is gone.
    while (db->count("FROM system.mutations WHERE database = '" + db->name() +
                     "' AND is_done = 0") > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    driver->load();
    // Added in the meantime: gained. Removed in the meantime: kept.
    EXPECT_EQ(codesOf(driver->getBlock("industry", "banks")),
              (std::vector<std::string>{"SH600000", "SH600030", "SZ000001"}));
    // Still three: the changed banks block was merged into its entry, not added as a fourth.
    EXPECT_EQ(driver->getBlockList().size(), 3u);
}

TEST_F(BlockDriverTest, AFailedLoadLeavesTheCacheAsItWas) {
    driver->load();
    const BlockList before = driver->getBlockList();
    // The block table stays readable, so the load fails only over the index stocks. The checks
    // below would notice a cache that had been emptied before the failure.
    db->exec("DROP TABLE " + db->name() + ".blockindex");
    EXPECT_THROW(driver->load(), std::exception);
    const BlockList after = driver->getBlockList();
    EXPECT_EQ(sorted(driver->getCategoryList()), (std::vector<std::string>{"industry", "theme"}));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(codesOf(driver->getBlock("industry", "banks")),
              (std::vector<std::string>{"SH600000", "SZ000001"}));
}

TEST_F(BlockDriverTest, SaveWritesTheStocksAndTheIndexStock) {
    Block block("theme", "new");
    block.add("SH600000");
    block.add("SH600030");
    block.add("SZ000001");
    // The index stock is not one of the block's own stocks; it goes to the blockindex table,
    // separate from the stock rows.
    block.setIndexStock(StockManager::instance().getStock("SH688001"));
    driver->saveBlock(block);

    EXPECT_EQ(storedBlockRows("theme", "new"),
              (std::vector<std::string>{"SH600000", "SH600030", "SZ000001"}));
    EXPECT_EQ(storedIndexRows("theme", "new"), (std::vector<std::string>{"SH688001"}));
    // No load() has run in this test, so the cache entry can only come from the save.
    EXPECT_EQ(driver->getBlock("theme", "new"), block);

    // Another driver loading now sees exactly what was saved.
    auto fresh = blockDriver(driverParams(db->name()));
    // A second driver has to build its blocks from the tables, so this comparison covers the round
    // trip through the server.
    fresh->load();
    const Block loaded = fresh->getBlock("theme", "new");
    EXPECT_EQ(loaded, block);
    EXPECT_EQ(loaded.getIndexStock().market_code(), "SH688001");
}

TEST_F(BlockDriverTest, SaveReplacesTheStoredRows) {
    driver->load();
    // Without an index stock the stored index row goes; without stocks the
    // stored stock rows go.
    driver->saveBlock(Block("industry", "banks"));
    EXPECT_TRUE(storedBlockRows("industry", "banks").empty());
    EXPECT_TRUE(storedIndexRows("industry", "banks").empty());
    // The block was cached already: the cache keeps it as it was.
    EXPECT_EQ(codesOf(driver->getBlock("industry", "banks")),
              (std::vector<std::string>{"SH600000", "SZ000001"}));

    Block replacement("industry", "brokers");
    replacement.add("SH688001");
    driver->saveBlock(replacement);
    // Two rows were stored for brokers, SH600030 and the unknown SH999999. Both are gone, so the
    // save replaces by category and name, not by the stocks it knows.
    EXPECT_EQ(storedBlockRows("industry", "brokers"), (std::vector<std::string>{"SH688001"}));
    EXPECT_EQ(codesOf(driver->getBlock("industry", "brokers")),
              (std::vector<std::string>{"SH600030"}));
    // Other blocks are untouched.
    EXPECT_EQ(storedBlockRows("theme", "chips"), (std::vector<std::string>{"SH688001"}));

    // Once removed, a save puts the new block into the cache.
    driver->removeBlock("industry", "brokers");
    driver->saveBlock(replacement);
    EXPECT_EQ(driver->getBlock("industry", "brokers"), replacement);
}

TEST_F(BlockDriverTest, RemoveDeletesRowsAndCacheEntry) {
    driver->load();
    driver->removeBlock("theme", "chips");
    EXPECT_TRUE(storedBlockRows("theme", "chips").empty());
    EXPECT_TRUE(driver->getBlock("theme", "chips").category().empty());
    // The category lost its last block.
    EXPECT_EQ(driver->getCategoryList(), std::vector<std::string>{"industry"});

    driver->removeBlock("industry", "banks");
    EXPECT_TRUE(storedIndexRows("industry", "banks").empty());
    EXPECT_EQ(driver->getBlockList("industry").size(), 1u);

    // Neither stored nor cached: nothing changes, no error.
    EXPECT_NO_THROW(driver->removeBlock("nosuch", "nosuch"));
    // Of the five rows, one went with chips and two with banks. The two left belong to brokers,
    // including the unknown SH999999.
    EXPECT_EQ(db->count("FROM " + db->name() + ".block"), 2u);

    auto fresh = blockDriver(driverParams(db->name()));
    fresh->load();
    EXPECT_EQ(fresh->getBlockList().size(), 1u);
    EXPECT_EQ(codesOf(fresh->getBlock("industry", "brokers")),
              (std::vector<std::string>{"SH600030"}));
}

TEST_F(BlockDriverTest, QuotesAndBackslashesInNamesMatchOnlyThemselves) {
    // Each name would change an unescaped query. The first would turn the condition into one that
    // is true for every row, a trailing backslash would swallow the closing quote, and the last
    // would match other names as well.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"industry", "x' or '1'='1"},        {"industry", "back\\slash"},
        {"industry", "ends with \\"},        {"it's", "\\'"},
        {"industry", "banks' OR name != '"},
    };
    for (const auto& [category, name] : names) {
        Block block(category, name);
        block.add("SH600000");
        block.setIndexStock(StockManager::instance().getStock("SH000001"));
        driver->saveBlock(block);
    }
    const uint64_t fixtureRows = 5;
    // One stock row per saved block: 5 + 5 = 10.
    EXPECT_EQ(db->count("FROM " + db->name() + ".block"), fixtureRows + names.size());
    for (const auto& [category, name] : names) {
        SCOPED_TRACE(category + " / " + name);
        EXPECT_EQ(storedBlockRows(category, name), std::vector<std::string>{"SH600000"});
        EXPECT_EQ(driver->getBlock(category, name).name(), name);
    }
    // Saving again replaces exactly the block's own rows.
    for (const auto& [category, name] : names) {
        Block block(category, name);
        // A different stock from the first save, so old and new rows can be told apart. No index
        // stock is set, so the stored index row must go too.
        block.add("SZ000001");
        driver->saveBlock(block);
        EXPECT_EQ(storedBlockRows(category, name), std::vector<std::string>{"SZ000001"});
        EXPECT_TRUE(storedIndexRows(category, name).empty());
    }
    // Still 10. A delete that matched too little would leave old rows and raise the count; one
    // that matched too much would lower it.
    EXPECT_EQ(db->count("FROM " + db->name() + ".block"), fixtureRows + names.size());
    for (const auto& [category, name] : names) driver->removeBlock(category, name);
    EXPECT_EQ(db->count("FROM " + db->name() + ".block"), fixtureRows);
    // The one index row left is that of industry/banks from the set-up.
    EXPECT_EQ(db->count("FROM " + db->name() + ".blockindex"), 1u);
    EXPECT_EQ(storedBlockRows("industry", "banks"),
              (std::vector<std::string>{"SH600000", "SZ000001"}));

    auto fresh = blockDriver(driverParams(db->name()));
    fresh->load();
    EXPECT_EQ(fresh->getBlockList().size(), 3u);
    EXPECT_EQ(sorted(fresh->getCategoryList()), (std::vector<std::string>{"industry", "theme"}));
}

TEST_F(BlockDriverTest, LookUpsRunWhileOtherThreadsRead) {
    driver->load();
    // Four threads may count a mismatch at the same time, hence the atomic. The result is checked
    // once, after they have finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The expected sizes hold throughout, because the main thread only saves and
                // removes a block under theme while these threads read industry.
                if (driver->getBlock("industry", "banks").size() != 2) ++wrong;
                if (driver->getBlockList("industry").size() < 2) ++wrong;
            }
        });
    }
    Block block("theme", "busy");
    block.add("SH600000");
    driver->saveBlock(block);
    driver->removeBlock("theme", "busy");
    // The threads use the driver and the counter by reference, so they must end before the counter
    // is read and the locals go out of scope.
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
