// Loading stored values and the factor manager's values, against the test
// server: the four value options against the formula computed directly,
// stored values served as stored, each group of a factor set, the edges of
// a load, the "SH" calendar as the default alignment, a link cut during a
// load, and statements split over many stocks.
#include "factor_fixture.h"

#include "factor/FactorLoad.h"
#include "factor/FactorManager.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <cmath>

using namespace qvx;
using namespace factor_test;

namespace {

// Starts at the first bar and names no end, so a load with it spans a stock's whole series and
// position j of a result is bar j.
const KQuery kAll = KQueryByIndex(0);

// Same dates, same result count and the same values (NaN equal to NaN).
::testing::AssertionResult sameIndicator(const Indicator& got, const Indicator& expected) {
    // Sizes are compared first: the loops below read both indicators at the same positions, which
    // must exist in each.
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "size " << got.size() << ", expected " << expected.size();
    }
    if (got.getDatetimeList() != expected.getDatetimeList()) {
        return ::testing::AssertionFailure() << "other dates";
    }
    if (got.getResultNumber() != expected.getResultNumber()) {
        return ::testing::AssertionFailure()
               << got.getResultNumber() << " results, expected " << expected.getResultNumber();
    }
    for (size_t r = 0; r < got.getResultNumber(); ++r) {
        for (size_t j = 0; j < got.size(); ++j) {
            const double a = got.get(j, r), b = expected.get(j, r);
            // NaN never equals itself, so a pair of NaN needs its own test. Numbers are compared
            // without tolerance: a stored double has to come back exactly.
            if (!(a == b || (std::isnan(a) && std::isnan(b)))) {
                return ::testing::AssertionFailure()
                       << "result " << r << " position " << j << ": " << a << ", expected " << b;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameIndicators(const IndicatorList& got, const IndicatorList& expected) {
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " indicators, expected " << expected.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        auto same = sameIndicator(got[i], expected[i]);
        // Streaming onto the failed result keeps its message and adds the stock's position in the
        // list.
        if (!same) return same << " (stock " << i << ")";
    }
    return ::testing::AssertionSuccess();
}

// The three flags in the order getValues takes them; the alignment dates are passed apart.
struct Options {
    bool align, fill_null, tovalue;
};

std::vector<Options> allOptions() {
    std::vector<Options> out;
    // Each bit is one flag, so 0 to 7 covers all combinations: 5 is binary 101, which gives align
    // and tovalue but not fill_null.
    for (int bits = 0; bits < 8; ++bits)
        out.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4)});
    return out;
}

std::string text(const Options& o) {
    return fmt::format("align={} fill_null={} tovalue={}", o.align, o.fill_null, o.tovalue);
}

}  // namespace

// Gives each test a market with one stored moving average, a stock without bars and a list of
// alignment dates. Tests that replace the market must also renew the stocks, the block of the
// stored factor and the value table, since all three follow from the old market.
class FactorLoadTest : public FactorStoreTest {
protected:
    void SetUp() override {
        FactorStoreTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // lines below would go on with a market that may not be set up.
        if (IsSkipped()) return;
        stocks = market->stocks();
        noData = Stock(market->spec().market, "000999", "no bars");
        // The block names all stocks of the market, so a value is kept for each of them; noData
        // stays outside it. The tests address the kept values as column KEPTMA of factor_day.
        stored = Factor("KEPTMA", MA(CLOSE(), 3), KQuery::DAY, "", "", true, Datetime::min(),
                        Block("", "", stocks));
        FactorManager::saveFactor(stored, false);
        // The alignment dates index up to days[29], so the market needs at least 30 trading days.
        const DatetimeList days = market->tradingDays();
        // A few trading days, a Saturday and a day after the last bar.
        alignDates = {days[2], days[5], Datetime(2024, 1, 13), days[20], days[29] + Days(3)};
    }

    // Sets a stored value of the factor's column at a stock's bar.
    void setStored(const std::string& column, const Stock& s, const Datetime& d, double v) {
        // Changes one cell and leaves the rest of the row alone. The date is compared as a number
        // of seconds, which avoids any parsing of date text in a time zone.
        exec(
            fmt::format("ALTER TABLE factor_day UPDATE `{}` = {} WHERE code='{}' AND "
                        "toUInt64(date)={}",
                        column, v, s.code(), chSeconds(d)));
        // ClickHouse runs ALTER TABLE UPDATE as a background mutation; a load started before it
        // ends could still read the old value.
        waitForMutationsOf("factor_day");
    }
    // factor_day made anew (by a new driver) and seeded from the market.
    void freshValueTable() {
        // Dropping the table also drops the factor columns, so a caller saves its factors again
        // afterwards. The market must already be the wanted one, because the new rows are seeded
        // from it.
        exec("DROP TABLE factor_day");
        driver = std::make_unique<ClickHouseFactorDriver>();
        driver->fillFactorTableIfEmpty(KQuery::DAY);
    }
    void waitForMutationsOf(const std::string& table) { qvx::waitForMutations(*conn, "", {table}); }

    StockList stocks;
    Stock noData;
    Factor stored;
    DatetimeList alignDates;
};

// Compares three routes for each option set: values read from the table, the factor's own
// computation, and the manager computing a factor that keeps no values. The direct result is the
// reference for both others.
TEST_F(FactorLoadTest, EveryValueOptionMatchesTheFormulaComputedDirectly) {
    StockList asked = stocks;
    // Placed last so that got.back() below is the stock without bars.
    asked.push_back(noData);
    for (const Options& o : allOptions()) {
        const IndicatorList got = FactorManager::getValues(stored, asked, kAll, o.align,
                                                           o.fill_null, o.tovalue, alignDates);
        const IndicatorList direct =
            stored.getValues(asked, kAll, o.align, o.fill_null, o.tovalue, false, alignDates);
        EXPECT_TRUE(sameIndicators(got, direct)) << text(o);
        if (o.align) {
            // The stock without bars: NaN over the alignment dates.
            EXPECT_EQ(got.back().getDatetimeList(), alignDates) << text(o);
            // A discard as long as the series means that no date has a valid value, with fill_null
            // on or off.
            EXPECT_EQ(got.back().discard(), alignDates.size()) << text(o);
        }
        // The same factor computed (no values kept) gives the same.
        Factor computed = stored;
        // Turns the manager from reading the table to computing; name, formula and block stay the
        // same.
        computed.needSaveValue(false);
        EXPECT_TRUE(sameIndicators(FactorManager::getValues(computed, asked, kAll, o.align,
                                                            o.fill_null, o.tovalue, alignDates),
                                   direct))
            << text(o);
    }
}

// Plants values that the formula does not give, so the result itself shows whether it came from
// the table or was computed.
TEST_F(FactorLoadTest, StoredValuesAreServedAsStored) {
    const DatetimeList days = stocks[0].getDatetimeList(kAll);
    // 1234.5 has an exact binary form, so the equality checks below need no tolerance.
    setStored("KEPTMA", stocks[0], days[5], 1234.5);
    const IndicatorList plain =
        FactorManager::getValues(stored, {stocks[0], stocks[1]}, kAll, false, false, false, {});
    EXPECT_EQ(plain[0][5], 1234.5);
    // The formula still gives another number at this bar, which proves that 1234.5 was read and
    // not computed.
    EXPECT_NE(stored.formula()(stocks[0].getKData(kAll))[5], 1234.5);
    // The next bar keeps its old value: the average is taken over closes, so the planted value
    // does not spread to its neighbours.
    EXPECT_EQ(plain[0][6], stored.formula()(stocks[0].getKData(kAll))[6]);
    const IndicatorList aligned =
        FactorManager::getValues(stored, {stocks[0]}, kAll, true, true, true, alignDates);
    EXPECT_EQ(aligned[0][1], 1234.5);  // alignDates[1] is days[5]

    // The same stock twice: the later one receives the stored values.
    const IndicatorList twice =
        FactorManager::getValues(stored, {stocks[0], stocks[0]}, kAll, false, false, false, {});
    // Fixes only that the earlier duplicate lacks the stored value, not what it holds instead.
    // Callers should not rely on the first of two equal stocks.
    EXPECT_NE(twice[0][5], 1234.5);
    EXPECT_EQ(twice[1][5], 1234.5);

    // A lower-case name: its column is named as it is stored, and a formula
    // of the name in any case finds it.
    Factor lower("lower", MA(CLOSE(), 2), KQuery::DAY, "", "", true, Datetime::min(),
                 Block("", "", stocks));
    driver->saveFactor(lower);
    setStored("lower", stocks[1], days[7], -7.25);
    // The three spellings must reach the one column made under the name "lower"; only the name of
    // the asking factor changes, not the stored one.
    for (const std::string name : {"lower", "LOWER", "Lower"}) {
        Factor asked = lower;
        asked.name(name);
        const IndicatorList got =
            FactorManager::getValues(asked, {stocks[1]}, kAll, false, false, false, {});
        // Stops the test before got[0] would be read from an empty list.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][7], -7.25) << name;
    }
}

// Mixes four kinds of factor in one set and checks that each result lands at the factor's own
// position. A set's result is indexed by stock, then by factor, while a single factor's result is
// indexed by stock alone.
TEST_F(FactorLoadTest, AFactorSetServesEachGroupInItsPlace) {
    // Computed, stored, standalone (its own stock's series) and a price list.
    Factor computed("COMPUTED", MA(CLOSE(), 2), KQuery::DAY);
    Indicator inner = MA(CLOSE(), 4);
    // Binds the inner average to the third stock, and CONTEXT keeps that binding whichever stock
    // is asked for. The range from 0 to 0 takes no bars: the context is there to carry the stock.
    inner.setContext(stocks[2].getKData(KQuery(0, 0, KQuery::DAY, 0, 0)));
    Factor standalone("SOLO", CONTEXT(inner), KQuery::DAY, "", "", true, Datetime::min());
    FactorManager::saveFactor(standalone, false);
    // Goes on with the factor as the store returns it, so the set is tested with a definition that
    // has been through a save and a read.
    standalone = driver->getFactor("SOLO", KQuery::DAY);
    Factor priced("PRICED", PRICELIST(), KQuery::DAY, "", "", true);
    const DatetimeList days = stocks[0].getDatetimeList(kAll);
    // Dates and values pair up by position: 1.5 belongs to days[1] and 4.5 to days[4].
    FactorManager::saveSpecialFactorValues(priced, stocks[0], {days[1], days[4]}, {1.5, 4.5},
                                           false);
    FactorSet set("ALLKINDS", KQuery::DAY);
    // The order of adding fixes the positions: 0 computed, 1 stored, 2 standalone, 3 price list.
    // The index chosen further down depends on it.
    for (const Factor& f : {computed, stored, standalone, priced}) set.add(f);

    StockList asked = stocks;
    asked.push_back(noData);
    for (const Options& o : allOptions()) {
        const std::vector<IndicatorList> got =
            FactorManager::getValues(set, asked, kAll, o.align, o.fill_null, o.tovalue, alignDates);
        ASSERT_EQ(got.size(), asked.size());
        for (size_t f = 0; f < set.size(); ++f) {
            const Factor& factor = set.getAllFactors()[f];
            const IndicatorList single = FactorManager::getValues(
                factor, asked, kAll, o.align, o.fill_null, o.tovalue, alignDates);
            IndicatorList column;
            // Takes position f from each stock's row, which turns the set's result into the shape
            // of a single load. at() throws if a row is too short.
            for (const IndicatorList& row : got) column.push_back(row.at(f));
            EXPECT_TRUE(sameIndicators(column, single)) << factor.name() << " " << text(o);
        }
        // The computed and the standalone factors as computed directly.
        for (const Factor& factor : {computed, standalone}) {
            // Positions of COMPUTED and SOLO in the set, following the order of adding above.
            const size_t f = factor.name() == "COMPUTED" ? 0 : 2;
            IndicatorList column;
            // Runs over stocks, not asked, because the direct computation it is compared with
            // leaves out the stock without bars.
            for (size_t i = 0; i < stocks.size(); ++i) column.push_back(got[i][f]);
            EXPECT_TRUE(sameIndicators(column, factor.getValues(stocks, kAll, o.align, o.fill_null,
                                                                o.tovalue, false, alignDates)))
                << factor.name() << " " << text(o);
        }
    }
    // The price list's stored values at their dates, NaN elsewhere.
    const IndicatorList prices =
        FactorManager::getValues(priced, {stocks[0]}, kAll, false, false, false, {});
    ASSERT_EQ(prices[0].size(), days.size());
    EXPECT_EQ(prices[0][1], 1.5);
    EXPECT_EQ(prices[0][4], 4.5);
    // days[2] lies between the two stored dates and stays NaN: a price list is not filled forward
    // when fill_null is off.
    EXPECT_TRUE(std::isnan(prices[0][2]));
}

// Covers input that leaves nothing to load, and pins which cases give an empty list, empty rows,
// unbound indicators or an exception.
TEST_F(FactorLoadTest, EdgesOfALoad) {
    EXPECT_TRUE(FactorManager::getValues(stored, {}, kAll, true, true, true, {}).empty());
    FactorSet set("S", KQuery::DAY);
    EXPECT_TRUE(FactorManager::getValues(set, {}, kAll, false, false, false, {}).empty());
    // A set without factors still gives one row per stock, each row empty, so callers may index
    // the result by stock.
    const std::vector<IndicatorList> empty =
        FactorManager::getValues(set, stocks, kAll, false, false, false, {});
    ASSERT_EQ(empty.size(), stocks.size());
    EXPECT_TRUE(empty[0].empty());
    // The driver called directly differs: without formulas it returns no rows at all, even though
    // stocks are given.
    EXPECT_TRUE(driver->loadIndicatorValues({}, stocks, kAll, false, false, false, {}).empty());

    // A null stock is refused before anything is read.
    StockList withNull = stocks;
    // The null stock goes to position 3, the number expected in the message below.
    withNull.insert(withNull.begin() + 3, Stock());
    try {
        FactorManager::getValues(stored, withNull, kAll, false, false, false, {});
        ADD_FAILURE() << "no exception";
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find("QVX_CHECK(!stocks[i].isNull()) The 3 Stock is null!"),
                  std::string::npos)
            << e.what();
    }

    // Nothing stored for the formula: unbound clones, whatever the options.
    const Factor never("NEVER", MA(CLOSE(), 2), KQuery::DAY, "", "", true);
    for (const Options& o : allOptions()) {
        const IndicatorList got = FactorManager::getValues(never, stocks, kAll, o.align,
                                                           o.fill_null, o.tovalue, alignDates);
        ASSERT_EQ(got.size(), stocks.size());
        // Even with align on, no series over the alignment dates is made: size 0 and an empty
        // context are how a caller sees that nothing was stored.
        EXPECT_EQ(got[0].size(), 0u) << text(o);
        EXPECT_TRUE(got[0].getContext() == KData()) << text(o);
    }

    // A standalone factor that names no stock and has an empty block.
    Factor nowhere("NOWHERE", CONTEXT(MA(CLOSE(), 2)), KQuery::DAY, "", "", true);
    LogCapture log;
    EXPECT_TRUE(FactorManager::getValues(nowhere, stocks, kAll, false, false, false, {}).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "Factor NOWHERE block is empty!"), 1u);

    // getDatetimeStartAndLast: the markets' calendars; none gives an
    // inverted range.
    const auto [start, last] = getDatetimeStartAndLast(stocks, kAll);
    EXPECT_EQ(start, market->tradingDays().front());
    EXPECT_EQ(last, market->tradingDays().back());
    // No calendar is found for market ZZ, and the last date then lies before the first. Callers
    // can test for that order instead of a special value.
    const auto [noStart, noLast] = getDatetimeStartAndLast({Stock("ZZ", "1")}, kAll);
    EXPECT_TRUE(noLast < noStart);
}

// With align on and no alignment dates given, the SH calendar supplies the dates. The market is
// built first, then the store settings are applied, then the table is seeded, as the later steps
// use the earlier ones.
TEST_F(FactorLoadTest, AlignedByDefaultToTheShTradingCalendar) {
    // The same factor over a market named SH (loads read no K-line table).
    market = MarketFixture::build({3, Datetime(2024, 1, 2), 20});
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    freshValueTable();
    stocks = market->stocks();
    stored.block(Block("", "", stocks));
    // Saved again because the table was dropped with its KEPTMA column and the block now names the
    // new stocks.
    driver->saveFactor(stored);
    StockList asked = stocks;
    asked.push_back(Stock("SH", "000999"));
    const DatetimeList calendar = StockManager::instance().getTradingCalendar(kAll, "SH");
    // Matches the 20 days the market was built with.
    ASSERT_EQ(calendar.size(), 20u);
    const IndicatorList got = FactorManager::getValues(stored, asked, kAll, true, true, false, {});
    ASSERT_EQ(got.size(), asked.size());
    for (const Indicator& ind : got) EXPECT_EQ(ind.getDatetimeList(), calendar);
    // The last stock has no bars but still gets the full calendar, with each date discarded.
    EXPECT_EQ(got.back().discard(), calendar.size());
    EXPECT_TRUE(sameIndicators(got, stored.getValues(asked, kAll, true, true, false, false, {})));
}

// Loads 40 stocks over 30 days through a proxy that breaks the connection partway. The driver must
// recover without losing rows or keeping those received before the cut a second time.
TEST_F(FactorLoadTest, ALinkCutDuringALoadGivesEachValueOnce) {
    rebuildMarket({40, Datetime(2024, 1, 2), 30});
    stocks = market->stocks();
    stored.block(Block("", "", stocks));
    freshValueTable();
    driver->saveFactor(stored);

    test::TcpProxy proxy(*test::testServer());
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>("port", std::to_string(proxy.port()));
    // Set before the next driver is made, so that its traffic runs through the proxy.
    StockManager::instance().setBaseInfoDriverParameter(settings);
    ClickHouseFactorDriver relayed;
    const uint64_t before = proxy.serverBytes();
    const auto whole = relayed._readStoredValues({stored.formula()}, stocks, kAll);
    // The size of one undisturbed read, used to place the cut. Were it 40000 bytes, the link would
    // break after 30000.
    const uint64_t bytes = proxy.serverBytes() - before;
    // Taken while no cut is armed, as the reference for the load that is cut below.
    const std::vector<IndicatorList> uncut =
        relayed.loadIndicatorValues({stored.formula()}, stocks, kAll, false, false, false, {});

    // Cut inside the answer of the wide select (the bulk of the bytes).
    proxy.cutAfterServerBytes(bytes * 3 / 4);
    const auto again = relayed._readStoredValues({stored.formula()}, stocks, kAll);
    EXPECT_TRUE(proxy.fired());
    ASSERT_EQ(again.size(), stocks.size());
    for (size_t i = 0; i < stocks.size(); ++i) {
        // Rows kept from the broken answer and read again would make this list longer than the
        // stock's own dates.
        EXPECT_EQ(again[i][0].dates, stocks[i].getDatetimeList(kAll)) << i;
        EXPECT_EQ(again[i][0].dates, whole[i][0].dates) << i;
        EXPECT_EQ(again[i][0].values.size(), whole[i][0].values.size()) << i;
    }
    // The first cut has fired, so the proxy is armed again for the second load.
    proxy.cutAfterServerBytes(bytes * 3 / 4);
    LogCapture log;
    const std::vector<IndicatorList> cut =
        relayed.loadIndicatorValues({stored.formula()}, stocks, kAll, false, false, false, {});
    EXPECT_TRUE(proxy.fired());
    // A cut that the driver recovers from must not be logged as an error.
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    ASSERT_EQ(cut.size(), uncut.size());
    for (size_t i = 0; i < cut.size(); ++i) EXPECT_TRUE(sameIndicator(cut[i][0], uncut[i][0])) << i;
}

TEST_F(FactorLoadTest, ManyStocksAreReadInSeveralStatements) {
    // Twelve thousand stocks name more than one statement may hold.
    rebuildMarket({12000, Datetime(2024, 1, 2), 2});
    stocks = market->stocks();
    // With CLOSE as the formula, the expected value is the bar's closing price and needs no
    // indicator computed for comparison.
    Factor close("CLOSED", CLOSE(), KQuery::DAY, "", "", true, Datetime::min(),
                 Block("", "", stocks));
    freshValueTable();
    driver->saveFactor(close);
    LogCapture log;
    const auto series = driver->_readStoredValues({close.formula()}, stocks, kAll);
    ASSERT_EQ(series.size(), stocks.size());
    for (size_t i = 0; i < stocks.size(); ++i) {
        const KRecordList bars = stocks[i].getKRecordList(kAll);
        // ASSERT ends the test at the first bad stock instead of reporting thousands, and it
        // checks the length before back() is called.
        ASSERT_EQ(series[i][0].values.size(), bars.size()) << i;
        ASSERT_EQ(series[i][0].values.back(), bars.back().closePrice) << i;
    }
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
}

// A series is either served from the table or computed in full, never a mix: the block decides
// which, not the rows that happen to exist.
TEST_F(FactorLoadTest, AStockOutsideTheBlockGetsItsSeriesComputedWhole) {
    // Kept for the first stock only; the table's rows of the others hold
    // NULL up to the bars stored at the save, and none after the five bars
    // added since.
    Factor one("ONEBLOCK", MA(CLOSE(), 3), KQuery::DAY, "", "", true, Datetime::min(),
               Block("", "", StockList{stocks[0]}));
    FactorManager::saveFactor(one, false);
    // Must follow the save, so that the newest bars have no kept values and a series wrongly taken
    // from the table would differ from the computed one.
    appendBars(5);
    Factor computed = one;
    computed.needSaveValue(false);
    FactorSet set("ONESET", KQuery::DAY);
    set.add(one);
    for (const Options& o : allOptions()) {
        const IndicatorList got = FactorManager::getValues(one, stocks, kAll, o.align, o.fill_null,
                                                           o.tovalue, alignDates);
        const IndicatorList direct = FactorManager::getValues(computed, stocks, kAll, o.align,
                                                              o.fill_null, o.tovalue, alignDates);
        EXPECT_TRUE(sameIndicators(got, direct)) << text(o);
        const std::vector<IndicatorList> rows = FactorManager::getValues(
            set, stocks, kAll, o.align, o.fill_null, o.tovalue, alignDates);
        IndicatorList column;
        for (const IndicatorList& row : rows) column.push_back(row.at(0));
        EXPECT_TRUE(sameIndicators(column, direct)) << "set " << text(o);
    }
    // Stored values are served for the block's stock, and only there.
    const DatetimeList days = stocks[0].getDatetimeList(kAll);
    // Plants the same value for a stock inside the block and one outside it, so that the block
    // alone explains the different results below.
    for (const Stock& s : {stocks[0], stocks[1]}) {
        exec(
            fmt::format("ALTER TABLE factor_day UPDATE ONEBLOCK = 99.5 WHERE code='{}' AND "
                        "toUInt64(date)={}",
                        s.code(), chSeconds(days[6])));
    }
    waitForMutationsOf("factor_day");
    const IndicatorList got =
        FactorManager::getValues(one, {stocks[0], stocks[1]}, kAll, false, false, false, {});
    EXPECT_EQ(got[0][6], 99.5);
    // 99.5 is in the table for this stock too, yet the formula's value is returned because the
    // block does not name it.
    EXPECT_EQ(got[1][6], computed.formula()(stocks[1].getKData(kAll))[6]);

    // A price list keeps the values given for any stock, whatever its block.
    Factor priced("BLOCKPRICED", PRICELIST(), KQuery::DAY, "", "", true, Datetime::min(),
                  Block("", "", StockList{stocks[1]}));
    // The block names stocks[1] while the value is given for stocks[0], and it must still be
    // served.
    FactorManager::saveSpecialFactorValues(priced, stocks[0], {days[2]}, {2.5}, false);
    EXPECT_EQ(FactorManager::getValues(priced, {stocks[0]}, kAll, false, false, false, {})[0][2],
              2.5);
    set.add(priced);
    // Indexed by stock 0, factor 1 (BLOCKPRICED, added after ONEBLOCK) and bar 2.
    EXPECT_EQ(FactorManager::getValues(set, {stocks[0]}, kAll, false, false, false, {})[0][1][2],
              2.5);
}

// Tells apart three loads that find nothing: a calendar that cannot be determined, a range without
// trading days, and a factor that was removed. The first and the last warn, the second stays
// silent.
TEST_F(FactorLoadTest, ALoadWithoutCalendarDaysOrStoredValuesSaysWhy) {
    // The market's calendar stock has no stock row: no date to read.
    const MarketInfo info = StockManager::instance().getMarketInfo(market->spec().market);
    // Replaces the market's entry with a copy that differs only in the code of its calendar stock.
    // The original is kept in info and put back below, as the StockManager instance is shared.
    StockManager::instance().addMarketInfo(
        MarketInfo(info.market(), info.name(), info.description(), "999999", info.lastDate(),
                   info.openTime1(), info.closeTime1(), info.openTime2(), info.closeTime2()));
    {
        LogCapture log;
        const IndicatorList got =
            FactorManager::getValues(stored, stocks, kAll, false, false, false, {});
        // A warning does not shorten the result: there is still one indicator per stock.
        ASSERT_EQ(got.size(), stocks.size());
        EXPECT_EQ(log.count(spdlog::level::warn,
                            "No stored factor values are read for the stocks of market " +
                                market->spec().market +
                                ": its trading calendar is that of its "
                                "calendar stock " +
                                market->spec().market + "999999, which the host does not know"),
                  1u);
    }
    StockManager::instance().addMarketInfo(info);

    // A query without a trading day is no fault: nothing to say.
    {
        // Each step captures in its own scope, so the warning of the step before is not counted
        // here.
        LogCapture log;
        FactorManager::getValues(stored, stocks, KQueryByDate(Datetime(2030, 1, 1)), false, false,
                                 false, {});
        EXPECT_EQ(log.count(spdlog::level::warn), 0u);
    }

    // A factor that is not stored (removed) is named.
    driver->removeFactor("KEPTMA", KQuery::DAY);
    LogCapture log;
    for (bool align : {false, true}) {
        const IndicatorList got =
            FactorManager::getValues(stored, stocks, kAll, align, false, false, alignDates);
        ASSERT_EQ(got.size(), stocks.size());
    }
    // One warning for each of the two loads, with and without alignment.
    EXPECT_EQ(log.count(spdlog::level::warn, "No stored values of 'KEPTMA'"), 2u);
}

TEST_F(FactorLoadTest, AStocksRowsInSeveralPartsComeBackInDateOrder) {
    // A price list's rows of one stock stored by three inserts, the latest
    // dates first: three parts, which the server may send in any order.
    Factor priced("PARTED", PRICELIST(), KQuery::DAY, "", "", true);
    const DatetimeList days = stocks[0].getDatetimeList(kAll);
    // The three inserts use days[0] to days[29].
    ASSERT_GE(days.size(), 30u);
    // The result is not used. The load comes first because the inserts need the table
    // factor_parted_day_values, which nothing earlier in this test creates.
    driver->loadIndicatorValues({priced.formula()}, {stocks[0]}, kAll, false, false, false, {});
    // The decrement follows the comparison, so the body sees 2, 1, 0 and the unsigned counter does
    // not wrap inside it. days[20] to days[29] are therefore inserted first.
    for (size_t part = 3; part-- > 0;) {
        std::string dates;
        for (size_t i = part * 10; i < part * 10 + 10; ++i) {
            dates += (dates.empty() ? "" : ", ") + std::to_string(chSeconds(days[i]));
        }
        // number runs from 0 to 9 and arrayElement counts from 1, hence the + 1. The value encodes
        // the day's position: days[12] comes from part 1, number 2, and gets 0.25 * 12 + 0.5 =
        // 3.5.
        exec(
            fmt::format("INSERT INTO factor_parted_day_values (market, code, date, value) SELECT "
                        "'{}', '{}', toDateTime(arrayElement([{}], number + 1)), 0.25 * ({} + "
                        "number) + 0.5 FROM system.numbers LIMIT 10",
                        stocks[0].market(), stocks[0].code(), dates, part * 10));
    }
    const IndicatorList got =
        FactorManager::getValues(priced, {stocks[0]}, kAll, false, false, false, {});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), days.size());
    // Each value is tied to its position, so rows left in insertion order would fail at once:
    // position 0 would hold 5.5, the value of days[20], instead of 0.5.
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(got[0][i], 0.25 * double(i) + 0.5) << i;
}
