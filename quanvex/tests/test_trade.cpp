// The small trade manager's rules (costs, cash, positions, funds per date)
// and Performance.
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/testing/SecondsDriver.h"
#include "quanvex/trade/Performance.h"
#include "quanvex/trade/TradeManager.h"
#include "quanvex/utilities/Misc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>

using namespace qvx;

namespace {

// Gives each test two stocks with 20 daily bars and an account of 100000 opened on days[0]. All
// trades go through tm, and s is the first stock.
class Trading : public ::testing::Test {
protected:
    void SetUp() override {
        market = MarketFixture::build({2, Datetime(2020, 1, 2), 20});
        days = market.tradingDays();
        s = market.stocks()[0];
        tm = std::make_shared<TradeManager>(days[0], 100000.0);
    }
    // The stocks live in a process-wide manager, so it is emptied here to keep them out of the
    // next test.
    void TearDown() override { StockManager::instance().reset(); }
    // The index range is half open, so [day, day + 1) holds exactly one bar. The bar is read on
    // each call, so a close changed during a test is seen.
    double close(size_t day) const {
        return s.getKData(KQueryByIndex(int64_t(day), int64_t(day) + 1)).back().closePrice;
    }

    MarketFixture market;
    DatetimeList days;
    Stock s;
    std::shared_ptr<TradeManager> tm;
};

}  // namespace

// The table implies a commission of 0.03 % of the amount with a minimum of 5, and a stamp tax of
// 0.1 % on sells only, each rounded to cents. The five numbers of a record are commission, stamp
// tax, two costs that stay zero, and the total.
TEST(TradeCostRule, CommissionWithAMinimumAndStampTaxOnSells) {
    const TradeCostRule rule;
    struct Case {
        double amount;
        CostRecord buy, sell;
    };
    // For 12345.67 the commission would be 3.70, so the minimum of 5 applies; the tax of 12.34567
    // rounds to 12.35 and a sell costs 17.35. For 54321 the commission is 16.2963, rounded to
    // 16.3, and with a tax of 54.32 a sell costs 70.62.
    const Case cases[] = {
        {100000.0, {30.0, 0.0, 0.0, 0.0, 30.0}, {30.0, 100.0, 0.0, 0.0, 130.0}},
        {1000.0, {5.0, 0.0, 0.0, 0.0, 5.0}, {5.0, 1.0, 0.0, 0.0, 6.0}},
        {12345.67, {5.0, 0.0, 0.0, 0.0, 5.0}, {5.0, 12.35, 0.0, 0.0, 17.35}},
        {54321.0, {16.3, 0.0, 0.0, 0.0, 16.3}, {16.3, 54.32, 0.0, 0.0, 70.62}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rule.buyCost(c.amount), c.buy) << c.amount;
        EXPECT_EQ(rule.sellCost(c.amount), c.sell) << c.amount;
    }
}

TEST(TradeRecords, NamesOfTheCodes) {
    EXPECT_EQ(getBusinessName(BUSINESS_INIT), "INIT");
    EXPECT_EQ(getBusinessName(BUSINESS_BUY), "BUY");
    EXPECT_EQ(getBusinessName(BUSINESS_SELL), "SELL");
    EXPECT_EQ(getBusinessName(BUSINESS_INVALID), "INVALID");
    // A value outside the enumeration gives an empty name and not an error. BUSINESS_INVALID, by
    // contrast, is a real code with a name of its own.
    EXPECT_EQ(getBusinessName(static_cast<BUSINESS>(99)), "");
    EXPECT_EQ(getSystemPartName(PART_SIGNAL), "SG");
    EXPECT_EQ(getSystemPartName(PART_PORTFOLIO), "PF");
    // Unlike the invalid business, the invalid part has no name and gives the same empty string as
    // an unknown number.
    EXPECT_EQ(getSystemPartName(PART_INVALID), "");
    EXPECT_EQ(getSystemPartName(-1), "");
    // The funds fields in their positions 1 to 7; account and period values.
    const FundsEntry f{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(f.accountValue(), 7.0);
    // Works out as 1 + 2 - 3 - 6. Each field holds its own position as its value, so moving
    // borrow_cash elsewhere in the struct would change the sum.
    EXPECT_EQ(f.cash + f.market_value - f.short_market_value - f.borrow_cash, -6.0);
    // A default record stands for "no position". The tests below recognise it by its Null
    // takeDatetime.
    const PositionRecord none;
    EXPECT_TRUE(none.stock.isNull());
    EXPECT_TRUE(none.takeDatetime.isNull());
    EXPECT_EQ(none.totalProfit(), 0.0);
}

// Follows one position from its purchase through a partial sale to its closing, and checks after
// each step that the cash, the trade records and the position agree.
TEST_F(Trading, CashAndPositionsAfterBuysAndSells) {
    EXPECT_EQ(tm->firstDatetime(), days[0]);
    EXPECT_EQ(tm->lastDatetime(), days[0]);
    // A new account already holds one record, the opening with its initial cash. Later counts of
    // the trade list include it.
    ASSERT_EQ(tm->getTradeList().size(), 1u);
    EXPECT_EQ(tm->getTradeList()[0].business, BUSINESS_INIT);
    EXPECT_EQ(tm->getTradeList()[0].cash, 100000.0);

    // No price is passed to buy, so the trade is made at the day's close. The amount is rounded to
    // cents before the costs are computed from it.
    const double p1 = close(1), amount1 = roundEx(p1 * 1000, 2);
    const TradeRecord b = tm->buy(days[1], s, 1000);
    ASSERT_EQ(b.business, BUSINESS_BUY) << b.remark;
    EXPECT_EQ(b.realPrice, p1);
    EXPECT_EQ(b.planPrice, p1);
    EXPECT_EQ(b.number, 1000.0);
    EXPECT_EQ(b.cost, TradeCostRule().buyCost(amount1));
    // A buy takes both the amount and the total cost from the cash; a sell, below, adds the amount
    // and takes the cost.
    EXPECT_NEAR(b.cash, 100000.0 - amount1 - b.cost.total, 1e-6);
    EXPECT_EQ(tm->currentCash(), b.cash);
    EXPECT_EQ(tm->lastDatetime(), days[1]);

    const double p3 = close(3), amount3 = roundEx(p3 * 400, 2);
    const TradeRecord part = tm->sell(days[3], s, 400);
    ASSERT_EQ(part.business, BUSINESS_SELL) << part.remark;
    EXPECT_EQ(part.cost.stamptax, roundEx(amount3 * 0.001, 2));
    EXPECT_NEAR(part.cash, b.cash + amount3 - part.cost.total, 1e-6);

    // After 400 of 1000 shares are sold the position stays open with 600. totalNumber and buyMoney
    // keep what was bought in all, the sale is added to sellMoney, and the costs of both trades
    // add up in totalCost.
    PositionRecordList open = tm->getPositionList();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].stock, s);
    EXPECT_EQ(open[0].takeDatetime, days[1]);
    EXPECT_TRUE(open[0].cleanDatetime.isNull());
    EXPECT_EQ(open[0].number, 600.0);
    EXPECT_EQ(open[0].totalNumber, 1000.0);
    EXPECT_DOUBLE_EQ(open[0].buyMoney, amount1);
    EXPECT_DOUBLE_EQ(open[0].sellMoney, amount3);
    EXPECT_DOUBLE_EQ(open[0].totalCost, b.cost.total + part.cost.total);
    EXPECT_TRUE(tm->getHistoryPositionList().empty());

    const TradeRecord rest = tm->sell(days[5], s);  // all that is held
    ASSERT_EQ(rest.business, BUSINESS_SELL) << rest.remark;
    EXPECT_EQ(rest.number, 600.0);
    EXPECT_TRUE(tm->getPositionList().empty());
    // Selling the rest moves the position from the open list to the history, with its number at 0
    // and its closing date set.
    const PositionRecordList closed = tm->getHistoryPositionList();
    ASSERT_EQ(closed.size(), 1u);
    const PositionRecord& p = closed[0];
    EXPECT_EQ(p.cleanDatetime, days[5]);
    EXPECT_EQ(p.number, 0.0);
    EXPECT_EQ(p.totalNumber, 1000.0);
    EXPECT_DOUBLE_EQ(p.totalProfit(), p.sellMoney - p.buyMoney - p.totalCost);
    // Everything paid and received shows in the cash.
    EXPECT_NEAR(tm->currentCash(), 100000.0 + p.totalProfit(), 1e-6);

    // A new buy opens a new position.
    ASSERT_EQ(tm->buy(days[6], s, 100).business, BUSINESS_BUY);
    ASSERT_EQ(tm->getPositionList().size(), 1u);
    EXPECT_EQ(tm->getPositionList()[0].takeDatetime, days[6]);
    // The opening, the first buy, two sells and the second buy.
    EXPECT_EQ(tm->getTradeList().size(), 5u);
}

TEST_F(Trading, RefusedTradesChangeNothing) {
    // This trade sets the state that every refusal must leave alone: 1000 shares held, and days[2]
    // as the earliest date for another trade.
    ASSERT_EQ(tm->buy(days[2], s, 1000).business, BUSINESS_BUY);
    const double cash = tm->currentCash();
    // Lies within the market's period but has no bar, so the refusal is due to the missing bar and
    // not to the range of dates.
    const Datetime saturday(2020, 1, 11);
    ASSERT_EQ(saturday.dayOfWeek(), 6);
    struct Case {
        const char* what;
        std::function<TradeRecord()> trade;
    };
    // The requests are chosen to fail for the reason named. The sell of 1100, for instance, is a
    // whole number of lots, so only the holding of 1000 stands against it, while 150 is affordable
    // but no multiple of the lot.
    const Case cases[] = {
        {"null stock", [&] { return tm->buy(days[3], Stock(), 100); }},
        {"not a lot", [&] { return tm->buy(days[3], s, 150); }},
        {"zero", [&] { return tm->buy(days[3], s, 0); }},
        {"negative sell", [&] { return tm->sell(days[3], s, -100); }},
        {"no bar that day", [&] { return tm->buy(saturday, s, 100); }},
        {"before the last trade", [&] { return tm->buy(days[1], s, 100); }},
        {"a Null date", [&] { return tm->buy(Datetime(), s, 100); }},
        {"more than the cash", [&] { return tm->buy(days[3], s, 1000000); }},
        {"not held", [&] { return tm->sell(days[3], market.stocks()[1], 100); }},
        {"more than held", [&] { return tm->sell(days[3], s, 1100); }},
    };
    // A refused trade does not throw. It returns a record marked invalid with a reason and the
    // unchanged cash, and it logs a warning. The capture is made anew for each case, so a warning
    // from an earlier one cannot count.
    for (const Case& c : cases) {
        LogCapture log;
        const TradeRecord r = c.trade();
        EXPECT_EQ(r.business, BUSINESS_INVALID) << c.what;
        EXPECT_FALSE(r.remark.empty()) << c.what;
        EXPECT_EQ(r.cash, cash) << c.what;
        EXPECT_TRUE(log.contains(spdlog::level::warn, "Refused")) << c.what;
    }
    EXPECT_EQ(tm->currentCash(), cash);
    EXPECT_EQ(tm->getTradeList().size(), 2u);
    EXPECT_EQ(tm->getPositionList()[0].number, 1000.0);
    // The requests for days[3] did not move the last date on either.
    EXPECT_EQ(tm->lastDatetime(), days[2]);

    // updateTo moves the last date on; trades must follow it.
    tm->updateTo(days[8]);
    EXPECT_EQ(tm->lastDatetime(), days[8]);
    // Going back is ignored, so the last date never decreases.
    tm->updateTo(days[4]);
    EXPECT_EQ(tm->lastDatetime(), days[8]);
    // One bar before the last date is refused, while a trade on the last date itself is accepted.
    EXPECT_EQ(tm->buy(days[7], s, 100).business, BUSINESS_INVALID);
    EXPECT_EQ(tm->buy(days[8], s, 100).business, BUSINESS_BUY);
    // An account without an opening date cannot exist, so the constructor throws where a trade
    // would only be refused.
    EXPECT_THROW(TradeManager(Datetime(), 1000.0), qvx::exception);
}

// Checks that the account can be asked about any past date after all trades are done: each answer
// must reflect only the trades up to and including that date.
TEST_F(Trading, FundsAndPositionsPerDate) {
    const TradeRecord b = tm->buy(days[1], s, 1000);
    const TradeRecord sl = tm->sell(days[3], s, 400);
    const TradeRecord all = tm->sell(days[7], s);
    ASSERT_EQ(all.business, BUSINESS_SELL);

    struct Case {
        Datetime date;
        double cash;
        double held;
        size_t closeOf;  // the day whose close values the holding
    };
    // The cash on a trading day already includes that day's trade. A time within a day uses that
    // day's close, and a day without a bar uses the last one before it: Saturday 11 January falls
    // after days[6], Friday the 10th, so the 600 shares are valued at that close.
    const Case cases[] = {
        {days[0], 100000.0, 0, 0},
        {days[1], b.cash, 1000, 1},
        {days[2] + Hours(10), b.cash, 1000, 2},
        {days[3], sl.cash, 600, 3},
        {Datetime(2020, 1, 11), sl.cash, 600, 6},  // Saturday: Friday's close
        {days[7], all.cash, 0, 0},
        {days[19] + Days(10), all.cash, 0, 0},
    };
    DatetimeList dates;
    for (const Case& c : cases) dates.push_back(c.date);
    dates.push_back(Datetime(2019, 12, 31));  // before the opening
    dates.push_back(Datetime());
    const FundsEntryList funds = tm->getFundsEntryList(dates, KQuery::DAY);
    ASSERT_EQ(funds.size(), dates.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_DOUBLE_EQ(funds[i].cash, c.cash) << c.date;
        // With nothing held the close is not read at all, so closeOf is only a filler in those
        // rows.
        EXPECT_DOUBLE_EQ(funds[i].market_value, c.held * (c.held ? close(c.closeOf) : 0.0))
            << c.date;
        EXPECT_EQ(funds[i].base_cash, 100000.0) << c.date;
        EXPECT_EQ(funds[i].short_market_value + funds[i].borrow_cash + funds[i].borrow_asset +
                      funds[i].base_asset,
                  0.0);
    }
    // The last two dates, the one before the opening and the Null one, get entries without any
    // money; even base_cash is zero, as the account did not exist then.
    for (size_t i : {std::size(cases), std::size(cases) + 1}) {
        EXPECT_EQ(funds[i].cash + funds[i].market_value + funds[i].base_cash, 0.0) << dates[i];
    }
    // The dates in any order: each entry belongs to its own date.
    DatetimeList reversed(dates.rbegin(), dates.rend());
    const FundsEntryList back = tm->getFundsEntryList(reversed, KQuery::DAY);
    for (size_t i = 0; i < dates.size(); ++i) {
        // With nine dates, the entry for date i stands at 8 - i in the reversed result. Both calls
        // must give exactly the same numbers, so no tolerance is needed.
        EXPECT_EQ(back[dates.size() - 1 - i].cash, funds[i].cash);
        EXPECT_EQ(back[dates.size() - 1 - i].market_value, funds[i].market_value);
    }
    EXPECT_TRUE(tm->getFundsEntryList({}, KQuery::DAY).empty());

    // Positions as they stood at a date.
    EXPECT_TRUE(tm->getPosition(days[0], s).takeDatetime.isNull());
    // Before the purchase the record still names the stock, but its Null takeDatetime says that
    // nothing is held.
    EXPECT_EQ(tm->getPosition(days[0], s).stock, s);
    EXPECT_EQ(tm->getPosition(days[2], s).number, 1000.0);
    EXPECT_EQ(tm->getPosition(days[4], s).number, 600.0);
    EXPECT_EQ(tm->getPosition(days[4], s).takeDatetime, days[1]);
    EXPECT_EQ(tm->getPosition(days[6], s).number, 600.0);
    // On the day of the full sale the position already counts as closed.
    EXPECT_TRUE(tm->getPosition(days[7], s).takeDatetime.isNull());
    EXPECT_TRUE(tm->getPosition(days[4], market.stocks()[1]).takeDatetime.isNull());
}

namespace {

// Serves two purposes: as a close that is no number, and in the driver test as the number that
// makes a sell take everything held.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the close of the stock's day bar dated d.
void setClose(Stock s, const Datetime& d, double close) {
    // Reads the whole list of day bars, changes the matching one and stores the list again. If no
    // bar has the date, the same bars are written back.
    KRecordList bars = s.getKRecordList(KQueryByIndex(0));
    for (KRecord& k : bars) {
        if (k.datetime == d) k.closePrice = close;
    }
    // The stock is passed by value, yet the change reaches the caller, because copies of a Stock
    // share their bars.
    s.setKRecordList(KQuery::DAY, bars);
}

}  // namespace

// A trade at a close that is no number, or one whose cash would not be a
// finite amount, is refused with its reason; the account stays as it was and
// trades on later bars go on as before.
TEST_F(Trading, NonFiniteClosesAndCashAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    setClose(s, days[3], kNaN);
    setClose(s, days[4], inf);
    setClose(s, days[5], -inf);
    // A stock traded in single shares, so that a number large enough to
    // overflow the amount is no multiple of a lot that fails first.
    StockInfo info = s.info();
    info.code = "600100";
    info.minTradeNumber = 0;
    Stock single(info);
    // Copied after the closes were changed, so this stock has the same three bad bars; the trade
    // with it uses days[6], whose close is finite.
    single.setKRecordList(KQuery::DAY, s.getKRecordList(KQueryByIndex(0)));

    // Gives the sells below something to sell, so that only the close can be the reason for
    // refusing them.
    ASSERT_EQ(tm->buy(days[2], s, 1000).business, BUSINESS_BUY);
    const double cash = tm->currentCash();
    struct Case {
        const char* what;
        std::function<TradeRecord()> trade;
        const char* reason;
    };
    // The remark must name the offending value, so nan, inf and -inf are told apart. In the last
    // case the close is fine and only the number is huge: the check there is on the cash that
    // would be left.
    const Case cases[] = {
        {"buy at a NaN close", [&] { return tm->buy(days[3], s, 100); }, "closes at nan"},
        {"sell at a NaN close", [&] { return tm->sell(days[3], s, 100); }, "closes at nan"},
        {"sell all at a NaN close", [&] { return tm->sell(days[3], s); }, "closes at nan"},
        {"buy at an infinite close", [&] { return tm->buy(days[4], s, 100); }, "closes at inf"},
        {"sell at an infinite close", [&] { return tm->sell(days[4], s, 100); }, "closes at inf"},
        {"sell at a close of -inf", [&] { return tm->sell(days[5], s, 100); }, "closes at -inf"},
        {"an amount beyond any cash", [&] { return tm->buy(days[6], single, 1e306); },
         "would leave the cash at -inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const TradeRecord r = c.trade();
        EXPECT_EQ(r.business, BUSINESS_INVALID);
        EXPECT_NE(r.remark.find(c.reason), std::string::npos) << r.remark;
        EXPECT_EQ(r.cash, cash);
        // Exactly one warning per refusal, carrying the same reason as the returned record.
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::warn);
        EXPECT_NE(log.records()[0].message.find(c.reason), std::string::npos)
            << log.records()[0].message;
    }
    EXPECT_EQ(tm->currentCash(), cash);
    EXPECT_EQ(tm->getTradeList().size(), 2u);

    // The next bars trade, and the cash stays a finite amount.
    const TradeRecord sold = tm->sell(days[7], s, 400);
    ASSERT_EQ(sold.business, BUSINESS_SELL) << sold.remark;
    const TradeRecord more = tm->buy(days[8], s, 100);
    ASSERT_EQ(more.business, BUSINESS_BUY) << more.remark;
    // Starts from the cash before the refusals, adds the sale of 400 and takes off the purchase of
    // 100 and the costs of both trades.
    EXPECT_NEAR(more.cash,
                cash + roundEx(close(7) * 400, 2) - sold.cost.total - roundEx(close(8) * 100, 2) -
                    more.cost.total,
                1e-6);
    // Covers all days, including those with bad closes. Only the cash is checked, since those bars
    // still hold their values.
    for (const FundsEntry& f : tm->getFundsEntryList(days)) EXPECT_TRUE(std::isfinite(f.cash));

    // The opening cash has to be finite as well, and here too the constructor throws.
    EXPECT_THROW(TradeManager(days[0], inf), qvx::exception);
    EXPECT_THROW(TradeManager(days[0], kNaN), qvx::exception);
}

// A stock read through a driver of whole-second stamps trades on every bar
// it has, whichever way the driver rounds a bound inside a second, and makes
// the same trades, funds and positions as the stock with its bars in memory.
TEST(TradingOnTheDriverRoad, SameTradesAsInMemory) {
    using Rounding = SecondsDriver::Rounding;
    // The trades: (day, buy?, number; Null number sells all).
    struct Step {
        size_t day;
        bool buy;
        double number;
    };
    // The holding after each step is 1000, 600, 900, 0, 200, 700 and 600. The run thus covers a
    // partial sale, an added purchase, a sale of everything, and two buys on one bar, and it ends
    // with one closed and one open position.
    const Step steps[] = {{1, true, 1000}, {3, false, 400}, {4, true, 300},  {7, false, kNaN},
                          {9, true, 200},  {9, true, 500},  {12, false, 100}};
    struct Run {
        TradeRecordList trades;
        FundsEntryList funds;
        PositionRecordList open, closed;
    };
    // valued: the store rounds bounds up, so a stock's value at a bar's own
    // time is that bar's close (see below).
    auto run = [&](const Stock& stock, const DatetimeList& days, bool valued) {
        // Every run starts from a new account with the same cash, so two runs can differ only
        // through the stock they read.
        TradeManager tm(days[0], 100000.0);
        for (const Step& st : steps) {
            const TradeRecord r = st.buy ? tm.buy(days[st.day], stock, st.number)
                                         : tm.sell(days[st.day], stock, st.number);
            EXPECT_NE(r.business, BUSINESS_INVALID) << r.remark;
        }
        // Funds at every bar's own time, and within its day.
        DatetimeList at = days;
        // After this the list holds each bar's own time first and then 15:00 of each day. The
        // comparisons below go by index, so both runs must build it alike.
        for (const Datetime& d : days) at.push_back(d + Hours(15));
        Run out{tm.getTradeList(), tm.getFundsEntryList(at), tm.getPositionList(),
                tm.getHistoryPositionList()};
        // Each date's holding at the stock's value then.
        for (size_t i = 0; valued && i < at.size(); ++i) {
            // Multiplies the holding at the date by the stock's own value then, which ties three
            // separate queries together. The loop is skipped when valued is false.
            EXPECT_EQ(out.funds[i].market_value, tm.getPosition(at[i], stock).number *
                                                     stock.getMarketValue(at[i], KQuery::DAY))
                << at[i];
        }
        return out;
    };
    const MarketFixture market = MarketFixture::build({2, Datetime(2020, 1, 2), 20});
    const DatetimeList days = market.tradingDays();
    // Serves as the reference and therefore runs first, before the stocks are rebuilt and served
    // through the driver.
    const Run memory = run(market.stocks()[0], days, true);
    // One record per step and one for the opening, so no step was refused.
    ASSERT_EQ(memory.trades.size(), std::size(steps) + 1);

    for (Rounding rounding : {Rounding::Up, Rounding::Down}) {
        SCOPED_TRACE(rounding == Rounding::Up ? "bounds rounded up" : "bounds rounded down");
        // Built again for each rounding, so that the driver takes its copies from fresh stocks.
        // The result is not needed, because the stocks are reached through the StockManager.
        MarketFixture::build({2, Datetime(2020, 1, 2), 20});
        SecondsDriver::servingCopiesOf(StockManager::instance().getStockList(), rounding);
        const Stock stock = getStock("SH600000");
        // All bars must arrive through the driver; with fewer, the trades would fail for a reason
        // that has nothing to do with rounding.
        ASSERT_TRUE(stock.getKRecordList(KQueryByIndex(0)).size() == days.size());
        const Run driver = run(stock, days, rounding == Rounding::Up);
        // The loop indexes both lists, so their sizes have to match first.
        ASSERT_EQ(driver.trades.size(), memory.trades.size());
        for (size_t i = 0; i < memory.trades.size(); ++i) {
            const TradeRecord& a = memory.trades[i];
            const TradeRecord& b = driver.trades[i];
            EXPECT_EQ(a.datetime, b.datetime) << i;
            EXPECT_EQ(a.business, b.business) << i;
            EXPECT_EQ(a.realPrice, b.realPrice) << i;
            EXPECT_EQ(a.number, b.number) << i;
            EXPECT_EQ(a.cost, b.cost) << i;
            // Compared without tolerance: the same closes put through the same arithmetic must
            // give identical results.
            EXPECT_EQ(a.cash, b.cash) << i;
        }
        ASSERT_EQ(driver.funds.size(), memory.funds.size());
        for (size_t i = 0; i < memory.funds.size(); ++i) {
            // The cash does not depend on how a bound is rounded, so it is compared for both
            // drivers.
            EXPECT_EQ(driver.funds[i].cash, memory.funds[i].cash) << i;
            // The market value at a bar's own time is that bar's close. It
            // asks for the bars before the next microsecond, which a store
            // that drops the part of a second cuts to the bars before the
            // date: only a driver that rounds bounds up values them right.
            if (rounding == Rounding::Up) {
                EXPECT_EQ(driver.funds[i].market_value, memory.funds[i].market_value) << i;
            }
        }
        ASSERT_EQ(driver.open.size(), memory.open.size());
        ASSERT_EQ(driver.closed.size(), memory.closed.size());
        for (size_t i = 0; i < memory.closed.size(); ++i) {
            EXPECT_EQ(driver.closed[i].totalProfit(), memory.closed[i].totalProfit());
        }
        // A date inside a second has no bar on either road.
        TradeManager tm(days[0], 100000.0);
        // One microsecond to either side of a bar's time must not match that bar, whichever way
        // the driver rounds.
        EXPECT_EQ(tm.buy(days[2] + Microseconds(1), stock, 100).business, BUSINESS_INVALID);
        EXPECT_EQ(tm.buy(days[2] - Microseconds(1), stock, 100).business, BUSINESS_INVALID);
        // Also shows that the refusals left the account alone: the first refused date lies after
        // days[2], so if it had moved the last date on, this buy would come too late.
        EXPECT_EQ(tm.buy(days[2], stock, 100).business, BUSINESS_BUY);
    }
    // This test does not use the Trading fixture, so no TearDown empties the manager for it.
    StockManager::instance().reset();
}

TEST(Performance, KeysInInsertionOrder) {
    Performance p;
    p.addKey("B", "bee");
    p.addKey("A", "ay");
    // A key that was added but never set exists with the value NaN, which is different from an
    // unknown key.
    EXPECT_TRUE(std::isnan(p.get("B")));
    p.setValue("A", 2.0);
    // Setting an unknown key adds it at the end, with the key itself as its display name.
    p.setValue("C", 3.0);
    p.addKey("B", "bee 2");  // keeps its place and value
    EXPECT_EQ(p.names(), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(p.displayNames(), (std::vector<std::string>{"bee 2", "ay", "C"}));
    EXPECT_EQ(p.get("A"), 2.0);
    EXPECT_EQ(p["C"], 3.0);
    // The values come in the same order as the names, so the first one belongs to B, which is
    // still unset.
    EXPECT_TRUE(std::isnan(p.values()[0]));
    EXPECT_FALSE(p.exist("D"));
    // Reading an unknown key throws, so ask exist() first when in doubt.
    EXPECT_THROW(p.get("D"), std::out_of_range);
    EXPECT_EQ(p.size(), 3u);
}

TEST_F(Trading, StatisticsFillTheHostsFigures) {
    // Leaves one closed position and one of 500 shares still open at days[10].
    ASSERT_EQ(tm->buy(days[1], s, 1000).business, BUSINESS_BUY);
    ASSERT_EQ(tm->sell(days[4], s).business, BUSINESS_SELL);
    ASSERT_EQ(tm->buy(days[6], s, 500).business, BUSINESS_BUY);

    Performance p;
    // Added beforehand to show that statistics keeps a key that is already there: it stays first
    // in the list, and as nothing is computed for it, it remains NaN.
    p.addKey("Max Drawdown %", "first");
    p.statistics(tm, days[10]);
    const std::vector<std::string> names = p.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "Max Drawdown %");
    EXPECT_TRUE(std::isnan(p.get("Max Drawdown %")));

    const FundsEntry f = tm->getFundsEntryList({days[10]}).front();
    const double account = f.cash + f.market_value;
    // The gain over the initial cash in percent; an account of 101000 would give 1.
    const double ret = (account - 100000.0) / 100000.0 * 100.0;
    const double calendarDays = double((days[10] - days[0]).days());
    EXPECT_DOUBLE_EQ(p.get("Current Account Value"), account);
    EXPECT_DOUBLE_EQ(p.get("Account Return %"), ret);
    // The annual figure is scaled in proportion and not compounded, over calendar days and not
    // trading days. From 2 to 16 January is 14 days, so a return of 1 % becomes about 26.07 %.
    EXPECT_DOUBLE_EQ(p.get("Account Avg Annual Return %"), ret * 365.0 / calendarDays);
    // The position opened on days[6] is still held and does not count.
    EXPECT_EQ(p.get("Closed Positions"), 1.0);
    EXPECT_EQ(p.get("Cash In"), 100000.0);

    // A Null date means the trade manager's last date; before the sell no
    // position is closed yet.
    Performance last;
    // The last date is days[6], the day of the last buy, since no updateTo has moved it on.
    last.statistics(tm, Datetime());
    const FundsEntry fl = tm->getFundsEntryList({tm->lastDatetime()}).front();
    EXPECT_DOUBLE_EQ(last.get("Current Account Value"), fl.cash + fl.market_value);
    Performance early;
    // days[2] lies between the first buy and its sale. The later sale is already in the account
    // but must not show in figures for an earlier date.
    early.statistics(tm, days[2]);
    EXPECT_EQ(early.get("Closed Positions"), 0.0);
    // Without a trade manager there is nothing to compute, and the call throws.
    EXPECT_THROW(early.statistics(nullptr, days[2]), qvx::exception);
}
