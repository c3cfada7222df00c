// The host's stock manager loading its market model through the plug-in's
// base-information and block drivers from a fixture database.
#include "baseinfo_fixture.h"

#include "quanvex/StockManager.h"

#include <gtest/gtest.h>

using namespace qvx;
using namespace baseinfo_test;

namespace {

class StockManagerLoad : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        StockManager::instance().reset();
    }
    void TearDown() override { StockManager::instance().reset(); }
};

}  // namespace

TEST_F(StockManagerLoad, KnowsTheFixturesMarketsStocksHolidaysAndBlocks) {
    TestDatabase db("manager");
    db.createBaseTables();
    db.insert(
        "market",
        {
            {std::string("SH"), std::string("Shanghai"), std::string("SSE"), std::string("000001"),
             int64_t(20240105), int64_t(930), int64_t(1130), int64_t(1300), int64_t(1500)},
            {std::string("SZ"), std::string("Shenzhen"), std::string("SZSE"), std::string("399001"),
             int64_t(20240105), int64_t(930), int64_t(1130), int64_t(1300), int64_t(1500)},
        });
    db.insert("stocktypeinfo",
              {
                  {int64_t(1), int64_t(2), 0.01, 0.01, 100.0, 1000000.0, std::string("A shares")},
                  {int64_t(2), int64_t(2), 0.01, 0.01, 100.0, 1000000.0, std::string("Index")},
              });
    db.insert("stock", {
                           {std::string("SH"), std::string("000001"), std::string("SSE Composite"),
                            int64_t(2), int64_t(1), int64_t(19901219), int64_t(99999999)},
                           {std::string("SH"), std::string("600000"), std::string("PF Bank"),
                            int64_t(1), int64_t(1), int64_t(19991110), int64_t(99999999)},
                           {std::string("SZ"), std::string("000001"), std::string("PA Bank"),
                            int64_t(1), int64_t(1), int64_t(19910403), int64_t(99999999)},
                       });
    db.insert("holiday", {{int64_t(20240101)}, {int64_t(20240210)}});
    db.insert("block", {
                           {std::string("industry"), std::string("banks"), std::string("SH600000")},
                           {std::string("industry"), std::string("banks"), std::string("SZ000001")},
                       });
    db.insert("blockindex",
              {
                  {std::string("industry"), std::string("banks"), std::string("SH000001")},
              });

    auto base = baseInfoDriver(driverParams(db.name()));
    auto blocks = blockDriver(driverParams(db.name()));
    StockManager& sm = StockManager::instance();
    sm.loadData(base, blocks, nullptr);

    EXPECT_TRUE(sm.dataReady());
    EXPECT_EQ(sm.getAllMarket().size(), 2u);
    EXPECT_EQ(sm.getMarketInfo("SH").name(), "Shanghai");
    EXPECT_EQ(sm.getMarketInfo("SZ").code(), "399001");
    EXPECT_EQ(sm.getMarketStock("SH").market_code(), "SH000001");
    EXPECT_EQ(sm.getStockTypeInfo(1).description(), "A shares");

    EXPECT_EQ(sm.size(), 3u);
    const Stock pf = sm.getStock("SH600000");
    ASSERT_FALSE(pf.isNull());
    EXPECT_EQ(pf.name(), "PF Bank");
    EXPECT_EQ(pf.type(), 1u);
    EXPECT_EQ(pf.precision(), 2);

    EXPECT_TRUE(sm.isHoliday(Datetime(2024, 1, 1)));
    EXPECT_TRUE(sm.isHoliday(Datetime(2024, 2, 10)));
    EXPECT_FALSE(sm.isHoliday(Datetime(2024, 1, 2)));

    EXPECT_EQ(sm.getCategoryList(), std::vector<std::string>{"industry"});
    const Block banks = sm.getBlock("industry", "banks");
    EXPECT_EQ(banks.size(), 2u);
    EXPECT_TRUE(banks.have("SH600000"));
    EXPECT_TRUE(banks.have("SZ000001"));
    EXPECT_EQ(banks.getIndexStock().market_code(), "SH000001");
}
