// The generated market on both roads: what the stock manager holds after
// the market was imported by bulkferry and loaded through ledgerlink equals
// the in-memory fixture — the market, the stock types, the stocks, the
// calendar and the bars of every K-line type, whole and by date.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"

#include <gtest/gtest.h>

#include <map>

using namespace qvx;
using qvx::test::kRoads;
using qvx::test::MarketRoad;
using qvx::test::Road;
using qvx::test::roadName;

namespace {

KQuery all(const KQuery::KType& k) { return KQueryByIndex(0, Null<int64_t>(), k); }

std::string infoText(const Stock& s) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {}", s.market_code(), s.name(), s.type(),
                       s.valid(), s.startDatetime().str(), s.precision(), s.tick(), s.tickValue(),
                       s.minTradeNumber(), s.maxTradeNumber());
}

}  // namespace

TEST(MarketRoad, TheImportedMarketEqualsTheFixture) {
    QVX_REQUIRE_CLICKHOUSE();
    MarketSpec spec{2, Datetime(2024, 1, 2), 8, true};
    spec.holidays = {Datetime(2024, 1, 5)};
    MarketRoad road(spec);
    const std::vector<KQuery::KType> ktypes = MarketFixture::kTypes(true);

    struct Seen {
        std::vector<std::string> infos;
        std::string market;
        DatetimeList calendar;
        bool holiday = false;
        std::map<std::string, KRecordList> bars;
    };
    std::map<Road, Seen> seen;
    for (Road r : kRoads) {
        SCOPED_TRACE(roadName(r));
        road.use(r);
        StockManager& sm = StockManager::instance();
        ASSERT_TRUE(sm.dataReady());
        Seen& s = seen[r];
        for (const Stock& st : sm.getStockList()) s.infos.push_back(infoText(st));
        const MarketInfo m = sm.getMarketInfo(road.market());
        s.market = fmt::format("{} {} {} {} {} {}", m.market(), m.code(), m.openTime1().str(),
                               m.closeTime1().str(), m.openTime2().str(), m.closeTime2().str());
        s.calendar = sm.getTradingCalendar(all(KQuery::DAY), road.market());
        s.holiday = sm.isHoliday(Datetime(2024, 1, 5));
        for (size_t i = 0; i <= spec.stocks; ++i) {
            const Stock st = i == spec.stocks ? road.index() : road.stock(i);
            ASSERT_FALSE(st.isNull());
            for (const KQuery::KType& k : ktypes) {
                s.bars[st.market_code() + " " + k] = st.getKRecordList(all(k));
                // A window of dates in the middle, whole days.
                s.bars[st.market_code() + " " + k + " dates"] =
                    st.getKRecordList(KQueryByDate(Datetime(2024, 1, 4), Datetime(2024, 1, 10), k));
            }
        }
    }
    const Seen& f = seen[Road::Fixture];
    const Seen& l = seen[Road::Ledgerlink];
    EXPECT_EQ(l.infos, f.infos);
    EXPECT_EQ(f.infos.size(), spec.stocks + 1);
    EXPECT_EQ(l.market, f.market);
    EXPECT_EQ(l.calendar, f.calendar);
    EXPECT_EQ(f.calendar.size(), spec.days);
    EXPECT_TRUE(f.holiday);
    EXPECT_TRUE(l.holiday);
    ASSERT_EQ(l.bars.size(), f.bars.size());
    for (const auto& [key, bars] : f.bars) {
        if (key.find(" dates") == std::string::npos) {
            EXPECT_FALSE(bars.empty()) << key;
        }
        EXPECT_EQ(l.bars.at(key), bars) << key;
    }
}

// A start-up whose base-information settings alone can not be read fails on
// both roads and leaves the market the road loaded.
TEST(MarketRoad, AFailedStartUpKeepsTheMarketOnBothRoads) {
    QVX_REQUIRE_CLICKHOUSE();
    MarketSpec spec{2, Datetime(2024, 1, 2), 6, true};
    MarketRoad road(spec);
    auto typed = [](Parameter p) {
        p.set<std::string>("type", "ledgerlink");
        return p;
    };
    const std::pair<const char*, std::string> wrong[] = {
        {"db", "qvx_no_such_database"},
        {"pwd", "not the password"},
        {"port", std::to_string(qvx::test::unusedPort())},
    };
    std::map<Road, KRecordList> barsOf;
    for (Road r : kRoads) {
        SCOPED_TRACE(roadName(r));
        road.use(r);
        StockManager& sm = StockManager::instance();
        const KQuery days = all(KQuery::DAY);
        const KRecordList bars = road.stock(0).getKRecordList(days);
        const size_t size = sm.size();
        ASSERT_EQ(bars.size(), spec.days);
        for (const auto& [key, value] : wrong) {
            SCOPED_TRACE(key);
            Parameter base = typed(road.baseInfoParam());
            base.set<std::string>(key, value);
            // A refused connect is tried again for a second.
            base.set<std::string>("connect_timeout", "1");
            EXPECT_THROW(sm.init(base, Parameter(), typed(road.kdataParam())), qvx::exception);
            EXPECT_TRUE(sm.dataReady());
            EXPECT_EQ(sm.size(), size);
            EXPECT_EQ(road.stock(0).getKRecordList(days), bars);
            EXPECT_EQ(sm.getTradingCalendar(days, road.market()).size(), spec.days);
        }
        barsOf[r] = bars;
    }
    EXPECT_EQ(barsOf[Road::Ledgerlink], barsOf[Road::Fixture]);
}

// Price reads of a recover type the host does not compute fail alike on
// both roads, while dates answer as for unadjusted bars.
TEST(MarketRoad, RecoverTypesTheHostDoesNotComputeAreRefusedOnBothRoads) {
    QVX_REQUIRE_CLICKHOUSE();
    MarketSpec spec{1, Datetime(2024, 1, 2), 4, true};
    MarketRoad road(spec);
    for (Road r : kRoads) {
        SCOPED_TRACE(roadName(r));
        road.use(r);
        const Stock s = road.stock(0);
        for (KQuery::RecoverType rt :
             {KQuery::FORWARD, KQuery::BACKWARD, KQuery::EQUAL_FORWARD, KQuery::EQUAL_BACKWARD}) {
            const std::string name = KQuery::getRecoverTypeName(rt);
            for (const KQuery::KType& k : {KQuery::DAY, KQuery::MIN5}) {
                SCOPED_TRACE(name + " " + k);
                const KQuery q = KQueryByIndex(-3, Null<int64_t>(), k, rt);
                try {
                    s.getKData(q);
                    ADD_FAILURE() << "prices were served";
                } catch (const qvx::exception& e) {
                    EXPECT_NE(std::string(e.what()).find("The recover type " + name),
                              std::string::npos)
                        << e.what();
                }
                EXPECT_THROW(s.getKRecordList(q), qvx::exception);
                const DatetimeList dates = s.getDatetimeList(q);
                EXPECT_EQ(dates.size(), 3u);
                EXPECT_EQ(dates, s.getDatetimeList(KQueryByIndex(-3, Null<int64_t>(), k)));
            }
        }
        // The default road is unchanged.
        EXPECT_EQ(s.getKData(KQueryByIndex(-3)).size(), 3u);
    }
}

// The market imported a day at a time, as a live user imports after each
// close: after every day the host's KData of WEEK, MONTH and MIN15 (whole,
// and the last two bars) are the host's grouping of the bars imported so
// far, the open week and month included, and equal to the in-memory
// fixture once every day is in.
TEST(MarketRoad, TheHostsDerivedBarsAreRightAfterEveryDailyImport) {
    QVX_REQUIRE_CLICKHOUSE();
    // Two weeks over a month's end, with a holiday and a half day.
    MarketSpec spec{2, Datetime(2024, 1, 25), 9, true};
    spec.holidays = {Datetime(2024, 1, 29)};
    spec.halfDays = {Datetime(2024, 2, 1)};
    MarketRoad road(spec, qvx::test::DailyImport::ByStep);
    const KQuery::KType derived[] = {KQuery::WEEK, KQuery::MONTH, KQuery::MIN15};
    auto baseOf = [](const KQuery::KType& k) {
        return k == KQuery::MIN15 ? KQuery::MIN5 : KQuery::DAY;
    };
    road.use(Road::Daily);
    while (road.importNextDay()) {
        const Datetime day = road.fixture().tradingDays().at(road.dailyDays() - 1);
        SCOPED_TRACE("after the import of " + day.str());
        for (size_t i = 0; i < spec.stocks; ++i) {
            const Stock s = road.stock(i);
            ASSERT_FALSE(s.isNull());
            const Stock& mine = road.fixture().stocks().at(i);
            for (const KQuery::KType& k : derived) {
                SCOPED_TRACE(s.market_code() + " " + k);
                const KRecordList base =
                    mine.getKRecordList(KQueryByDate(Datetime::min(), day + Days(1), baseOf(k)));
                const KRecordList want = MarketFixture::derive(base, k);
                ASSERT_FALSE(want.empty());
                for (const KQuery& q : {all(k), KQueryByIndex(-2, Null<int64_t>(), k)}) {
                    const KData got = s.getKData(q);
                    const size_t from = q.start() < 0 && want.size() > 2 ? want.size() - 2 : 0;
                    ASSERT_EQ(got.size(), want.size() - from) << q.str();
                    for (size_t b = 0; b < got.size(); ++b) {
                        ASSERT_EQ(got.getKRecord(b), want[from + b]) << q.str() << " bar " << b;
                    }
                }
            }
        }
    }
    ASSERT_EQ(road.dailyDays(), spec.days);
    // Every day in: the same bars of every type as the fixture's.
    for (size_t i = 0; i < spec.stocks; ++i) {
        const Stock s = road.stock(i);
        for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
            EXPECT_EQ(s.getKRecordList(all(k)),
                      road.fixture().stocks().at(i).getKRecordList(all(k)))
                << k;
        }
    }
}
