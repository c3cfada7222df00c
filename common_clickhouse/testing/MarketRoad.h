// MarketRoad: one generated market on the two roads a test can take to the
// host's stock manager, so that a result can be required to be the same on
// both:
// - Road::Fixture: the in-memory market of quanvex/testing/MarketFixture.h;
// - Road::Ledgerlink: the same market imported by the bulkferry plug-in into
//   the private test server (K data into "qvx_data", the market and the base
//   information into a scratch database of the road's own) and loaded into
//   the stock manager through the ledgerlink plug-in's base-information,
//   block and K-data drivers, as a user loads a ClickHouse market.
// Both plug-ins are loaded by name through the host's plug-in manager.
//
//   TEST(Something, SameOnBothRoads) {
//       QVX_REQUIRE_CLICKHOUSE();
//       MarketSpec spec{2, Datetime(2024, 1, 2), 8, true};
//       MarketRoad road(spec);                    // builds and imports once
//       std::map<Road, std::vector<double>> got;
//       for (Road r : kRoads) {
//           road.use(r);                          // refills the stock manager
//           Stock s = road.stock(0);              // the first stock of the spec
//           got[r] = valuesOf(MA(CLOSE(), 5)(s.getKData(KQueryByIndex(-20))));
//       }
//       EXPECT_EQ(got[Road::Ledgerlink], got[Road::Fixture]);
//   }
//
// The market key of the spec is replaced by one of this process's own
// ("R" and three letters or digits; market() tells it), because "qvx_data"
// is shared by every test program on the server (and rows a road finds there
// under its key are deleted before the import). So calls whose market is
// "SH" unless told otherwise (getTradingCalendar, Factor::getValues without
// dates, the views) must be given market(). Stocks are named as the fixture
// names them: market() + "000001" for the index, market() + "600000" and on
// for the stocks. An import takes about a second: make one road per test
// program where the tests can share it.
//
// What the import gives, for every stock and the index: the MIN, MIN5 (with
// spec.withMinutes) and DAY bars added by the importer, which derives the
// WEEK .. YEAR and MIN15 .. HOUR2 tables itself; the market row added by the
// importer (its lastDate is the importer's, 1990-12-19); the stock types,
// stocks and holidays written into the base-information tables directly
// (the importer adds no stock rows, and keeps types 1 and 2 for the host).
// Weights, finance records, time lines and transactions are not imported:
// the fixture has none. conn() reaches the server for a test that stores
// more rows (say weights in baseInfoDb().stkweight) before use(Ledgerlink).
//
// use() resets the stock manager. The Stock objects of fixture() keep their
// in-memory bars whichever road is in use.
//
// Made with a DailyImport other than None, the road has a third way,
// Road::Daily: the same market imported under a market key of its own (and
// a base-information database of its own) a trading day at a time, as a
// live user imports after each close: that day's MIN, MIN5 and DAY bars of
// every stock and the index, then updateIndex of DAY (and MIN5). With
// DailyImport::Whole the constructor imports every day; with ByStep it
// writes the market and its stocks without bars, and importNextDay() adds
// one day at a time. While Road::Daily is in use, market() is its key and
// stock() and index() its stocks. An import a day at a time costs about a
// tenth of a second per stock and day: keep such specs small.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/Parameter.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"
#include "quanvex/testing/MarketFixture.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvx::test {

class ScratchDatabase;

enum class Road { Fixture, Ledgerlink, Daily };
inline constexpr Road kRoads[] = {Road::Fixture, Road::Ledgerlink};
// Every road of a MarketRoad made with a daily import.
inline constexpr Road kAllRoads[] = {Road::Fixture, Road::Ledgerlink, Road::Daily};
// "fixture", "ledgerlink" or "daily", for test messages and parameter names.
const char* roadName(Road road);

enum class DailyImport { None, Whole, ByStep };

class MarketRoad {
public:
    // Builds the fixture market of spec (market key replaced) and imports it;
    // throws when the test server is not set or a plug-in does not load, and
    // fails the running test when the import logs an error. The stock
    // manager is left on Road::Fixture.
    explicit MarketRoad(MarketSpec spec, DailyImport daily = DailyImport::None);
    ~MarketRoad();
    MarketRoad(const MarketRoad&) = delete;
    MarketRoad& operator=(const MarketRoad&) = delete;

    // Refills the stock manager from the road: the fixture built again from
    // the spec, or the stored market loaded through ledgerlink (the stock
    // manager's base-information settings pointed at the road's database).
    void use(Road road);
    Road road() const { return m_road; }

    const MarketSpec& spec() const { return m_fixture.spec(); }
    // The market key of the road in use.
    const std::string& market() const {
        return m_road == Road::Daily ? m_dailyMarket : m_fixture.spec().market;
    }
    // The in-memory market as built.
    const MarketFixture& fixture() const { return m_fixture; }
    // The i-th stock of the spec (not the index) and the index, as the stock
    // manager holds them now.
    Stock stock(size_t i) const;
    Stock index() const;

    // Road::Daily made ByStep: imports the next trading day of every stock
    // and the index; false when every day is imported. Throws when the
    // import logs an error. The stock manager is not reloaded: a Stock of
    // Road::Daily reads the new bars through its driver.
    bool importNextDay();
    // The trading days imported on Road::Daily.
    size_t dailyDays() const { return m_dailyDays; }

    // The scratch database of the base-information and block tables, and
    // the ledgerlink driver settings for it and for "qvx_data".
    const std::string& baseInfoDb() const;
    Parameter baseInfoParam() const;
    Parameter kdataParam() const;
    ClickHouseConnect& conn();

    // Bars that no spec makes, of the stock market() + code: each list
    // stored as it is through the importer's addKRecordList into the table
    // of its type (nothing derived, no stock row); throws when the import
    // logs an error, such as a record refused for a value that does not fit
    // its column (a NaN price).
    void importBars(const std::string& code,
                    const std::vector<std::pair<KQuery::KType, KRecordList>>& bars);
    // The stock market() + code outside the stock manager, reading every
    // type through a ledgerlink K-data driver of its own on "qvx_data".
    Stock driverStock(const std::string& code, const std::string& name = "") const;

    // The plug-ins, loaded once per process and never unloaded.
    static DataDriverPluginInterface& ledgerlink();
    // The importer, writing market and stock-type rows into db.
    static ImportKDataToClickHousePluginInterface& bulkferry(const std::string& db);

private:
    void importMarket();
    void writeDailyMarket();
    Parameter paramFor(const std::string& db) const;

    MarketFixture m_fixture;
    std::unique_ptr<ScratchDatabase> m_db;
    Road m_road = Road::Fixture;
    // Road::Daily: its key, its base information, its market as built (whose
    // stocks keep their bars) and the days imported.
    std::string m_dailyMarket;
    std::unique_ptr<ScratchDatabase> m_dailyDb;
    MarketFixture m_daily;
    size_t m_dailyDays = 0;
};

// A market key of this process's own: "R" and three letters or digits, a
// new one at each call, so that test programs side by side on one server,
// and roads one after the other in a program, do not share rows in
// "qvx_data". The rows an earlier program of the same key left there are
// deleted first.
std::string roadMarket();

// The base-information and block tables of common_clickhouse/sql/base_schema.sql
// in database db: empty, or with the rows of the built-in stock types.
void createBaseInfoTables(ClickHouseConnect& conn, const std::string& db,
                          bool builtinTypes = false);

}  // namespace qvx::test
