// The analytics demo's trading run and yieldsheet's figures of it on the two
// roads to the stock manager: the generated market in memory, and the same
// market imported by bulkferry into the private test server and loaded
// through ledgerlink. The run must make the same trades on both, and every
// figure must be equal, bit for bit. Runs under scripts/with-clickhouse.sh.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/YieldsheetPluginInterface.h"

#include "YieldsheetSampleRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace qvx;
using namespace qvx::test;

namespace {

// Equal doubles, NaN equal to NaN (the figures hold NaN where they have no
// value).
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || a == b; }

// yieldsheet reads the trading calendar of market "SH", and the road's
// market has a key of its own. So "SH" becomes an alias of it: its index
// holds the day bars of the road's index as the road reads them.
void aliasMarketSH(const MarketRoad& road) {
    StockManager& sm = StockManager::instance();
    const MarketInfo m = sm.getMarketInfo(road.market());
    ASSERT_FALSE(m.market().empty());
    sm.addMarketInfo(MarketInfo("SH", m.name(), m.description(), m.code(), m.lastDate(),
                                m.openTime1(), m.closeTime1(), m.openTime2(), m.closeTime2()));
    StockInfo info = road.index().info();
    info.market = "SH";
    Stock sh(info);
    sh.setKRecordList(KQuery::DAY, road.index().getKRecordList(KQueryByIndex(0)));
    sm.addStock(sh);
}

struct Outcome {
    DatetimeList days;
    TradeRecordList trades;
    FundsEntryList funds;
    double maxPullBack = 0;
    std::vector<std::string> keys;
    std::vector<double> performance;
    ProfitPercentList monthly, yearly;
    PositionExtInfoList closed0, closed1, open;
    std::vector<PositionExtInfo> perStock;
    std::vector<double> values;  // Stock::getMarketValue of each stock at `valuedAt`
};

class YieldsheetRoads : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = plugins.getPlugin<YieldsheetPluginInterface>("yieldsheet");
        ASSERT_NE(plugin, nullptr);
    }
    void TearDown() override { StockManager::instance().reset(); }

    // The demo's run over the market of the road in use, and the figures.
    Outcome run(const MarketRoad& road) {
        Outcome o;
        aliasMarketSH(road);
        StockList stocks;
        for (size_t i = 0; i < road.spec().stocks; ++i) stocks.push_back(road.stock(i));
        o.days = StockManager::instance().getTradingCalendar(KQueryByIndex(0), road.market());
        const Datetime last = o.days.back();
        const std::shared_ptr<TradeManager> tm = sample::tradeByRule(stocks, o.days);
        o.trades = tm->getTradeList();
        o.funds = tm->getFundsEntryList(o.days);
        o.maxPullBack = plugin->getMaxPullBack(tm, last, KQuery::DAY);
        const Performance p = plugin->getExtPerformance(tm, last, KQuery::DAY);
        o.keys = p.names();
        o.performance = p.values();
        o.monthly = plugin->getProfitPercentMonthly(tm, last);
        o.yearly = plugin->getProfitPercentYearly(tm, last);
        o.closed0 = plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, 0);
        o.closed1 = plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, 1);
        o.open = plugin->getPositionExtInfoList(tm, last, KQuery::DAY, 0);
        for (const Stock& s : stocks) {
            o.perStock.push_back(plugin->getPositionExtInfo(tm, s, last, KQuery::DAY, 1));
            for (const Datetime& d : valuedAt(o.days))
                o.values.push_back(s.getMarketValue(d, KQuery::DAY));
        }
        return o;
    }

    // A bar's own time, a second before it, late on its day; the first and
    // the last day.
    static DatetimeList valuedAt(const DatetimeList& days) {
        return {days[0],   days[1] - Seconds(1), days[100], days[100] + Hours(15),
                days[101], days.back()};
    }

    PluginManager plugins;
    YieldsheetPluginInterface* plugin = nullptr;
};

void expectSameFigures(const PositionExtInfoList& a, const PositionExtInfoList& b,
                       const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        const PositionExtInfo &x = a[i], &y = b[i];
        EXPECT_EQ(x.position.stock.market_code(), y.position.stock.market_code());
        EXPECT_EQ(x.position.takeDatetime, y.position.takeDatetime);
        EXPECT_EQ(x.position.cleanDatetime, y.position.cleanDatetime);
        EXPECT_TRUE(same(x.position.number, y.position.number));
        EXPECT_TRUE(same(x.position.buyMoney, y.position.buyMoney));
        EXPECT_TRUE(same(x.position.sellMoney, y.position.sellMoney));
        EXPECT_TRUE(same(x.position.totalCost, y.position.totalCost));
        const double fx[] = {x.maxHigh,   x.minLow,        x.maxClose,      x.minClose,
                             x.lastClose, x.closePullBack, x.pricePullBack, x.profit};
        const double fy[] = {y.maxHigh,   y.minLow,        y.maxClose,      y.minClose,
                             y.lastClose, y.closePullBack, y.pricePullBack, y.profit};
        for (size_t f = 0; f < 8; ++f) EXPECT_TRUE(same(fx[f], fy[f])) << "figure " << f;
    }
}

}  // namespace

TEST_F(YieldsheetRoads, TheDemoRunTradesAndFiguresAreTheSameOnBothRoads) {
    QVX_REQUIRE_CLICKHOUSE();
    // The demo's market and rule over one year (of its two), to keep the
    // import short.
    MarketRoad road(sample::sampleSpec(5, 250));
    std::map<Road, Outcome> got;
    for (Road r : kRoads) {
        SCOPED_TRACE(roadName(r));
        road.use(r);
        LogCapture log;
        got[r] = run(road);
        // The rule only ever asks for trades it can make: none is refused.
        EXPECT_EQ(log.count(spdlog::level::warn, "Refused"), 0u);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
    }
    const Outcome& f = got[Road::Fixture];
    const Outcome& c = got[Road::Ledgerlink];

    EXPECT_EQ(c.days, f.days);
    EXPECT_EQ(f.days, road.fixture().tradingDays());
    // A run that trades: buys and sells over the year, some positions closed
    // and some open at the end.
    ASSERT_GT(f.trades.size(), 20u);
    ASSERT_EQ(c.trades.size(), f.trades.size());
    for (size_t i = 0; i < f.trades.size(); ++i) {
        SCOPED_TRACE(i);
        const TradeRecord &a = f.trades[i], &b = c.trades[i];
        EXPECT_EQ(b.stock.market_code(), a.stock.market_code());
        EXPECT_EQ(b.datetime, a.datetime);
        EXPECT_EQ(b.business, a.business);
        EXPECT_TRUE(same(b.realPrice, a.realPrice)) << b.realPrice << " " << a.realPrice;
        EXPECT_TRUE(same(b.number, a.number));
        EXPECT_EQ(b.cost, a.cost);
        EXPECT_TRUE(same(b.cash, a.cash)) << b.cash << " " << a.cash;
    }
    ASSERT_EQ(c.funds.size(), f.funds.size());
    for (size_t i = 0; i < f.funds.size(); ++i) {
        EXPECT_TRUE(same(c.funds[i].cash, f.funds[i].cash)) << i;
        EXPECT_TRUE(same(c.funds[i].market_value, f.funds[i].market_value)) << i;
    }

    EXPECT_GT(f.maxPullBack, 0.0);
    EXPECT_TRUE(same(c.maxPullBack, f.maxPullBack)) << c.maxPullBack << " " << f.maxPullBack;
    EXPECT_EQ(c.keys, f.keys);
    ASSERT_EQ(c.performance.size(), f.performance.size());
    for (size_t i = 0; i < f.performance.size(); ++i) {
        EXPECT_TRUE(same(c.performance[i], f.performance[i]))
            << f.keys[i] << ": " << c.performance[i] << " " << f.performance[i];
    }
    for (auto [a, b, what] : {std::tuple{&f.monthly, &c.monthly, "monthly"},
                              std::tuple{&f.yearly, &c.yearly, "yearly"}}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(b->size(), a->size());
        EXPECT_FALSE(a->empty());
        for (size_t i = 0; i < a->size(); ++i) {
            EXPECT_EQ((*b)[i].first, (*a)[i].first) << i;
            EXPECT_TRUE(same((*b)[i].second, (*a)[i].second)) << i;
        }
    }
    EXPECT_FALSE(f.closed0.empty());
    EXPECT_FALSE(f.open.empty());
    expectSameFigures(f.closed0, c.closed0, "closed positions, trade mode 0");
    expectSameFigures(f.closed1, c.closed1, "closed positions, trade mode 1");
    expectSameFigures(f.open, c.open, "open positions");
    expectSameFigures(f.perStock, c.perStock, "the position of each stock");

    // A stock is valued at the close of the last bar at or before the time,
    // its own bar's at the bar's own time.
    const DatetimeList at = valuedAt(f.days);
    ASSERT_EQ(c.values.size(), f.values.size());
    ASSERT_EQ(f.values.size(), road.spec().stocks * at.size());
    for (size_t s = 0; s < road.spec().stocks; ++s) {
        const KRecordList bars = road.fixture().stocks()[s].getKRecordList(KQueryByIndex(0));
        const size_t bar[] = {0, 0, 100, 100, 101, bars.size() - 1};
        for (size_t i = 0; i < at.size(); ++i) {
            SCOPED_TRACE(at[i].str());
            EXPECT_EQ(f.values[s * at.size() + i], bars[bar[i]].closePrice);
            EXPECT_EQ(c.values[s * at.size() + i], bars[bar[i]].closePrice);
        }
    }
}
