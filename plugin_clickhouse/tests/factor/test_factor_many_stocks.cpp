// Many stocks against the test server: a factor of 2,000 stocks over 500
// days saved through the factor manager (table fill, values computed on the
// pool, the rebuild) and loaded back, every value as computed directly.
#include "factor_fixture.h"

#include "factor/FactorManager.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <cmath>

using namespace qvx;
using namespace factor_test;

TEST_F(FactorStoreTest, TwoThousandStocksOverFiveHundredDaysSaveAndLoad) {
    // Loads read no K-line table: the bars need not be stored in qvx_data.
    market =
        MarketFixture::build({2000, Datetime(2020, 1, 2), 500, false, 7, {}, {}, uniqueMarket()});
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    const StockList& stocks = market->stocks();
    const Factor f("MANY", MA(CLOSE(), 5), KQuery::DAY, "", "", true, Datetime::min());
    LogCapture log;
    FactorManager::saveFactor(f, false);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const size_t all = StockManager::instance().getStockList().size();
    EXPECT_EQ(count("SELECT count() FROM factor_day"), all * 500);
    // Each stock's first four bars have no five-day average.
    EXPECT_EQ(count("SELECT count() FROM factor_day WHERE MANY IS NOT NULL"), all * (500 - 4));

    const KQuery query = KQueryByIndex(0);
    const IndicatorList got = FactorManager::getValues(f, stocks, query, false, false, false, {});
    const IndicatorList direct = f.getValues(stocks, query, false, false, false, true, {});
    ASSERT_EQ(got.size(), stocks.size());
    size_t compared = 0;
    for (size_t i = 0; i < stocks.size(); ++i) {
        ASSERT_EQ(got[i].size(), 500u) << i;
        ASSERT_EQ(got[i].getDatetimeList(), direct[i].getDatetimeList()) << i;
        for (size_t j = 0; j < 500; ++j) {
            const double a = got[i][j], b = direct[i][j];
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i << " " << j;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 2000u * 500);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}
