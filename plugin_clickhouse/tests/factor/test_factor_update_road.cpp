// Stored values on the roads a user takes to the bars under them, through
// the importer and the ledgerlink drivers: a market imported a day at a
// time with the update skipped at a week's and a month's end, and older
// bars corrected as the importer asks (remove from the bar's date, the bars
// sent again, updateIndex), in either order with the updates. After the
// updates every stored value, and every value the store's load gives,
// equals the host's own calculation on the stored bars.
#include "factor_fixture.h"

#include "factor/FactorManager.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace qvx;
using namespace factor_test;
using qvx::test::MarketRoad;
using qvx::test::Road;

namespace {

class FactorRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        if (!global_steal_thread_pool) init_global_steal_thread_pool(3);
    }
    void TearDown() override {
        g_factorDriver.reset();
        conn.reset();
        db.reset();
    }

    // The store over a database of the test's own, for the market the
    // stock manager holds now.
    void openStore() {
        db = std::make_unique<test::ScratchDatabase>("qvx_factor");
        StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
        conn = std::make_unique<ClickHouseConnect>(test::serverParam(db->name()));
        replaceFactorDriver();
    }

    // A factor of MA(CLOSE(), n) for every stock.
    static Factor maFactor(const std::string& name, int n, const KQuery::KType& ktype) {
        return Factor(name, MA(CLOSE(), n), ktype, "", "", true, Datetime(2024, 1, 2));
    }

    // Every stored value of the factor, and what getValues loads, is the
    // host's calculation on the bars the stocks read now.
    ::testing::AssertionResult rightValues(const Factor& f) {
        const StockList stocks = StockManager::instance().getStockList();
        const ValueMap want = computedValues(f.formula(), stocks, saveQuery(f));
        if (want.empty()) return ::testing::AssertionFailure() << f.name() << ": no value";
        const ValueMap stored = wideColumnOf(*conn, factorTableOf(f.ktype()), f.name());
        ::testing::AssertionResult inTable = sameValues(stored, onRows(stored, want));
        if (!inTable) return inTable << " (" << f.name() << " as stored)";
        const IndicatorList loaded =
            FactorManager::getValues(f, stocks, saveQuery(f), false, false, false, {});
        if (loaded.size() != stocks.size()) {
            return ::testing::AssertionFailure() << f.name() << ": " << loaded.size() << " loaded";
        }
        ValueMap got;
        for (size_t i = 0; i < stocks.size(); ++i) {
            const ValueMap one = indicatorValues(loaded[i], stocks[i]);
            got.insert(one.begin(), one.end());
        }
        return sameValues(got, want) << " (" << f.name() << " as loaded)";
    }

    static std::string factorTableOf(const KQuery::KType& ktype) {
        return ClickHouseFactorDriver::factorTableNameOf(ktype);
    }

    std::unique_ptr<test::ScratchDatabase> db;
    std::unique_ptr<ClickHouseConnect> conn;
};

bool lastTradingDayOfMonth(const DatetimeList& days, size_t i) {
    return i + 1 < days.size() && days[i + 1].month() != days[i].month();
}

}  // namespace

// W=MA2 of WEEK and M=MA1 of MONTH (February has no month before it), the
// days imported one at a time, each followed by the updates, but for the
// WEEK update after each Friday and the MONTH update after each month's
// last day: the row of the week (or month) written while it was open is
// written again once it closed.
TEST_F(FactorRoadTest, SkippedUpdatesAtAPeriodsEndLeaveNoStaleValue) {
    // Monday 2024-02-19 to Tuesday 2024-03-05: two Fridays, February's end
    // on a Thursday.
    MarketSpec spec{2, Datetime(2024, 2, 19), 12};
    MarketRoad road(spec, test::DailyImport::ByStep);
    road.use(Road::Daily);
    openStore();
    ASSERT_TRUE(road.importNextDay());
    const Factor week = maFactor("W", 2, KQuery::WEEK);
    const Factor month = maFactor("M", 1, KQuery::MONTH);
    FactorManager::saveFactor(week, false);
    FactorManager::saveFactor(month, false);
    const DatetimeList& days = road.fixture().tradingDays();
    size_t skipped = 0;
    while (road.importNextDay()) {
        const size_t i = road.dailyDays() - 1;
        SCOPED_TRACE("after " + days[i].str());
        const std::pair<const Factor*, bool> updates[] = {
            {&week, days[i].dayOfWeek() != 5}, {&month, !lastTradingDayOfMonth(days, i)}};
        for (const auto& [f, update] : updates) {
            if (!update) {
                ++skipped;
                continue;
            }
            g_factorDriver->updateAllFactorsValues(f->ktype());
            ASSERT_TRUE(rightValues(*f));
        }
    }
    EXPECT_EQ(skipped, 3u);
    EXPECT_EQ(road.dailyDays(), spec.days);
}

// Factors of a base type and of types derived from it, stored and
// current; then the close of an older bar that closes some of their
// periods corrected the importer's way (remove from its date, the bars from
// there sent again with the changed close, updateIndex), with an update of
// each type between the removal and the new bars, or none: after one more
// update of each type every value is right. Day bars under DAY, WEEK and
// MONTH factors (a day that closes January, Fridays), and 5-minute bars
// under MIN5, MIN15 and HOUR2 factors (a day's last bar).
TEST_F(FactorRoadTest, ACorrectedOlderBarIsCarriedIntoTheStoredValues) {
    // 2024-01-22 to 2024-03-01: January closed, February's weeks closed.
    MarketSpec spec{2, Datetime(2024, 1, 22), 30, true};
    MarketRoad road(spec);
    road.use(Road::Ledgerlink);
    openStore();
    struct Correction {
        const char* name;
        Datetime at;              // the corrected bar
        bool updateWhileRemoved;  // an update between the removal and the new bars
    };
    struct Base {
        KQuery::KType ktype;
        std::vector<Factor> factors;
        std::vector<Correction> corrections;
    };
    const Base bases[] = {
        {KQuery::DAY,
         {maFactor("D", 3, KQuery::DAY), maFactor("W", 3, KQuery::WEEK),
          maFactor("M", 2, KQuery::MONTH)},
         {{"January's last day, a Wednesday", Datetime(2024, 1, 31), false},
          {"a Friday", Datetime(2024, 2, 9), false},
          {"a Friday, with an update while the bars are gone", Datetime(2024, 2, 16), true}}},
        {KQuery::MIN5,
         {maFactor("F5", 3, KQuery::MIN5), maFactor("F15", 3, KQuery::MIN15),
          maFactor("H2", 3, KQuery::HOUR2)},
         {{"a day's last bar", Datetime(2024, 2, 9, 15, 0), false},
          {"a day's last bar, with an update while the bars are gone", Datetime(2024, 2, 20, 15, 0),
           true}}},
    };
    ImportKDataToClickHousePluginInterface& imp =
        MarketRoad::bulkferry(road.baseInfoParam().get<std::string>("db"));
    for (const Base& base : bases) {
        SCOPED_TRACE(base.ktype);
        auto updateAll = [&] {
            for (const Factor& f : base.factors) {
                g_factorDriver->updateAllFactorsValues(f.ktype());
            }
        };
        for (const Factor& f : base.factors) FactorManager::saveFactor(f, false);
        {
            // The values a save stored are those the bars give: the update
            // writes no row again.
            LogCapture log;
            updateAll();
            EXPECT_EQ(log.count(spdlog::level::info, "are written again"), 0u);
            EXPECT_EQ(log.count(spdlog::level::warn), 0u);
            EXPECT_EQ(log.count(spdlog::level::err), 0u);
        }
        for (const Factor& f : base.factors) ASSERT_TRUE(rightValues(f));

        for (const Correction& c : base.corrections) {
            SCOPED_TRACE(c.name);
            const Stock s = road.stock(0);
            KRecordList bars = s.getKRecordList(KQueryByDate(c.at, Null<Datetime>(), base.ktype));
            ASSERT_FALSE(bars.empty());
            ASSERT_EQ(bars.front().datetime, c.at);
            bars.front().closePrice += 0.5;
            bars.front().highPrice = std::max(bars.front().highPrice, bars.front().closePrice);
            imp.remove(s.market(), s.code(), base.ktype, c.at);
            if (c.updateWhileRemoved) updateAll();
            imp.addKRecordList(s.market(), s.code(), bars, base.ktype);
            imp.updateIndex(s.market(), s.code(), base.ktype);
            ASSERT_EQ(road.stock(0)
                          .getKRecordList(KQueryByDate(c.at, c.at + Minutes(1), base.ktype))
                          .at(0),
                      bars.front());
            updateAll();
            for (const Factor& f : base.factors) EXPECT_TRUE(rightValues(f));
        }
        // Each row once.
        for (const Factor& f : base.factors) {
            const std::string t = factorTableOf(f.ktype());
            EXPECT_EQ(
                selectCount(*conn, "SELECT count() FROM " + t, t),
                selectCount(
                    *conn,
                    "SELECT count() FROM (SELECT DISTINCT market, code, date FROM " + t + ")", t));
        }
    }
}
