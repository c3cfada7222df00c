// Tests of the trade and position record views: schemas under translated
// titles, values against the records of a trade manager on a fixture market
// and against hand-made records, open and closed positions and their
// percentages, empty lists and failing translations.
#include "python_extra/arrow_views.h"
#include "python_extra/tests/ViewTestSupport.h"

#include "quanvex/StockManager.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/testing/SecondsDriver.h"
#include "quanvex/trade/TradeManager.h"
#include "quanvex/utilities/Misc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace qvx;
using namespace qvx::testing;

namespace {

// Makes trade and position records, by trading on a generated market or by hand, hands them to the
// two list views and checks the Arrow tables cell by cell against figures worked out from the same
// records. The tests share the column lists and the fixture, which builds a new market for each
// test and afterwards clears the fake clock, the translations and the stock manager, since these
// outlive a test. Open positions are valued at the current date, so a test that checks their
// figures sets the fake time before it calls the view.
const auto kF64 = arrow::float64();
const auto kUtf8 = arrow::utf8();

// The order is part of the check, because the tests read cells by column index: 4 to 14 are the
// doubles from planPrice to cost_others, 15 and 16 the closing texts. A column moved here needs
// those indices moved too.
const std::vector<Column> kTradeColumns = {
    {"market_code", kUtf8},  {"stock_name", kUtf8},      {"datetime", tsType()},
    {"business", kUtf8},     {"planPrice", kF64},        {"realPrice", kF64},
    {"goalPrice", kF64},     {"number", kF64},           {"stoploss", kF64},
    {"cash", kF64},          {"cost_total", kF64},       {"cost_commission", kF64},
    {"cost_stamptax", kF64}, {"cost_transferfee", kF64}, {"cost_others", kF64},
    {"part_from", kUtf8},    {"remark", kUtf8},
};

// clean_time, column 11, is null for an open position, so tables with open rows are checked with
// expectSchema and those with closed rows alone with expectShape, which refuses nulls.
const std::vector<Column> kPositionColumns = {
    {"market_code", kUtf8},   {"stock_name", kUtf8},
    {"take_time", tsType()},  {"hold_days", arrow::int64()},
    {"hold_number", kF64},    {"invest", kF64},
    {"market_value", kF64},   {"profit", kF64},
    {"profit_percent", kF64}, {"stoploss", kF64},
    {"goal_price", kF64},     {"clean_time", tsType()},
    {"total_number", kF64},   {"total_cost", kF64},
    {"total_risk", kF64},     {"buy_money", kF64},
    {"sell_money", kF64},
};

// Takes the list by value, so the shared constant stays as it is and calls can be nested to rename
// several columns. The index is not checked and must lie within the list.
std::vector<Column> renamed(std::vector<Column> columns, size_t c, const std::string& name) {
    columns[c].name = name;
    return columns;
}

void expectTradeRows(const arrow::Table& t, const TradeRecordList& trs) {
    expectShape(t, kTradeColumns, int64_t(trs.size()));
    for (size_t i = 0; i < trs.size(); ++i) {
        SCOPED_TRACE(i);
        const TradeRecord& tr = trs[i];
        EXPECT_EQ(text(t, 0, i), tr.stock.market_code());
        EXPECT_EQ(text(t, 1, i), tr.stock.name());
        EXPECT_EQ(stamp(t, 2, i), ns(tr.datetime));
        EXPECT_EQ(text(t, 3, i), getBusinessName(tr.business));
        // Listed in column order: values[0], planPrice, belongs to column 4 and values[10],
        // cost.others, to column 14.
        const double values[] = {tr.planPrice,        tr.realPrice,       tr.goalPrice,
                                 tr.number,           tr.stoploss,        tr.cash,
                                 tr.cost.total,       tr.cost.commission, tr.cost.stamptax,
                                 tr.cost.transferfee, tr.cost.others};
        // Compared by bits because the hand-made records hold NaN and -0.0: with == a NaN would
        // fail against itself, and -0.0 would pass for 0.0.
        for (int c = 0; c < 11; ++c) expectSameDouble(real(t, 4 + c, i), values[c]);
        EXPECT_EQ(text(t, 15, i), getSystemPartName(tr.from));
        EXPECT_EQ(text(t, 16, i), tr.remark);
    }
}

class TradeViews : public ::testing::Test {
protected:
    // The tests use stocks()[1] and days up to index 12, so the spec must yield at least two
    // stocks and thirteen trading days.
    void SetUp() override {
        market = MarketFixture::build({2, Datetime(2020, 1, 2), 20});
        days = market.tradingDays();
        s = market.stocks()[0];
    }
    void TearDown() override {
        Datetime::clearFakeNow();
        setTranslations({});
        StockManager::instance().reset();
    }
    // The index query is half open, [day, day + 1), so it yields one bar and back() is that bar.
    // The day must have a bar, as back() on an empty result is undefined; bar and trading day
    // indices are taken to run in step.
    double close(size_t day) const {
        return s.getKData(KQueryByIndex(int64_t(day), int64_t(day) + 1)).back().closePrice;
    }

    MarketFixture market;
    DatetimeList days;
    Stock s;
};

}  // namespace

TEST_F(TradeViews, TradeRecordsOfATradeManagerAndHandMadeOnes) {
    TradeManager tm(days[0], 100000.0);
    tm.buy(days[2], s, 1000);
    tm.buy(days[3], market.stocks()[1], 100);
    tm.sell(days[5], s, 400);
    TradeRecordList trs = tm.getTradeList();
    ASSERT_EQ(trs.size(), 4u);  // INIT, two buys and a sell
    // A refused trade: BUSINESS_INVALID with a remark that says why.
    trs.push_back(tm.sell(days[6], s, 99999));
    // No test of the stock or the date; codes without a name give "", not null;
    // texts go in byte for byte; NaN stays a value; duplicates stay.
    trs.push_back(TradeRecord(Stock(), Datetime(), static_cast<BUSINESS>(99), kNaN, -0.0, 1e300,
                              kNaN, CostRecord(kNaN, 1, 2, 3, kNaN), -1.5, kNaN, -1,
                              "名称 \x01 end"));
    trs.push_back(TradeRecord(s, Datetime::fromTimestampUTC(1), BUSINESS_BONUS, 1, 2, 3, 4,
                              CostRecord(0.1, 0.2, 0.3, 0.4, 1.0), 5, 6, PART_SIGNAL, ""));
    // Row 7 repeats row 1, which shows that the view does not merge equal records.
    trs.push_back(trs[1]);
    const auto t = getTradeRecordListView(trs);
    expectTradeRows(*t, trs);
    EXPECT_EQ(text(*t, 3, 0), "INIT");
    EXPECT_EQ(text(*t, 3, 1), "BUY");
    EXPECT_EQ(text(*t, 3, 4), "INVALID");
    // Row 5 was made with business 99, which has no name.
    EXPECT_EQ(text(*t, 3, 5), "");
    EXPECT_EQ(text(*t, 15, 5), "");
    EXPECT_EQ(text(*t, 15, 6), "SG");
    EXPECT_EQ(text(*t, 0, 1), s.market_code());
    // One microsecond after the epoch becomes 1000 nanoseconds.
    EXPECT_EQ(stamp(*t, 2, 6), 1000);
    EXPECT_EQ(stamp(*t, 2, 5), -1000);  // a Null date's timestamp() times 1000

    // Bytes that are no UTF-8 go in unchecked.
    TradeRecord odd = trs[1];
    // The length is given because the text holds a zero byte; without it the string would end
    // after two bytes instead of four.
    odd.remark = std::string("a\xff\0b", 4);
    const auto o = getTradeRecordListView({odd});
    // Validate looks at the array structure alone, while ValidateFull also reads the data and
    // rejects the byte 0xff as UTF-8. The pair shows that the table is well formed although its
    // text is not.
    EXPECT_TRUE(o->Validate().ok());
    EXPECT_FALSE(o->ValidateFull().ok());
    EXPECT_EQ(text(*o, 16, 0), odd.remark);
}

TEST_F(TradeViews, EmptyListsGiveTheFullTranslatedSchema) {
    expectShape(*getTradeRecordListView({}), kTradeColumns, 0);
    expectShape(*getPositionRecordListView({}), kPositionColumns, 0);
    // Titles pass through fmt, so doubled braces come out single: "{{code}}" becomes "{code}" and
    // "a}}b" becomes "a}b". One map serves both views: market_code occurs in both, cost_others in
    // the trade columns alone and sell_money in the position columns alone.
    setTranslations({{"market_code", "{{code}}"}, {"cost_others", "其他"}, {"sell_money", "a}}b"}});
    expectShape(*getTradeRecordListView({}),
                renamed(renamed(kTradeColumns, 0, "{code}"), 14, "其他"), 0);
    expectShape(*getPositionRecordListView({}),
                renamed(renamed(kPositionColumns, 0, "{code}"), 16, "a}b"), 0);
}

TEST_F(TradeViews, ATitleWithAReplacementFieldThrowsTheFormatError) {
    TradeManager tm(days[0], 100000.0);
    tm.buy(days[2], s, 1000);
    // "{}" asks for an argument that is not supplied. market_code must make both views throw,
    // remark the trade view and sell_money the position view, hence the two conditions below.
    for (const char* title : {"market_code", "remark", "sell_money"}) {
        SCOPED_TRACE(title);
        setTranslations({{title, "{}"}});
        if (std::string(title) != "sell_money") {
            EXPECT_THROW(getTradeRecordListView(tm.getTradeList()), fmt::format_error);
        }
        if (std::string(title) != "remark") {
            EXPECT_THROW(getPositionRecordListView(tm.getPositionList()), fmt::format_error);
        }
    }
    // The list is empty here, so the throw shows that titles are formatted even when there are no
    // rows.
    setTranslations({{"clean_time", "a{b"}});
    EXPECT_THROW(getPositionRecordListView({}), fmt::format_error);
}

TEST_F(TradeViews, OpenPositionsAreValuedAtTheCurrentDate) {
    TradeManager tm(days[0], 100000.0);
    tm.buy(days[2], s, 1000);
    tm.sell(days[4], s, 400);
    const PositionRecordList open = tm.getPositionList();
    ASSERT_EQ(open.size(), 1u);
    const PositionRecord& p = open[0];
    ASSERT_TRUE(p.cleanDatetime.isNull());

    Datetime::setFakeNow(days[9] + Hours(16));
    const auto t = getPositionRecordListView(open);
    // expectSchema rather than expectShape, because the open row has a null clean_time.
    expectSchema(*t, kPositionColumns, 1);
    // Money paid less money received plus costs, so the sale of 400 lowers what is still invested;
    // the other 600 shares are valued at the close of days[9].
    const double invest = p.buyMoney - p.sellMoney + p.totalCost;
    const double market_value = close(9) * 600;
    EXPECT_EQ(text(*t, 0, 0), s.market_code());
    EXPECT_EQ(text(*t, 1, 0), s.name());
    EXPECT_EQ(stamp(*t, 2, 0), ns(days[2]));
    EXPECT_EQ(integer(*t, 3, 0), (days[9] + Hours(16) - days[2]).days());
    EXPECT_EQ(real(*t, 4, 0), 600);
    EXPECT_EQ(real(*t, 5, 0), invest);
    EXPECT_EQ(real(*t, 6, 0), market_value);
    EXPECT_EQ(real(*t, 7, 0), market_value - invest);
    // An open position's percentage is taken of invest and rounded to two decimals; a closed one
    // uses another base.
    EXPECT_EQ(real(*t, 8, 0), roundEx(100. * ((market_value - invest) / invest), 2));
    EXPECT_TRUE(isNull(*t, 11, 0));
    EXPECT_EQ(t->column(11)->null_count(), 1);
    EXPECT_EQ(real(*t, 12, 0), 1000);
    EXPECT_EQ(real(*t, 13, 0), p.totalCost);
    EXPECT_EQ(real(*t, 15, 0), p.buyMoney);
    EXPECT_EQ(real(*t, 16, 0), p.sellMoney);

    // A later date gives another row for the same record.
    Datetime::setFakeNow(days[12]);
    const auto later = getPositionRecordListView(open);
    EXPECT_EQ(integer(*later, 3, 0), (days[12] - days[2]).days());
    EXPECT_EQ(real(*later, 6, 0), close(12) * 600);
}

// The same trades on the stocks read through a driver of whole-second stamps
// give the same trade and position tables as in memory; an open position is
// valued at the close of the bar of the current date when that is the bar's
// own time.
TEST_F(TradeViews, TheDriverRoadGivesTheSameTables) {
    struct Tables {
        std::shared_ptr<arrow::Table> trades, open, closed;
    };
    // Looks the stocks up by code on each call, so the same trades run on whatever the stock
    // manager serves at that moment. The business checks matter: if trades were refused on both
    // roads, the tables could still agree and prove nothing.
    auto run = [&] {
        const Stock a = getStock(s.market_code()), b = getStock(market.stocks()[1].market_code());
        TradeManager tm(days[0], 100000.0);
        EXPECT_EQ(tm.buy(days[2], a, 500).business, BUSINESS_BUY);
        EXPECT_EQ(tm.buy(days[3], b, 200).business, BUSINESS_BUY);
        EXPECT_EQ(tm.sell(days[4], a, 200).business, BUSINESS_SELL);
        // Without a number the whole holding is sold, so this position moves to the history while
        // the first stock stays open with 500 - 200 = 300.
        EXPECT_EQ(tm.sell(days[6], b).business, BUSINESS_SELL);
        return Tables{getTradeRecordListView(tm.getTradeList()),
                      getPositionRecordListView(tm.getPositionList()),
                      getPositionRecordListView(tm.getHistoryPositionList())};
    };
    // Set once before both runs, so that hold_days and the market value rest on the same date. The
    // memory run has to come before the driver takes over the stocks.
    Datetime::setFakeNow(days[9]);
    const Tables memory = run();
    SecondsDriver::servingCopiesOf(market.stocks());
    ASSERT_FALSE(getStock(s.market_code()).getKRecordList(KQueryByIndex(0)).empty());
    const Tables driver = run();
    EXPECT_EQ(real(*memory.open, 6, 0), close(9) * 300);
    for (auto [m, d] :
         {std::pair{memory.trades, driver.trades}, std::pair{memory.open, driver.open},
          std::pair{memory.closed, driver.closed}}) {
        EXPECT_TRUE(m->Equals(*d)) << m->ToString() << "\n" << d->ToString();
    }
}

TEST_F(TradeViews, ClosedPositionsTakeTheirProfitAndThePercentageOfWhatTheyCost) {
    TradeManager tm(days[0], 100000.0);
    tm.buy(days[2], s, 1000);
    tm.sell(days[4], s, 400);
    // Sells the remaining 600, which closes the position and puts it in the history list.
    tm.sell(days[7], s);
    const PositionRecordList closed = tm.getHistoryPositionList();
    ASSERT_EQ(closed.size(), 1u);
    const PositionRecord& p = closed[0];
    ASSERT_FALSE(p.cleanDatetime.isNull());

    const auto t = getPositionRecordListView(closed);
    expectShape(*t, kPositionColumns, 1);
    EXPECT_EQ(integer(*t, 3, 0), (days[7] - days[2]).days());
    EXPECT_EQ(real(*t, 5, 0), p.buyMoney - p.sellMoney + p.totalCost);
    EXPECT_EQ(real(*t, 6, 0), 0.0);
    EXPECT_EQ(real(*t, 7, 0), p.totalProfit());
    // Of what the position cost, not of its invest (which the sales made
    // small or negative).
    EXPECT_EQ(real(*t, 8, 0), roundEx(100. * (p.totalProfit() / (p.buyMoney + p.totalCost)), 2));
    EXPECT_EQ(stamp(*t, 11, 0), ns(days[7]));
}

TEST_F(TradeViews, PositionCasesOfTheFigures) {
    Datetime::setFakeNow(days[10]);
    // A stock whose every value is 4.
    Stock four("SH", "900001", "Four");
    // The one bar is dated days[0] while the current date is days[10], so the expected market
    // values, 4 times the number held, need the view to use the latest earlier bar.
    four.setKRecordList(KQuery::DAY, {KRecord(days[0], 4, 4, 4, 4, 1, 1)});
    const Datetime open = Datetime();
    const Datetime take = days[1];
    const Datetime clean = days[5];
    const int64_t closedDays = (clean - take).days();
    const int64_t openDays = (days[10] - take).days();
    struct Case {
        const char* what;
        PositionRecord p;
        double invest, market_value, profit, percent;
        int64_t hold_days;
    };
    // In each record the last five figures are total number, money paid, costs, risk and money
    // received. "open, -2 on 8" has invest 8 - 3 + 1 = 6 and value 4, so profit -2 and -33.33
    // percent. Where the base of the percentage is zero, also as -0.0, 0.0 is expected instead of
    // an infinity or NaN.
    const Case cases[] = {
        // Bought for 1000 with 10 of costs, sold for 1100: 90 gained on 1010.
        {"closed with a gain",
         {s, take, clean, 0, 1, 2, 100, 1000, 10, 3, 1100},
         -90,
         0,
         90,
         roundEx(100. * (90 / 1010.), 2),
         closedDays},
        {"closed, 1 on 3", {s, take, clean, 0, 0, 0, 1, 3, 0, 0, 4}, -1, 0, 1, 33.33, closedDays},
        {"closed at a loss",
         {s, take, clean, 0, 0, 0, 100, 800, 0, 0, 600},
         200,
         0,
         -200,
         -25.0,
         closedDays},
        {"closed, nothing paid",
         {s, take, clean, 0, 0, 0, 0, 0, 0, 0, 5},
         -5,
         0,
         5,
         0.0,
         closedDays},
        {"closed, -0 paid", {s, take, clean, 0, 0, 0, 0, -0.0, 0, 0, 0}, 0, 0, 0, 0.0, closedDays},
        {"open, 1 on 3", {four, take, open, 1, 0, 0, 1, 3, 0, 0, 0}, 3, 4, 1, 33.33, openDays},
        {"open, -2 on 8",
         {four, take, open, 1, 0, 0, 1, 8, 1, 0, 3},
         6,
         4,
         -2,
         roundEx(100. * (-2 / 6.), 2),
         openDays},
        {"open, invest 0", {four, take, open, 2, 0, 0, 2, 50, 0, 0, 50}, 0, 8, 8, 0.0, openDays},
        {"open, null stock",
         {Stock(), take, open, 100, 0, 0, 100, 10, 0, 0, 0},
         10,
         0,
         -10,
         -100.0,
         openDays},
    };
    PositionRecordList ps;
    for (const Case& c : cases) ps.push_back(c.p);
    const auto t = getPositionRecordListView(ps);
    expectSchema(*t, kPositionColumns, int64_t(ps.size()));
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Plain equality is enough here, since these amounts are small whole numbers that doubles
        // hold exactly.
        EXPECT_EQ(real(*t, 5, i), cases[i].invest);
        EXPECT_EQ(real(*t, 6, i), cases[i].market_value);
        EXPECT_EQ(real(*t, 7, i), cases[i].profit);
        EXPECT_EQ(real(*t, 8, i), cases[i].percent);
        EXPECT_EQ(integer(*t, 3, i), cases[i].hold_days);
        EXPECT_EQ(isNull(*t, 11, i), ps[i].cleanDatetime.isNull());
    }

    // NaN goes through the division; a Null take date still gets a take_time.
    const PositionRecord nan(s, Datetime(), clean, 0, kNaN, kNaN, 0, kNaN, 0, 0, 0);
    const auto n = getPositionRecordListView({nan, nan});
    ASSERT_EQ(n->num_rows(), 2);
    EXPECT_TRUE(std::isnan(real(*n, 8, 0)));
    EXPECT_TRUE(std::isnan(real(*n, 9, 1)));
    EXPECT_EQ(stamp(*n, 2, 0), -1000);
    // NaN is stored as a value, so it must not count as a null.
    EXPECT_EQ(n->column(8)->null_count(), 0);
}
