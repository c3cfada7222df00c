// Tests of the indicator views (one indicator by position) and of the
// indicators views (many indicators over many stocks, by query and by date):
// schemas, values against a computation from the fixture's bars, gaps and
// stocks without bars, the date-mode window, one failing stock, one worker
// against many, a stopped pool and translated titles.
#include "python_extra/arrow_views.h"
#include "python_extra/tests/ViewTestSupport.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/testing/SecondsDriver.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <tuple>

using namespace qvx;
using namespace qvx::testing;

namespace {

const auto kF64 = arrow::float64();

// Titles count from 1 while results count from 0: n = 2 gives value1 and value2, and result r has
// the title with r + 1. With n = 0 the list is empty.
std::vector<Column> valueColumns(size_t n) {
    std::vector<Column> out;
    for (size_t r = 1; r <= n; ++r) out.push_back({fmt::format("value{}", r), kF64});
    return out;
}

// The close of its bars, except that it throws on the K data of one stock.
class IThrowsFor : public IndicatorImp {
public:
    // The code is kept as a parameter, not as a member, and _clone reads it back from there. The
    // context is requested because _calculate takes its bars from m_context and ignores its
    // argument. The name THROWS becomes the column title in the views.
    explicit IThrowsFor(const std::string& code = "") : IndicatorImp("THROWS", 1) {
        m_need_context = true;
        setParam<std::string>("code", code);
    }

protected:
    void _calculate(const Indicator&) override {
        // The test is on the stock of the context, so one and the same indicator works for the
        // other stocks of a view and fails for this one.
        if (m_context.getStock().market_code() == getParam<std::string>("code")) {
            throw std::runtime_error("no values for " + getParam<std::string>("code"));
        }
        // The buffer must be sized before _set writes into it. With one value for each bar and no
        // discarded positions, the result equals CLOSE, which lets a test compare the two columns.
        _readyBuffer(m_context.size(), 1);
        for (size_t i = 0; i < m_context.size(); ++i) _set(m_context[i].closePrice, i);
        m_discard = 0;
    }
    // The copy has to carry the code, since that is what decides where it throws.
    IndicatorImpPtr _clone() override {
        return std::make_shared<IThrowsFor>(getParam<std::string>("code"));
    }
};

}  // namespace

TEST(IndicatorView, ResultsByPositionWithTheDatesWhenThereAreAny) {
    const MarketFixture market = MarketFixture::build({1, Datetime(2020, 1, 2), 30});
    const KData k = market.stocks()[0].getKData(KQueryByIndex(0));
    // Six results over K data (dates), and MA with its leading NaN positions.
    for (const Indicator& ind : {KDATA()(k), MA(CLOSE(), 5)(k)}) {
        SCOPED_TRACE(ind.name());
        const size_t n = ind.getResultNumber();
        // Where there are dates, getIndicatorView puts them in column 0, so result r is column r +
        // 1 there but column r in getIndicatorValueView.
        std::vector<Column> withDates = {{"datetime", tsType()}};
        for (const Column& c : valueColumns(n)) withDates.push_back(c);
        const auto t = getIndicatorView(ind);
        const auto v = getIndicatorValueView(ind);
        expectShape(*t, withDates, int64_t(ind.size()));
        expectShape(*v, valueColumns(n), int64_t(ind.size()));
        const DatetimeList dates = ind.getDatetimeList();
        for (size_t i = 0; i < ind.size(); ++i) {
            EXPECT_EQ(stamp(*t, 0, i), ns(dates[i]));
            for (size_t r = 0; r < n; ++r) {
                expectSameDouble(real(*t, int(r) + 1, i), ind.data(r)[i]);
                expectSameDouble(real(*v, int(r), i), ind.data(r)[i]);
            }
        }
    }
    // MA over 5 closes has its first value at position 4, so position 3 is the last NaN. Column 1
    // is the result, behind the dates.
    EXPECT_TRUE(std::isnan(real(*getIndicatorView(MA(CLOSE(), 5)(k)), 1, 3)));
}

TEST(IndicatorView, DatelessAndEmptyIndicators) {
    const double nan = kNaN;
    const Indicator plain = PRICELIST({1.5, nan, -0.0, 4}, 1);
    const auto t = getIndicatorView(plain);
    expectShape(*t, valueColumns(1), 4);
    EXPECT_TRUE(t->schema()->Equals(*getIndicatorValueView(plain)->schema(), true));
    EXPECT_TRUE(t->column(0)->Equals(getIndicatorValueView(plain)->column(0),
                                     arrow::EqualOptions().nans_equal(true)));
    // Every position as the indicator holds it, the discarded one included.
    for (size_t i = 0; i < 4; ++i) expectSameDouble(real(*t, 0, i), plain.data(0)[i]);
    // Literal values, because the loop above compares the view only with the indicator's own data.
    expectSameDouble(real(*t, 0, 1), nan);
    expectSameDouble(real(*t, 0, 2), -0.0);
    expectSameDouble(real(*t, 0, 3), 4.0);

    // More dates than values: the first ones; fewer: refused, not read past.
    const DatetimeList dates = {Datetime(2024, 1, 2), Datetime(2024, 1, 3), Datetime(2024, 1, 4)};
    // Two values against three dates give two rows, dated with the first two dates.
    const auto longer = getIndicatorView(PRICELIST({7, 8}, dates));
    expectShape(*longer, {{"datetime", tsType()}, {"value1", kF64}}, 2);
    EXPECT_EQ(stamp(*longer, 0, 1), ns(dates[1]));
    // Four values against three dates leave the last value undated, so the view throws. The value
    // view has no use for dates and still gives its four rows.
    EXPECT_THROW(getIndicatorView(PRICELIST({1, 2, 3, 4}, dates)), qvx::exception);
    expectShape(*getIndicatorValueView(PRICELIST({1, 2, 3, 4}, dates)), valueColumns(1), 4);

    // No results: no columns; no positions: columns without rows.
    expectShape(*getIndicatorView(Indicator()), {}, 0);
    expectShape(*getIndicatorValueView(Indicator()), {}, 0);
    // The datetime column depends on whether the indicator has dates, not on whether it has rows:
    // empty K data brings none, while the empty price list below was given three dates and keeps
    // the column.
    expectShape(*getIndicatorView(CLOSE()(KData())), valueColumns(1), 0);
    expectShape(*getIndicatorView(PRICELIST({}, dates)), {{"datetime", tsType()}, {"value1", kF64}},
                0);
}

namespace {

// Shared market for the view tests: six stocks over 40 trading days, of which stock 1 has 38 bars
// and stock 5 none. The expected row counts below follow from this, usually five stocks with bars
// times the dates asked for, so changing the setup means recounting them.
class IndicatorsView : public ::testing::Test {
protected:
    void SetUp() override {
        init_global_steal_thread_pool(4);
        market = MarketFixture::build({6, Datetime(2020, 1, 2), 40});
        days = market.tradingDays();
        stks = market.stocks();
        // Stock 1 did not trade on days 10 and 11, stock 5 has no bars.
        KRecordList ks = stks[1].getKRecordList(KQueryByIndex(0));
        // remove_if keeps the remaining bars in their order, so stock 1 goes straight from day 9
        // to day 12.
        ks.erase(std::remove_if(ks.begin(), ks.end(),
                                [&](const KRecord& k) {
                                    return k.datetime == days[10] || k.datetime == days[11];
                                }),
                 ks.end());
        stks[1].setKRecordList(KQuery::DAY, ks);
        stks[5].setKRecordList(KQuery::DAY, {});
        inds = {CLOSE(), MA(CLOSE(), 3)};
    }
    // Translations, the stock manager and the thread pool are shared by the whole process, so they
    // are put back after each test, even one that stopped the pool, reset the manager or left a
    // broken title.
    void TearDown() override {
        setTranslations({});
        StockManager::instance().reset();
        release_global_steal_thread_pool();
    }

    // The mean of the last n closes of the stock's bars from days[first] to
    // date, NaN when it has no bar on date or fewer than n bars there.
    double expectedMa(const Stock& s, size_t first, const Datetime& date, size_t n) const {
        const KRecordList ks =
            s.getKRecordList(KQueryByDate(days[first], date + Days(1), KQuery::DAY));
        if (ks.empty() || ks.back().datetime != date || ks.size() < n) return kNaN;
        double sum = 0;
        for (size_t i = ks.size() - n; i < ks.size(); ++i) sum += ks[i].closePrice;
        return sum / double(n);
    }

    // The three fixed columns come first, so indicator values start at column 3. The titles of the
    // code and date columns can be replaced for the translation test.
    static std::vector<Column> columns(const std::vector<std::string>& names,
                                       const std::string& code = "market_code",
                                       const std::string& date = "datetime") {
        std::vector<Column> out = {
            {code, arrow::utf8()}, {"stock_name", arrow::utf8()}, {date, tsType()}};
        for (const std::string& n : names) out.push_back({n, kF64});
        return out;
    }

    // NaN is handled apart because EXPECT_NEAR fails on it even when both sides are NaN. The
    // tolerance is relative, so a moving average summed in another order still passes: for a mean
    // of 10 it is 1e-8.
    static void expectNear(double got, double want) {
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_NEAR(got, want, 1e-9 * std::fabs(want));
        }
    }

    // Row indexes ordered by code and date.
    static std::vector<int64_t> sortedRows(const arrow::Table& t) {
        std::vector<int64_t> rows(size_t(t.num_rows()));
        std::iota(rows.begin(), rows.end(), 0);
        std::sort(rows.begin(), rows.end(), [&](int64_t a, int64_t b) {
            return std::make_tuple(text(t, 0, a), stamp(t, 2, a)) <
                   std::make_tuple(text(t, 0, b), stamp(t, 2, b));
        });
        return rows;
    }

    // Compares row ra[i] of one table with row rb[i] of the other, one cell at a time. The schema
    // and row count come first because the loop uses the indexes of a on b. An empty table never
    // reaches chunk(0), which it may not have. A failing ASSERT leaves this helper only, not the
    // calling test.
    static void expectSameRows(const arrow::Table& a, const arrow::Table& b) {
        ASSERT_TRUE(a.schema()->Equals(*b.schema()));
        ASSERT_EQ(a.num_rows(), b.num_rows());
        const auto ra = sortedRows(a), rb = sortedRows(b);
        for (size_t i = 0; i < ra.size(); ++i) {
            for (int c = 0; c < a.num_columns(); ++c) {
                ASSERT_TRUE(a.column(c)->chunk(0)->RangeEquals(
                    ra[i], ra[i] + 1, rb[i], b.column(c)->chunk(0),
                    arrow::EqualOptions().nans_equal(true)))
                    << "row " << i << " column " << c;
            }
        }
    }

    MarketFixture market;
    DatetimeList days;
    StockList stks;
    IndicatorList inds;
};

}  // namespace

TEST_F(IndicatorsView, QueryModeGivesOneRowPerStockAndCalendarDate) {
    // Positions 5 up to but not including 30 of the market's calendar, that is 25 dates. Values
    // are computed from day 5 on, so MA over 3 is NaN on days 5 and 6 although earlier bars exist.
    const KQuery query = KQueryByIndex(5, 30);
    const auto t = getIndicatorsView(stks, inds, query, "SH");
    // Stock 5 has no bars: 5 blocks of 25 days.
    expectSchema(*t, columns({"CLOSE", "MA"}), 5 * 25);
    for (int c = 0; c < t->num_columns(); ++c) EXPECT_EQ(t->column(c)->null_count(), 0);
    std::map<std::string, int64_t> firstRow;
    for (int64_t i = 0; i < t->num_rows(); ++i) {
        const std::string code = text(*t, 0, i);
        if (!firstRow.count(code)) firstRow[code] = i;
        // Rows are numbered from the first row seen for their code. If blocks were mixed, j would
        // no longer match the date checked below.
        const int64_t j = i - firstRow[code];  // blocks are contiguous, in calendar order
        // Must be fatal: j indexes days further down, and a block that is too long would read on
        // beyond the queried dates.
        ASSERT_LT(j, 25) << code;
        const Stock s = getStock(code);
        SCOPED_TRACE(code + " " + days[5 + j].str());
        EXPECT_EQ(text(*t, 1, i), s.name());
        EXPECT_EQ(stamp(*t, 2, i), ns(days[5 + j]));
        expectNear(real(*t, 3, i), expectedMa(s, 5, days[5 + j], 1));
        expectNear(real(*t, 4, i), expectedMa(s, 5, days[5 + j], 3));
    }
    EXPECT_EQ(firstRow.size(), 5u);
    EXPECT_FALSE(firstRow.count(stks[5].market_code()));
    // The gap of stock 1 is NaN, as a value.
    const int64_t gap = firstRow.at(stks[1].market_code()) + 5;
    EXPECT_TRUE(std::isnan(real(*t, 3, gap)));
    EXPECT_EQ(t->column(3)->null_count(), 0);
}

TEST_F(IndicatorsView, EmptyInputsGiveTheFullSchemaAndNoRows) {
    const KQuery query = KQueryByIndex(5, 30);
    expectSchema(*getIndicatorsView({}, inds, query, "SH"), columns({"CLOSE", "MA"}), 0);
    expectSchema(*getIndicatorsView({stks[5]}, inds, query, "SH"), columns({"CLOSE", "MA"}), 0);
    // Without indicators the rows are still made: five stocks with bars, 25 dates each, holding
    // just the three fixed columns.
    const auto none = getIndicatorsView(stks, {}, query, "SH");
    expectSchema(*none, columns({}), 5 * 25);
    // A calendar without dates: an unknown market, a range after the data.
    expectSchema(*getIndicatorsView(stks, inds, query, "SZ"), columns({"CLOSE", "MA"}), 0);
    expectSchema(*getIndicatorsView(stks, inds, KQueryByDate(Datetime(2030, 1, 1)), "SH"),
                 columns({"CLOSE", "MA"}), 0);
    // Two indicators of one name give two columns of that name.
    expectSchema(*getIndicatorsView({stks[0]}, {CLOSE(), CLOSE()}, query, "SH"),
                 columns({"CLOSE", "CLOSE"}), 25);
}

// Runs both modes with a pool of one worker and again with a new pool, then compares the rows
// regardless of order. Each row belongs to one stock, so how the stocks are spread over the
// workers must not show in the values.
TEST_F(IndicatorsView, OneWorkerAndManyGiveTheSameRows) {
    const KQuery query = KQueryByIndex(0);
    const IndicatorList more = {CLOSE(), MA(CLOSE(), 3), MA(CLOSE(), 10), VOL()};
    init_global_steal_thread_pool(1);
    const auto one = getIndicatorsView(stks, more, query, "SH");
    const auto oneDate =
        getIndicatorsView(stks, more, days[30], 10, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    init_global_steal_thread_pool(0);
    const auto all = getIndicatorsView(stks, more, query, "SH");
    const auto allDate =
        getIndicatorsView(stks, more, days[30], 10, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    // Stock 1 counts with its full 40 dates, since its two missing days are rows of NaN. The date
    // mode gives one row for each of the five stocks.
    EXPECT_EQ(all->num_rows(), 5 * 40);
    expectSameRows(*one, *all);
    EXPECT_EQ(allDate->num_rows(), 5);
    expectSameRows(*oneDate, *allDate);
}

TEST_F(IndicatorsView, AStockWhoseIndicatorThrowsLosesOnlyItsRows) {
    const IndicatorList withThrow = {CLOSE(), Indicator(std::make_shared<IThrowsFor>("SH600002"))};
    // Created before the views run, so that it sees what they log.
    LogCapture log;
    const auto t = getIndicatorsView(stks, withThrow, KQueryByIndex(0), "SH");
    // Five stocks have bars and one fails, which leaves 4 * 40 rows. The failing stock loses its
    // CLOSE values too: a row is given whole or not at all.
    expectSchema(*t, columns({"CLOSE", "THROWS"}), 4 * 40);
    for (int64_t i = 0; i < t->num_rows(); ++i) {
        ASSERT_NE(text(*t, 0, i), "SH600002");
        // THROWS computes the close, so both columns agree, including the NaN on the days stock 1
        // did not trade.
        expectSameDouble(real(*t, 3, i), real(*t, 4, i));
    }
    const auto d =
        getIndicatorsView(stks, withThrow, days[20], 5, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    EXPECT_EQ(d->num_rows(), 4);
    EXPECT_EQ(log.count(spdlog::level::err,
                        "getIndicatorsViewParallel error: no values for "
                        "SH600002!"),
              2u);
    // The two errors are one for each mode; the total shows that nothing else was logged, neither
    // for the other stocks nor for each date.
    EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(IndicatorsView, AnIndicatorThatCannotBeAlignedFailsEveryStockWithBars) {
    LogCapture log;
    // CLOSE alone would work, but the default indicator beside it fails each stock, so no rows
    // remain. The title still comes from that indicator's name, and the failure is logged and not
    // thrown.
    const auto t = getIndicatorsView(stks, {CLOSE(), Indicator()}, KQueryByIndex(0), "SH");
    expectSchema(*t, columns({"CLOSE", "IndicatorImp"}), 0);
    const auto d =
        getIndicatorsView(stks, {Indicator()}, days[20], 5, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    expectSchema(*d, columns({"IndicatorImp"}), 0);
    // Five stocks with bars, each logged in both modes; stock 5 has none.
    EXPECT_EQ(log.count(spdlog::level::err, "getIndicatorsViewParallel error: "), 10u);
    EXPECT_EQ(log.records().size(), 10u);
}

TEST_F(IndicatorsView, TheStoppedPoolsMessageReachesTheCaller) {
    // The pool is stopped but not released, so the views still find it and have their task
    // refused. Unlike a stock that fails, this must reach the caller in both modes and not end up
    // as an empty table.
    global_steal_thread_pool->stop();
    for (int mode = 0; mode < 2; ++mode) {
        try {
            if (mode == 0)
                getIndicatorsView(stks, inds, KQueryByIndex(0), "SH");
            else
                getIndicatorsView(stks, inds, days[20], 5, KQuery::DAY, "SH", KQuery::NO_RECOVER);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "You can't submit a task to the stopped GlobalStealThreadPool!!"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(IndicatorsView, DateModeRowsAtTheDateOverTheWindow) {
    const IndicatorList three = {CLOSE(), MA(CLOSE(), 3), MA(CLOSE(), 6), MA(CLOSE(), 7)};
    // cal_len 5: a window of days 15 to 20, six bars; MA(7) has too few.
    const auto t =
        getIndicatorsView(stks, three, days[20], 5, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    expectSchema(*t, columns({"CLOSE", "MA", "MA", "MA"}), 5);
    for (int64_t i = 0; i < t->num_rows(); ++i) {
        const Stock s = getStock(text(*t, 0, i));
        SCOPED_TRACE(s.market_code());
        EXPECT_EQ(stamp(*t, 2, i), ns(days[20]));
        expectNear(real(*t, 3, i), expectedMa(s, 15, days[20], 1));
        expectNear(real(*t, 4, i), expectedMa(s, 15, days[20], 3));
        expectNear(real(*t, 5, i), expectedMa(s, 15, days[20], 6));
        EXPECT_TRUE(std::isnan(real(*t, 6, i)));
    }
    // Stock 1 has no bar on day 11: its row holds NaN values there.
    const auto gap =
        getIndicatorsView({stks[1]}, three, days[11], 3, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    ASSERT_EQ(gap->num_rows(), 1);
    EXPECT_TRUE(std::isnan(real(*gap, 3, 0)));
    EXPECT_TRUE(std::isnan(real(*gap, 4, 0)));
    EXPECT_EQ(gap->column(3)->null_count(), 0);
}

TEST_F(IndicatorsView, DateModeWindowStartsAtTheFirstBarWhenFewerPrecede) {
    // Day 2 has two bars before it; cal_len 5 reaches past the first bar, so
    // the window is days 0 to 2 and MA(3) has its three values.
    const IndicatorList ma = {MA(CLOSE(), 3), MA(CLOSE(), 4)};
    // With 2 the window reaches day 0 exactly; 3, 5 and 100 would start before it and are cut to
    // the same three bars. Hence the one expected value for each length: a mean over days 0 to 2,
    // and NaN for MA over 4.
    for (size_t cal_len : {2u, 3u, 5u, 100u}) {
        SCOPED_TRACE(cal_len);
        const auto t =
            getIndicatorsView(stks, ma, days[2], cal_len, KQuery::DAY, "SH", KQuery::NO_RECOVER);
        ASSERT_EQ(t->num_rows(), 5);
        for (int64_t i = 0; i < t->num_rows(); ++i) {
            const Stock s = getStock(text(*t, 0, i));
            expectNear(real(*t, 3, i), expectedMa(s, 0, days[2], 3));
            EXPECT_FALSE(std::isnan(real(*t, 3, i)));
            EXPECT_TRUE(std::isnan(real(*t, 4, i)));
        }
    }
    // cal_len 1 on day 2: the window is days 1 and 2.
    const auto t = getIndicatorsView({stks[0]}, {MA(CLOSE(), 2), MA(CLOSE(), 3)}, days[2], 1,
                                     KQuery::DAY, "SH", KQuery::NO_RECOVER);
    expectNear(real(*t, 3, 0), expectedMa(stks[0], 1, days[2], 2));
    EXPECT_TRUE(std::isnan(real(*t, 4, 0)));
}

TEST_F(IndicatorsView, DateModeWithoutABarAtTheDateOrWithoutAnIndexStock) {
    // In turn: a trading day with a time at which no daily bar is stamped, a Saturday, a day after
    // the data and a day before it. The date has to match a bar of the index exactly; no nearby
    // bar is taken in its place, and the outcome is an empty table, not an error.
    for (const Datetime& date : {days[20] + Hours(15), Datetime(2020, 1, 4), Datetime(2030, 1, 2),
                                 Datetime(2019, 12, 31)}) {
        SCOPED_TRACE(date.str());
        expectSchema(*getIndicatorsView(stks, inds, date, 5, KQuery::DAY, "SH", KQuery::NO_RECOVER),
                     columns({"CLOSE", "MA"}), 0);
    }
    LogCapture log;
    // The date mode needs the market's index stock and throws without it, while the query mode
    // answers the same unknown market with an empty table. The empty list shows that the check
    // comes before any look at the stocks.
    for (const StockList& list : {stks, StockList()}) {
        try {
            getIndicatorsView(list, inds, days[20], 5, KQuery::DAY, "SZ", KQuery::NO_RECOVER);
            ADD_FAILURE() << "no exception";
        } catch (const qvx::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("QVX_CHECK(!market_stk.isNull()) Can not find "
                                                  "market stock for SZ! [qvx::"
                                                  "getIndicatorsViewParallel]",
                                                  0),
                      0u)
                << e.what();
        }
    }
    // The refusal is one exception to the caller; no stock was started, so none logged a failure.
    EXPECT_TRUE(log.records().empty());
}

// The same market read through a driver of whole-second stamps (which counts
// an empty range true) gives the same rows in both modes as in memory: days
// without a bar of the index (a Saturday, after the last bar, before the
// first) give no rows on either road.
TEST_F(IndicatorsView, TheDriverRoadGivesTheSameRows) {
    const IndicatorList list = {CLOSE(), MA(CLOSE(), 3), MA(CLOSE(), 6)};
    const std::vector<Datetime> dates = {days[20],
                                         days[2],
                                         days[0],
                                         Datetime(2020, 1, 4),
                                         days.back() + Days(3),
                                         Datetime(2019, 12, 31)};
    const std::vector<KQuery> queries = {KQueryByIndex(0), KQueryByIndex(-5),
                                         KQueryByDate(days[8], days[14]),
                                         KQueryByDate(Datetime(2020, 1, 4), Datetime(2020, 1, 6))};
    // Looks the stocks up by code on each call, so the second call works with those the manager
    // holds after the driver has been put in place. The tables come in the order of dates, then
    // queries, which rows below depends on.
    auto views = [&] {
        StockList current;
        for (const Stock& s : stks) current.push_back(getStock(s.market_code()));
        std::vector<std::shared_ptr<arrow::Table>> out;
        for (const Datetime& d : dates) {
            out.push_back(
                getIndicatorsView(current, list, d, 5, KQuery::DAY, "SH", KQuery::NO_RECOVER));
        }
        for (const KQuery& q : queries) out.push_back(getIndicatorsView(current, list, q, "SH"));
        return out;
    };
    const auto memory = views();
    SecondsDriver::servingCopiesOf(stks);
    // Stops here if the driver serves no bars, which is easier to read than ten failed
    // comparisons.
    ASSERT_FALSE(getStock(stks[0].market_code()).getKRecordList(KQueryByIndex(0)).empty());
    const auto driver = views();
    // Six dates, then four queries. The first three dates have a bar of the index and give five
    // rows each. The queries give 40 dates, the last 5, days 8 to 13 since the end is exclusive,
    // and a weekend without dates, each times five stocks. A new date or query above needs its
    // count here.
    const int64_t rows[] = {5, 5, 5, 0, 0, 0, 5 * 40, 5 * 5, 5 * 6, 0};
    for (size_t i = 0; i < memory.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memory[i]->num_rows(), rows[i]);
        expectSameRows(*memory[i], *driver[i]);
    }
}

TEST_F(IndicatorsView, FixedTitlesAreTranslatedAndIndicatorNamesAreNot) {
    Indicator braces = CLOSE().clone();
    // The name is itself a format string that asks for an argument, so passing it through the
    // title formatter would throw. The translation of CLOSE to "{}" sets the same trap for the
    // other column.
    braces.name("{}");
    setTranslations({{"market_code", "{{code}}"}, {"datetime", "日期"}, {"CLOSE", "{}"}});
    const auto t = getIndicatorsView({stks[0]}, {braces, CLOSE()}, KQueryByIndex(0, 3), "SH");
    expectSchema(*t, columns({"{}", "CLOSE"}, "{code}", "日期"), 3);
    // No stocks, yet the titles are translated, because an empty table still carries its full
    // schema.
    const auto d =
        getIndicatorsView({}, {braces}, days[3], 2, KQuery::DAY, "SH", KQuery::NO_RECOVER);
    expectSchema(*d, columns({"{}"}, "{code}", "日期"), 0);
    setTranslations({{"stock_name", "{}"}});
    EXPECT_THROW(getIndicatorsView({stks[0]}, inds, KQueryByIndex(0, 3), "SH"), fmt::format_error);
    // The broken title throws even with an empty stock list, and as the formatter's own error: it
    // concerns the whole table, so it is not logged as the failure of one stock.
    EXPECT_THROW(getIndicatorsView({}, inds, days[3], 2, KQuery::DAY, "SH", KQuery::NO_RECOVER),
                 fmt::format_error);
}

TEST_F(IndicatorsView, TheWaitingViewsRaiseAtOnceWithoutDataAndNoLoadUnderWay) {
    // Drops the loaded data, so the views find nothing to serve and no load in progress that would
    // be worth waiting for. The handles in stks are still held by the fixture.
    StockManager::instance().reset();  // before any load
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::pair<const char*, std::function<void()>>> views = {
        {"query mode", [&] { getIndicatorsView(stks, inds, KQueryByIndex(-3), "SH"); }},
        {"date mode",
         [&] {
             getIndicatorsView(stks, inds, days[20], 10, KQuery::DAY, "SH", KQuery::NO_RECOVER);
         }},
        {"market view", [&] { getMarketView(stks, days[20], "SH"); }},
    };
    for (const auto& [what, view] : views) {
        SCOPED_TRACE(what);
        try {
            view();
            ADD_FAILURE() << "the view answered without data";
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find("call StockManager.init first!"),
                      std::string::npos)
                << e.what();
        }
    }
    // The bound covers the three views together and shows that none of them sat waiting for data.
    // A steady clock is used because a change of the system time must not affect the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(IndicatorsView, RecoverTypesTheHostDoesNotComputeAreRefusedByName) {
    for (KQuery::RecoverType r :
         {KQuery::FORWARD, KQuery::BACKWARD, KQuery::EQUAL_FORWARD, KQuery::EQUAL_BACKWARD}) {
        const std::string name = KQuery::getRecoverTypeName(r);
        SCOPED_TRACE(name);
        LogCapture log;
        // Both modes are tried, as each takes the recover type by its own way: the query mode
        // inside the query, the date mode as its last argument.
        for (const std::function<void()>& view : std::vector<std::function<void()>>{
                 [&] {
                     getIndicatorsView(stks, inds,
                                       KQueryByIndex(-3, Null<int64_t>(), KQuery::DAY, r), "SH");
                 },
                 [&] { getIndicatorsView(stks, inds, days[20], 10, KQuery::DAY, "SH", r); }}) {
            try {
                view();
                ADD_FAILURE() << "unadjusted prices were served";
            } catch (const qvx::exception& e) {
                EXPECT_NE(
                    std::string(e.what()).find("The recover type " + name + " is not computed"),
                    std::string::npos)
                    << e.what();
            }
        }
        EXPECT_TRUE(log.records().empty());  // one refusal, no per-stock failures
    }
    // The default road still serves.
    expectSchema(*getIndicatorsView(stks, inds, KQueryByIndex(-3), "SH"), columns({"CLOSE", "MA"}),
                 5 * 3);
}
