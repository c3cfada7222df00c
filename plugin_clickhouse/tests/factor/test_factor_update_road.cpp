// Stored values on the roads a user takes to the bars under them, through
// the importer and the ledgerlink drivers: a market imported a day at a
// time with the update skipped at a week's and a month's end, and older
// bars corrected as the importer asks (remove from the bar's date, the bars
// sent again, updateIndex), in either order with the updates. After the
// updates every stored value, and every value the store's load gives,
// equals the host's own calculation on the stored bars (a stored value
// within rounding of it: see sameWithin). What an update writes, counted
// from the table's parts and mutations on the server: nothing when nothing
// is new, on every K type; the rows whose values changed after a corrected
// bar. Loads of days no update has reached yet.
#include "factor_fixture.h"

#include "factor/FactorManager.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <cctype>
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

// The largest difference between a stored value and the host's calculation,
// relative to the larger of the two, that the store counts as rounding.
constexpr double kRounding = 1e-10;

bool sameWithin(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return !a && !b;
    return std::fabs(*a - *b) <= kRounding * std::max(std::fabs(*a), std::fabs(*b));
}

// What the server holds of the writes to a table of conn's database: the
// mutations sent to it, and the newest block of its parts (each insert
// makes parts of a block number of its own; a mutation keeps them).
struct Writes {
    uint64_t mutations = 0;
    uint64_t block = 0;
    bool operator==(const Writes& o) const { return mutations == o.mutations && block == o.block; }
};

Writes writesOf(ClickHouseConnect& conn, const std::string& table) {
    Writes w;
    w.mutations = selectCount(conn,
                              "SELECT count() FROM system.mutations WHERE "
                              "database=currentDatabase() AND table='" +
                                  table + "'",
                              table);
    w.block = selectCount(conn,
                          "SELECT toUInt64(max(max_block_number)) FROM system.parts WHERE "
                          "database=currentDatabase() AND table='" +
                              table + "'",
                          table);
    return w;
}

// The rows inserted into the table after `since`: the parts an insert made
// (level 0, their data version their block), active or merged away since.
uint64_t rowsInsertedSince(ClickHouseConnect& conn, const std::string& table, const Writes& since) {
    return selectCount(conn,
                       fmt::format("SELECT sum(rows) FROM (SELECT DISTINCT name, rows FROM "
                                   "system.parts WHERE database=currentDatabase() AND table='{}' "
                                   "AND level=0 AND min_block_number>{} AND "
                                   "data_version=toUInt64(min_block_number))",
                                   table, since.block),
                       table);
}

// The number in the update's line "N rows written to TABLE: ...", or -1.
int64_t writtenInLog(const LogCapture& log, const std::string& table) {
    const std::string mark = " rows written to " + table + ":";
    int64_t found = -1;
    for (const LogRecord& record : log.records()) {
        const std::string& line = record.message;
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
        found = std::stoll(line.substr(begin, at - begin));
    }
    return found;
}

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
        ::testing::AssertionResult inTable = sameValues(stored, onRows(stored, want), kRounding);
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
        return sameValues(got, want, kRounding) << " (" << f.name() << " as loaded)";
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

// Factors of DAY, WEEK, MONTH and MIN15 on a market imported a day at a
// time: an update with nothing new sends the table no mutation and no
// insert; after a new day each update writes exactly the rows of new bars
// and the stored rows whose value changed (the open week's and month's),
// and its info line counts them as the server holds them.
TEST_F(FactorRoadTest, AnUpdateWritesOnlyWhatIsNewOrChanged) {
    // Monday 2024-02-26 to Friday 03-01: February ends on the Thursday.
    MarketSpec spec{2, Datetime(2024, 2, 26), 5, true};
    MarketRoad road(spec, test::DailyImport::ByStep);
    road.use(Road::Daily);
    openStore();
    ASSERT_TRUE(road.importNextDay());
    ASSERT_TRUE(road.importNextDay());
    const std::vector<Factor> factors = {
        maFactor("D", 3, KQuery::DAY), maFactor("W", 2, KQuery::WEEK),
        maFactor("M", 1, KQuery::MONTH), maFactor("Q", 3, KQuery::MIN15)};
    for (const Factor& f : factors) FactorManager::saveFactor(f, false);

    auto nothingNew = [&](const Factor& f) {
        const std::string table = factorTableOf(f.ktype());
        const Writes before = writesOf(*conn, table);
        LogCapture log;
        g_factorDriver->updateAllFactorsValues(f.ktype());
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        const Writes after = writesOf(*conn, table);
        EXPECT_EQ(after.mutations, before.mutations) << "mutations sent";
        EXPECT_EQ(after.block, before.block) << "rows inserted";
        EXPECT_EQ(writtenInLog(log, table), 0);
        EXPECT_TRUE(rightValues(f));
    };
    for (const Factor& f : factors) {
        SCOPED_TRACE(f.name() + " after its save");
        nothingNew(f);
        nothingNew(f);
    }

    const DatetimeList& days = road.fixture().tradingDays();
    while (road.importNextDay()) {
        SCOPED_TRACE("after " + days[road.dailyDays() - 1].str());
        for (const Factor& f : factors) {
            SCOPED_TRACE(f.name());
            const std::string table = factorTableOf(f.ktype());
            // The stored rows whose value the new day changes, by the host's
            // calculation.
            const ValueMap stored = wideColumnOf(*conn, table, f.name());
            const ValueMap want =
                computedValues(f.formula(), StockManager::instance().getStockList(), saveQuery(f));
            size_t changed = 0, added = 0;
            for (const auto& [key, value] : want) {
                const auto it = stored.find(key);
                if (it == stored.end()) {
                    ++added;
                } else if (!sameWithin(it->second, value)) {
                    ++changed;
                }
            }
            const Writes before = writesOf(*conn, table);
            LogCapture log;
            g_factorDriver->updateAllFactorsValues(f.ktype());
            EXPECT_EQ(log.count(spdlog::level::err), 0u);
            const uint64_t inserted = rowsInsertedSince(*conn, table, before);
            EXPECT_EQ(writtenInLog(log, table), static_cast<int64_t>(inserted));
            EXPECT_EQ(inserted, added + changed);
            EXPECT_EQ(log.count(spdlog::level::info,
                                fmt::format(": {} new, {} written again.", added, changed)),
                      1u);
            EXPECT_TRUE(rightValues(f));
            // Nothing new since: nothing written.
            nothingNew(f);
        }
    }
    EXPECT_EQ(road.dailyDays(), spec.days);
}

// Days imported after the last update: a load whose range starts after the
// last stored row gives the formula computed on the K data of the range, as
// for a stock without stored rows; one that starts before it gives the
// stored values and then the values on the bars after them. DAY and WEEK.
TEST_F(FactorRoadTest, ALoadOfDaysNoUpdateReachedGivesTheFormulaOnTheBars) {
    // Monday 2024-02-19 to Tuesday 2024-03-12; the update runs after the
    // seventh day (Tuesday 02-27).
    MarketSpec spec{2, Datetime(2024, 2, 19), 17};
    MarketRoad road(spec, test::DailyImport::ByStep);
    road.use(Road::Daily);
    openStore();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(road.importNextDay());
    const Factor day = maFactor("D", 3, KQuery::DAY);
    const Factor week = maFactor("W", 2, KQuery::WEEK);
    for (const Factor& f : {day, week}) {
        FactorManager::saveFactor(f, false);
        g_factorDriver->updateAllFactorsValues(f.ktype());
    }
    while (road.importNextDay()) {}
    const StockList stocks = StockManager::instance().getStockList();

    for (const Factor& f : {day, week}) {
        SCOPED_TRACE(f.name());
        const std::string table = factorTableOf(f.ktype());
        const ValueMap stored = wideColumnOf(*conn, table, f.name());
        const uint64_t last =
            selectCount(*conn, "SELECT toUInt64(max(toUInt64(date))) FROM " + table, table);
        ASSERT_NE(last, 0u);
        const ValueMap whole = computedValues(f.formula(), stocks, saveQuery(f));
        struct Case {
            const char* name;
            Datetime from;
        };
        const Case cases[] = {
            {"from after the last stored row", fromChSeconds(last) + Days(1)},
            {"from before it", fromChSeconds(last) - Days(14)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const KQuery query = KQueryByDate(c.from, Null<Datetime>(), f.ktype());
            LogCapture log;
            const IndicatorList loaded =
                FactorManager::getValues(f, stocks, query, false, false, false, {});
            ASSERT_EQ(loaded.size(), stocks.size());
            ValueMap got;
            for (size_t i = 0; i < stocks.size(); ++i) {
                const ValueMap one = indicatorValues(loaded[i], stocks[i]);
                got.insert(one.begin(), one.end());
            }
            // Stored rows in the range give their stored values; a stock
            // without any there gets the formula on the range's bars, and the
            // bars after its stored rows get the values there.
            ValueMap want;
            size_t inRange = 0;
            for (const Stock& s : stocks) {
                const ValueMap onBars = computedValues(f.formula(), {s}, query);
                bool storedHere = false;
                for (const auto& [key, value] : onBars) storedHere |= stored.count(key) != 0;
                inRange += storedHere;
                for (const auto& [key, value] : onBars) {
                    const auto it = stored.find(key);
                    want[key] = it != stored.end() ? it->second
                                : storedHere       ? whole.at(key)
                                                   : value;
                }
            }
            EXPECT_EQ(inRange, c.from < fromChSeconds(last) ? stocks.size() : 0u);
            ASSERT_GE(want.size(), stocks.size()) << "a range of bars";
            EXPECT_TRUE(sameValues(got, want, kRounding));
            size_t values = 0;
            for (const auto& [key, value] : got) values += value.has_value();
            EXPECT_GT(values, 0u);
            EXPECT_EQ(log.count(spdlog::level::warn), 0u);
        }
    }
}

// One corrected close of an older DAY bar under a 20-day moving average
// of 280 days: the update writes the rows whose value the correction
// changed by more than rounding, not the later ones whose value it leaves
// but computes by another road (a sum carried past the corrected bar).
TEST_F(FactorRoadTest, ACorrectedBarRewritesOnlyTheRowsItChanged) {
    MarketSpec spec{2, Datetime(2024, 1, 2), 280};
    MarketRoad road(spec);
    road.use(Road::Ledgerlink);
    openStore();
    const Factor f = maFactor("D20", 20, KQuery::DAY);
    FactorManager::saveFactor(f, false);
    const std::string table = factorTableOf(f.ktype());
    ImportKDataToClickHousePluginInterface& imp =
        MarketRoad::bulkferry(road.baseInfoParam().get<std::string>("db"));

    const Stock s = road.stock(0);
    const DatetimeList days = s.getDatetimeList(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY));
    ASSERT_GT(days.size(), 100u);
    const Datetime at = days[60];
    KRecordList bars = s.getKRecordList(KQueryByDate(at, Null<Datetime>(), KQuery::DAY));
    bars.front().closePrice += 0.37;
    bars.front().highPrice = std::max(bars.front().highPrice, bars.front().closePrice);
    imp.remove(s.market(), s.code(), KQuery::DAY, at);
    imp.addKRecordList(s.market(), s.code(), bars, KQuery::DAY);
    imp.updateIndex(s.market(), s.code(), KQuery::DAY);

    const ValueMap stored = wideColumnOf(*conn, table, f.name());
    const ValueMap want =
        computedValues(f.formula(), StockManager::instance().getStockList(), saveQuery(f));
    size_t changed = 0, rounded = 0;
    for (const auto& [key, value] : want) {
        const auto it = stored.find(key);
        ASSERT_NE(it, stored.end()) << key;
        if (!sameWithin(it->second, value)) {
            ++changed;
        } else if (it->second != value) {
            ++rounded;
        }
    }
    EXPECT_EQ(changed, 20u);
    const Writes before = writesOf(*conn, table);
    LogCapture log;
    g_factorDriver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const uint64_t written = rowsInsertedSince(*conn, table, before);
    EXPECT_GE(written, changed);
    EXPECT_LE(written * 10, changed * 11) << rounded << " rows differ by rounding only";
    EXPECT_EQ(writtenInLog(log, table), static_cast<int64_t>(written));
    EXPECT_TRUE(rightValues(f));
}

// Another market's bars in the K-line tables, many times the host's: an
// update of DAY and of WEEK reads none of them. Measured by the server's
// count of bytes it decompressed while the update ran, against one read of
// that market's keys; a merge meanwhile, which reads parts too, makes the
// round count for nothing. The count is the whole server's, so the test runs
// with no other test beside it (ALONE in CMakeLists.txt), which also keeps
// its rows of another market and their delete out of the other tests' reads.
TEST_F(FactorRoadTest, AnUpdateReadsOnlyTheRowsOfItsOwnMarkets) {
    MarketSpec spec{2, Datetime(2024, 1, 2), 60};
    MarketRoad road(spec);
    road.use(Road::Ledgerlink);
    openStore();
    const std::string other = test::roadMarket();
    ClickHouseConnect server(test::serverParam());
    struct Remove {
        ClickHouseConnect& c;
        std::string market;
        ~Remove() {
            for (const char* t : {"day_k", "week_k"}) {
                c.exec(fmt::format("ALTER TABLE qvx_data.{} DELETE WHERE market='{}'", t, market));
            }
            qvx::waitForMutations(c, "qvx_data", {"day_k", "week_k"});
        }
    } remove{server, other};
    for (const char* t : {"day_k", "week_k"}) {
        server.exec(fmt::format(
            "INSERT INTO qvx_data.{} (market, code, date, open, high, low, close, amount, "
            "volume) SELECT '{}', toString(100000 + number % 500), toDateTime(1000000000 + "
            "intDiv(number, 500) * 86400), 1000, 1000, 1000, 1000, 1, 1 FROM numbers(400000)",
            t, other));
    }
    auto event = [&](const char* name) {
        return selectCount(server,
                           fmt::format("SELECT value FROM system.events WHERE event='{}'", name),
                           "system.events");
    };
    // The bytes the server decompresses while `run` runs; 0 after three
    // rounds with a merge in each.
    auto bytesRead = [&](const std::function<void()>& run) -> uint64_t {
        for (int round = 0; round < 3; ++round) {
            const uint64_t merges = event("Merge"), bytes = event("CompressedReadBufferBytes");
            run();
            const uint64_t read = event("CompressedReadBufferBytes") - bytes;
            if (event("Merge") == merges) return read;
        }
        ADD_FAILURE() << "a merge in every round";
        return 0;
    };

    for (const KQuery::KType& ktype : {KQuery::DAY, KQuery::WEEK}) {
        SCOPED_TRACE(ktype);
        const Factor f = maFactor("F" + ktype, 3, ktype);
        FactorManager::saveFactor(f, false);
        const uint64_t keys = bytesRead([&] {
            selectCount(server,
                        fmt::format("SELECT count() FROM qvx_data.{} WHERE market='{}' AND "
                                    "(market, code, date) NOT IN (SELECT market, code, date FROM "
                                    "qvx_data.{} WHERE market='{}')",
                                    kdataTableName(ktype), other, kdataTableName(ktype), other),
                        "qvx_data");
        });
        ASSERT_GT(keys, 0u);
        const uint64_t update = bytesRead([&] { g_factorDriver->updateAllFactorsValues(ktype); });
        EXPECT_LT(update * 4, keys) << update << " bytes read by the update";
        EXPECT_TRUE(rightValues(f));
    }
}
