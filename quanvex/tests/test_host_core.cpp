// Check macros, qualified function names in messages and log records, and
// the in-memory stock store behind Stock, KData and StockManager.
#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/utilities/Misc.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qvx;

namespace qvx_test {
// Each member function has a different signature shape (virtual and const, static, plain), because
// the reported name keeps the words virtual and static but drops the return type, parameters and
// const. The tests compare these names as literal text, so renaming the struct or a member breaks
// them.
struct Widget {
    virtual ~Widget() = default;
    virtual int check(int v) const {
        QVX_CHECK(v > 0, "value {} is not positive!", v);
        return v;
    }
    static void fail() { QVX_THROW("bad {}", 1); }
    void assertIt() { QVX_ASSERT(1 == 2); }
    void log() { QVX_ERROR("logged {}", 7); }
};
}  // namespace qvx_test

TEST(Checks, MessagesCarryConditionMessageAndQualifiedFunction) {
    qvx_test::Widget w;
    // FAIL returns from the test when nothing was thrown, so the later parts run only after the
    // expected exception was caught.
    try {
        w.check(-3);
        FAIL();
    } catch (const qvx::exception& e) {
        std::string t = e.what();
        // A result of 0 from rfind with start 0 means that the text begins with the prefix. What
        // follows the open parenthesis is left unchecked.
        EXPECT_EQ(t.rfind("QVX_CHECK(v > 0) value -3 is not positive! "
                          "[virtual qvx_test::Widget::check] (",
                          0),
                  0u)
            << t;
    }
    try {
        qvx_test::Widget::fail();
        FAIL();
    } catch (const qvx::exception& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("EXCEPTION: bad 1 [static qvx_test::Widget::fail] (", 0),
            0u)
            << e.what();
    }
    try {
        w.assertIt();
        FAIL();
    } catch (const qvx::exception& e) {
        // With no message given, the function name follows the condition directly, without an
        // extra space.
        EXPECT_EQ(
            std::string(e.what()).rfind("QVX_ASSERT(1 == 2) [qvx_test::Widget::assertIt] (", 0), 0u)
            << e.what();
    }
}

TEST(Checks, QualifiedFunctionName) {
    struct Case {
        const char* pretty;
        const char* name;
    };
    // The spellings with {anonymous}, [with T = ...] and <lambda()> are those of GCC. Return types
    // may hold spaces and nested template arguments, so the name can't be found by cutting at the
    // first space. A lambda, even a nested one, is reported as the function that encloses it.
    const Case cases[] = {
        {"virtual bool qvx::ClickHouseKDataDriver::_init()",
         "virtual qvx::ClickHouseKDataDriver::_init"},
        {"static void qvx::FactorManager::saveFactor(const qvx::Factor&, bool)",
         "static qvx::FactorManager::saveFactor"},
        {"void qvx::checkChStockKeys(const string&, const string&)", "qvx::checkChStockKeys"},
        {"std::shared_ptr<_Tp> qvx::ResourcePool<T>::getWaitFor(uint64_t) [with T = qvx::X]",
         "qvx::ResourcePool<T>::getWaitFor"},
        {"qvx::Block::Block(const string&)", "qvx::Block::Block"},
        {"void qvx::{anonymous}::check_kdata_len(const string&)",
         "qvx::(anonymous namespace)::check_kdata_len"},
        {"std::vector<std::pair<long unsigned int, std::__cxx11::basic_string<char> > > "
         "qvx::A::f() const",
         "qvx::A::f"},
        {"qvx::A::f(const string&, int)::<lambda(size_t)>::<lambda()>", "qvx::A::f"},
        {"qvx::{anonymous}::h()::<lambda()>", "qvx::(anonymous namespace)::h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::qualifiedFunctionName(c.pretty), c.name) << c.pretty;
    }
}

TEST(Logger, RecordsCarrySourceAndFunction) {
    // The capture has to exist before the call that logs.
    LogCapture cap;
    qvx_test::Widget().log();
    auto recs = cap.records();
    // A fatal check, since recs[0] below would be out of range on an empty list.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, spdlog::level::err);
    EXPECT_EQ(recs[0].message, "logged 7");
    EXPECT_EQ(recs[0].function, "qvx_test::Widget::log");
    EXPECT_NE(recs[0].file.find("test_host_core.cpp"), std::string::npos);
    EXPECT_GT(recs[0].line, 0);
}

TEST(Misc, RoundExAndTranslation) {
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where rounding to even would
    // give 2 and -2.
    EXPECT_EQ(roundEx(2.5, 0), 3.0);
    EXPECT_EQ(roundEx(-2.5, 0), -3.0);
    EXPECT_EQ(roundEx(1.001, 3), 1.001);
    EXPECT_EQ(roundEx(1.2345, 2), 1.23);
    EXPECT_EQ(lang_htr("Name"), "Name");
    setTranslations({{"Name", "名称"}});
    EXPECT_EQ(lang_htr("Name"), "名称");
    // The translations are set through a free function and would outlive this test, so it ends by
    // passing an empty table.
    setTranslations({});
}

// The stock manager is one shared instance, so it is reset both before and after each test to keep
// stocks and blocks from leaking into others.
class StockStore : public ::testing::Test {
protected:
    void SetUp() override {
        StockManager::instance().reset();
        Stock index("SH", "000001", "index");
        KRecordList days;
        for (int d = 1; d <= 10; ++d) {
            // Day d sits at position d - 1, which the index queries below rely on.
            days.emplace_back(Datetime(2020, 1, d), d, d + 1, d - 1, d + 0.5, d * 10, d * 100);
        }
        index.setKRecordList(KQuery::DAY, days);
        StockManager::instance().addStock(index);
        // The code 000001 names the index stock added above, which is how getMarketStock finds it
        // for SH.
        StockManager::instance().addMarketInfo(
            MarketInfo("SH", "Shanghai", "", "000001", Datetime(2020, 1, 10), Minutes(570),
                       Minutes(690), Minutes(780), Minutes(900)));
    }
    void TearDown() override { StockManager::instance().reset(); }
};

TEST_F(StockStore, IndexAndDateQueries) {
    Stock s = getStock("SH000001");
    ASSERT_FALSE(s.isNull());
    EXPECT_EQ(s.market_code(), "SH000001");
    struct Case {
        KQuery q;
        size_t first_day;
        size_t count;
    };
    // Ranges exclude their end, and negative positions count from the end: (-3, -1) on ten bars is
    // positions 7 and 8, so days 8 and 9. An end past the data is clipped, so (8, 100) gives days
    // 9 and 10. Date ranges also exclude their end: January 3 to 5 gives two bars.
    const std::vector<Case> cases = {
        {KQueryByIndex(0), 1, 10},
        {KQueryByIndex(-1), 10, 1},
        {KQueryByIndex(2, 5), 3, 3},
        {KQueryByIndex(-3, -1), 8, 2},
        {KQueryByIndex(8, 100), 9, 2},
        {KQueryByIndex(5, 5), 0, 0},
        {KQueryByDate(Datetime(2020, 1, 3), Datetime(2020, 1, 5)), 3, 2},
        {KQueryByDate(Datetime(2020, 1, 9)), 9, 2},
        {KQueryByDate(Datetime(2021, 1, 1)), 0, 0},
    };
    for (const auto& c : cases) {
        KData k = s.getKData(c.q);
        ASSERT_EQ(k.size(), c.count) << c.q;
        // An empty result has no front bar, so first_day is just a filler 0 in those cases.
        if (c.count) {
            EXPECT_EQ(k.front().datetime, Datetime(2020, 1, long(c.first_day))) << c.q;
            EXPECT_EQ(k.startPos(), c.first_day - 1) << c.q;
        }
    }
    EXPECT_EQ(StockManager::instance().getTradingCalendar(KQueryByIndex(-2)).size(), 2u);
    EXPECT_EQ(StockManager::instance().getMarketStock("SH"), s);
    // An unknown market gives an empty answer instead of an exception.
    EXPECT_TRUE(StockManager::instance().getMarketInfo("XX").market().empty());
    EXPECT_TRUE(StockManager::instance().getTradingCalendar(KQueryByIndex(0), "XX").empty());
}

TEST_F(StockStore, KDataEqualityMeansSameStockAndQuery) {
    Stock s = getStock("SH000001");
    EXPECT_EQ(s.getKData(KQueryByIndex(0)), s.getKData(KQueryByIndex(0)));
    // A query past the last bar holds no bars but still differs from a default KData, so equality
    // can't serve as a test for emptiness.
    EXPECT_NE(s.getKData(KQueryByIndex(100)), KData());
    EXPECT_TRUE(s.getKData(KQueryByIndex(100)).empty());
}

TEST_F(StockStore, BlocksAreValues) {
    Block b("A", "B");
    EXPECT_TRUE(b.add("SH000001"));
    // A code that the stock manager doesn't hold is refused with false, and the size checked below
    // stays 1.
    EXPECT_FALSE(b.add("SZ999999"));
    Block copy = b;
    copy.remove("SH000001");
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_NE(b, copy);
    StockManager::instance().addBlock(b);
    EXPECT_EQ(StockManager::instance().getBlock("A", "B"), b);
    EXPECT_TRUE(StockManager::instance().getBlock("A", "X").category().empty());
}

TEST_F(StockStore, BlockCopiesShareUntilChangedAndRehash) {
    Block b("A", "B");
    ASSERT_TRUE(b.add("SH000001"));
    const uint64_t h = b.strongHash();
    Block copy = b;
    EXPECT_EQ(copy.strongHash(), h);
    // Every change leaves the other copy as it was and gives a new hash.
    const std::vector<std::function<void(Block&)>> changes = {
        [](Block& x) { x.name("C"); },
        [](Block& x) { x.category("D"); },
        [](Block& x) { x.remove("SH000001"); },
        [](Block& x) { x.clear(); },
        [](Block& x) { x.setIndexStock(Stock()); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        Block c = b;
        changes[i](c);
        EXPECT_EQ(b.strongHash(), h) << i;
        EXPECT_EQ(b.name(), "B");
        EXPECT_EQ(b.size(), 1u);
        // The last change sets a null index stock on a block that was given none, so only the
        // first four must alter the hash.
        if (i < 4) {
            EXPECT_NE(c.strongHash(), h) << i;
        }
    }
    // A block changed in place hashes its new contents.
    Block grown("A", "B");
    // Hashing before the add is deliberate: a hash remembered from the empty block would make the
    // next check fail.
    EXPECT_NE(grown.strongHash(), h);
    grown.add("SH000001");
    EXPECT_EQ(grown.strongHash(), h);
    // Empty blocks hash alike; a moved-from block is still a block.
    EXPECT_EQ(Block().strongHash(), Block("", "").strongHash());
    Block moved = std::move(copy);
    EXPECT_EQ(moved, b);
    // The moved-from block is used again on purpose: it must accept a stock and then hold exactly
    // one.
    copy.add("SH000001");
    EXPECT_EQ(copy.size(), 1u);
}
