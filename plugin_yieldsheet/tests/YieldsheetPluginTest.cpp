// Tests of the yieldsheet plug-in as the host sees it, loaded by name: the
// info record, the refusals and what they log, position figures over chosen
// bars, the period lists and returns of the monthly and yearly reports, and
// the drawdown and extended performance. A scripted trade manager gives each
// case exactly the positions and funds it needs; the small host trade
// manager over a generated market checks the figures end to end.
#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/YieldsheetPluginInterface.h"

#include "YieldsheetSampleRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace qvx;

namespace {

// Serves both as an unknown value in the scripted funds and as "expected NaN" in the case tables.
// NaN is unequal to itself, so a loop that meets it in a table must branch on std::isnan before it
// compares; EXPECT_DOUBLE_EQ would fail even with NaN on both sides.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A trade manager that answers from what the test put into it and notes
// what it was asked.
class ScriptedTradeManager : public TradeManagerBase {
public:
    Datetime first, last;
    // open answers the position list and held answers the lookup by stock. The two are not linked,
    // so a test that runs both operations over one position has to put the record into both.
    PositionRecordList open, closed;
    std::vector<PositionRecord> held;  // getPosition looks here by stock
    // Funds for the dates asked; by default one entry of zeros per date.
    std::function<FundsEntryList(const DatetimeList&)> funds;

    // The notes are mutable because the host asks through const methods. fundsDates and fundsTypes
    // grow together, so entry i of both belongs to the same request. A test that makes several
    // requests clears them in between.
    mutable std::vector<DatetimeList> fundsDates;
    mutable std::vector<KQuery::KType> fundsTypes;
    mutable std::vector<std::string> calls;

    // The two date getters leave no note in calls. A test can therefore demand an exact call list,
    // or the absence of getPositionList, without regard to how often the plug-in reads the dates.
    Datetime firstDatetime() const override { return first; }
    Datetime lastDatetime() const override { return last; }
    FundsEntryList getFundsEntryList(const DatetimeList& dates,
                                     const KQuery::KType& ktype) const override {
        fundsDates.push_back(dates);
        fundsTypes.push_back(ktype);
        calls.push_back("getFundsEntryList");
        // Without a script the answer is as long as the dates asked, so the pairing of funds with
        // dates can be checked without making up values. A script may return another length, which
        // some tests do on purpose.
        return funds ? funds(dates) : FundsEntryList(dates.size());
    }
    // The time is only noted; first, last and the positions stay as the test set them. What the
    // plug-in then reads is still the scripted state, and the order of the notes shows whether the
    // update came before the read.
    void updateTo(const Datetime& datetime) override {
        calls.push_back("updateTo " + datetime.str());
    }
    PositionRecordList getPositionList() const override {
        calls.push_back("getPositionList");
        return open;
    }
    PositionRecordList getHistoryPositionList() const override {
        calls.push_back("getHistoryPositionList");
        return closed;
    }
    PositionRecord getPosition(const Datetime& datetime, const Stock& stock) const override {
        calls.push_back("getPosition " + datetime.str() + " " + stock.market_code());
        // The first record of the stock wins and the time asked plays no part in the search. With
        // no match the caller gets a default record that carries just the stock, which is how a
        // stock that is not held looks to the plug-in.
        for (const PositionRecord& p : held) {
            if (p.stock == stock) return p;
        }
        PositionRecord none;
        none.stock = stock;
        return none;
    }
    TradeRecordList getTradeList() const override { return {}; }
};

// Funds of one entry per value: `base` with the value added to its cash.
std::function<FundsEntryList(const DatetimeList&)> fundsOf(std::vector<double> values,
                                                           FundsEntry base) {
    // Both captures are copies, so the script can outlive the call that made it. The dates are
    // ignored: the length of values decides the length of the answer, even when more or fewer
    // dates were asked. A NaN among the values makes that entry's cash NaN, and with it the sums
    // built on the cash.
    return [values, base](const DatetimeList&) {
        FundsEntryList out(values.size(), base);
        for (size_t i = 0; i < values.size(); ++i) out[i].cash += values[i];
        return out;
    };
}

// Funds whose period value (cash + market value - short - borrowed cash) is
// each of values in turn, and whose account value differs from it.
std::function<FundsEntryList(const DatetimeList&)> periodValues(std::vector<double> values) {
    // The base is worth 3 + 2 - 1 - 4 = 0 by the period formula, so adding v to the cash gives a
    // period value of exactly v. By the account formula it is worth 3 + 2 + 1000 - 1 = 1004, so a
    // report that read the account value would get 1104 to 1114 instead of 100 to 110, and about
    // 0.9 % instead of 10 %.
    return fundsOf(std::move(values), FundsEntry{3.0, 2.0, 1.0, 0.0, 0.0, 4.0, 1000.0});
}

class YieldsheetTest : public ::testing::Test {
protected:
    // The plug-in is fetched by name through the manager, as a host does it. A failed ASSERT here
    // ends the set-up and keeps the test body from running with a null plugin.
    void SetUp() override {
        plugin = manager.getPlugin<YieldsheetPluginInterface>("yieldsheet");
        ASSERT_NE(plugin, nullptr);
        tm = std::make_shared<ScriptedTradeManager>();
    }
    // The StockManager is one instance for the whole process. A test may leave a bond rate list in
    // it, which would change the Sharpe ratio of a later test if it were not reset here.
    void TearDown() override { StockManager::instance().reset(); }

    PluginManager manager;
    YieldsheetPluginInterface* plugin = nullptr;
    std::shared_ptr<ScriptedTradeManager> tm;
};

// Compares the eight figures exactly and leaves the position out, so records of different
// positions can still count as the same. A NaN figure makes the answer false.
bool sameFigures(const PositionExtInfo& a, const PositionExtInfo& b) {
    return a.maxHigh == b.maxHigh && a.minLow == b.minLow && a.maxClose == b.maxClose &&
           a.minClose == b.minClose && a.lastClose == b.lastClose &&
           a.closePullBack == b.closePullBack && a.pricePullBack == b.pricePullBack &&
           a.profit == b.profit;
}

// A default-constructed record is the measure of "no figures": the plug-in has to leave the fields
// as they were built. The position may be filled in all the same.
bool zeroFigures(const PositionExtInfo& a) { return sameFigures(a, PositionExtInfo()); }

}  // namespace

TEST_F(YieldsheetTest, InfoRecordKeepsItsDoubledBraces) {
    // The raw string is compared character by character. The two braces at either end are part of
    // the text the host receives, not an escape, and so is the space after the version's colon.
    EXPECT_EQ(plugin->info(),
              R"({{"name":"yieldsheet","version": 1.0,"description":"","author":"quanvex.dev"}})");
}

TEST_F(YieldsheetTest, NullTradeManagerIsLoggedAndGivesTheEmptyResult) {
    const TradeManagerPtr none;
    const Datetime d(2020, 3, 10);
    // Each name is used twice: as the trace label and as the end of the function name expected in
    // the log record. It must therefore be spelled exactly like the plug-in's method.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"getMaxPullBack", [&] { EXPECT_EQ(plugin->getMaxPullBack(none, d, KQuery::DAY), 0.0); }},
        {"getHistoryPositionExtInfoList",
         [&] { EXPECT_TRUE(plugin->getHistoryPositionExtInfoList(none, KQuery::DAY, 0).empty()); }},
        {"getPositionExtInfoList",
         [&] { EXPECT_TRUE(plugin->getPositionExtInfoList(none, d, KQuery::DAY, 0).empty()); }},
        {"getPositionExtInfo",
         [&] {
             PositionExtInfo p =
                 plugin->getPositionExtInfo(none, Stock("SH", "600000"), d, KQuery::DAY, 0);
             EXPECT_TRUE(p.position.stock.isNull());
             EXPECT_TRUE(p.position.takeDatetime.isNull());
             EXPECT_TRUE(zeroFigures(p));
         }},
        {"getExtPerformance",
         [&] {
             Performance p = plugin->getExtPerformance(none, d, KQuery::DAY);
             // These four names are the complete list here. The host's own statistics, which
             // follow them when there is a trade manager, must not have been added.
             EXPECT_EQ(p.names(), (std::vector<std::string>{"Max Drawdown %", "Sharpe Ratio",
                                                            "Avg Per-Trade Return %",
                                                            "Std Per-Trade Return %"}));
             EXPECT_TRUE(std::isnan(p.get("Std Per-Trade Return %")));
         }},
        {"getProfitPercentMonthly",
         [&] { EXPECT_TRUE(plugin->getProfitPercentMonthly(none, d).empty()); }},
        {"getProfitPercentYearly",
         [&] { EXPECT_TRUE(plugin->getProfitPercentYearly(none, d).empty()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The capture is made anew for each operation, so the count of one below means one record
        // per refused call. An operation that called another public one with the null manager
        // would log twice and fail.
        LogCapture log;
        call();
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].message, "tm is null!");
        // The record names the operation, not a helper of it.
        EXPECT_EQ(records[0].function, "virtual qvx::YieldsheetPlugin::" + name);
        // rfind with a start position of 0 can match only at the beginning, so this is a test for
        // a prefix: the path has to be relative to the source tree, with nothing in front of it.
        EXPECT_EQ(records[0].file.rfind("plugin_yieldsheet/src/", 0), 0u) << records[0].file;
    }
}

// ---- position figures ------------------------------------------------------

namespace {

struct Bar {
    double high, low, close;
};

struct FigureCase {
    const char* name;
    std::vector<Bar> bars;
    int trade_mode;
    double maxHigh, minLow, maxClose, minClose, lastClose, closePullBack, pricePullBack;
};

// Bars of the cases start on 2021-01-05; a bar before them and one after
// them, far outside every range, show the query's bounds.
const Datetime kTake(2021, 1, 5);

// The outer bars have a high of 100, a low of 1 and a close of 50, while the cases stay between 8
// and 15. If the query took in one bar too many at either end, maxHigh would become 100 and minLow
// 1; one too many at the end would also turn lastClose into 50.
Stock stockWithBars(const std::vector<Bar>& bars) {
    Stock s("SH", "600000", "figures");
    KRecordList k;
    k.emplace_back(Datetime(2021, 1, 4), 50.0, 100.0, 1.0, 50.0, 1.0, 1.0);
    for (size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        // Bars lie on consecutive calendar days from kTake on, so bar i is at kTake + i days. The
        // tests rely on this when they work out the last bar's day from the number of bars.
        k.emplace_back(kTake + Days(int64_t(i)), b.close, b.high, b.low, b.close, 1.0, 1.0);
    }
    k.emplace_back(kTake + Days(int64_t(bars.size())), 50.0, 100.0, 1.0, 50.0, 1.0, 1.0);
    s.setKRecordList(KQuery::DAY, k);
    return s;
}

// In close mode (0) the first bar counts with its close alone; in high-low mode (1) it counts with
// its high and low. Two bars in mode 0: the highest is max(10, 12) = 12, and the second low gives
// 10 / 12 - 1 = -1/6. In mode 1 the highest is 15 and the first bar itself gives 9 / 15 - 1 =
// -0.4. Pull-backs are fractions of zero or less. closePullBack reads closes in both modes: 9 / 12
// - 1 = -0.25 for the three bars.
const FigureCase kFigureCases[] = {
    {"two bars, close mode", {{15, 9, 10}, {12, 10, 11}}, 0, 12, 10, 11, 10, 11, 0, -1.0 / 6},
    {"two bars, high-low mode", {{15, 9, 10}, {12, 10, 11}}, 1, 15, 9, 11, 10, 11, 0, -0.4},
    {"three bars, close mode",
     {{11, 9, 10}, {13, 10, 12}, {12, 8, 9}},
     0,
     13,
     8,
     12,
     9,
     9,
     -0.25,
     -5.0 / 13},
    {"three bars, high-low mode",
     {{11, 9, 10}, {13, 10, 12}, {12, 8, 9}},
     1,
     13,
     8,
     12,
     9,
     9,
     -0.25,
     -5.0 / 13},
    {"one bar, close mode", {{11, 9, 10}}, 0, 10, 10, 10, 10, 10, 0, 0},
    {"one bar, high-low mode", {{11, 9, 10}}, 1, 11, 9, 10, 10, 10, 0, -2.0 / 11},
};

void expectFigures(const PositionExtInfo& got, const FigureCase& c, double profit) {
    EXPECT_DOUBLE_EQ(got.maxHigh, c.maxHigh);
    EXPECT_DOUBLE_EQ(got.minLow, c.minLow);
    EXPECT_DOUBLE_EQ(got.maxClose, c.maxClose);
    EXPECT_DOUBLE_EQ(got.minClose, c.minClose);
    EXPECT_DOUBLE_EQ(got.lastClose, c.lastClose);
    EXPECT_DOUBLE_EQ(got.closePullBack, c.closePullBack);
    EXPECT_DOUBLE_EQ(got.pricePullBack, c.pricePullBack);
    EXPECT_DOUBLE_EQ(got.profit, profit);
}

}  // namespace

TEST_F(YieldsheetTest, FiguresOfClosedAndOpenPositions) {
    for (const FigureCase& c : kFigureCases) {
        SCOPED_TRACE(c.name);
        const Stock s = stockWithBars(c.bars);
        // For one bar this is kTake itself, so the one-bar cases also cover a position taken and
        // closed on the same day.
        const Datetime lastBar = kTake + Days(int64_t(c.bars.size()) - 1);

        // Closed on the last bar's day: the query ends one second after it.
        PositionRecord closed(s, kTake, lastBar, 0, 0, 0, 300, 3000, 15, 0, 3500);
        tm->closed = {closed};
        PositionExtInfoList h =
            plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, c.trade_mode);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].position.stock, s);
        EXPECT_EQ(h[0].position.cleanDatetime, lastBar);
        expectFigures(h[0], c, closed.totalProfit());

        // Open, asked at the last bar's day.
        PositionRecord open(s, kTake, Datetime(), 200, 0, 0, 300, 3000, 15, 0, 1200);
        // An open position is valued as if the 200 still held were sold at the last close, on top
        // of what was already sold, less the money paid and the costs. For the first case that is
        // 11 * 200 + 1200 - 3000 - 15 = 385.
        const double openProfit = c.lastClose * 200 + 1200 - 3000 - 15;
        tm->open = {open};
        tm->held = {open};
        // The time asked equals the trade manager's last date, the earliest time the open-position
        // operations accept.
        tm->last = lastBar;
        PositionExtInfoList o =
            plugin->getPositionExtInfoList(tm, lastBar, KQuery::DAY, c.trade_mode);
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].position.number, 200);
        expectFigures(o[0], c, openProfit);

        // The lookup of one stock reads held instead of open but has to arrive at the same figures
        // as the list.
        PositionExtInfo one = plugin->getPositionExtInfo(tm, s, lastBar, KQuery::DAY, c.trade_mode);
        EXPECT_EQ(one.position.takeDatetime, kTake);
        expectFigures(one, c, openProfit);
    }
}

TEST_F(YieldsheetTest, OpenPositionsAreBroughtUpToTheTimeAskedFirst) {
    const Stock s = stockWithBars({{11, 9, 10}, {13, 10, 12}});
    tm->last = Datetime(2021, 1, 5);
    tm->open = {PositionRecord(s, kTake, Datetime(), 100, 0, 0, 100, 1000, 5, 0, 0)};
    // One day and 15 hours past the trade manager's last date. The close of 12 belongs to the bar
    // of January 6, so a query that stopped at tm->last would give 10.
    const Datetime asked(2021, 1, 6, 15);
    PositionExtInfoList o = plugin->getPositionExtInfoList(tm, asked, KQuery::DAY, 0);
    // The whole call list is compared. The update has to come before the positions are read, or
    // the list would show the state of the earlier date; a second update or read would fail as
    // well.
    EXPECT_EQ(tm->calls, (std::vector<std::string>{"updateTo " + asked.str(), "getPositionList"}));
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].lastClose, 12);  // the bars up to the time asked, not to tm's last date
}

TEST_F(YieldsheetTest, PositionsWithoutFigures) {
    const Stock s = stockWithBars({{11, 9, 10}, {13, 10, 12}});
    const Stock bare("SH", "600001", "no bars");
    const Datetime end(2021, 1, 6);
    tm->last = end;

    // Closed: only a position that never held anything is left without
    // figures; a closed one always holds 0 now and still gets them.
    tm->closed = {PositionRecord(s, kTake, end, 0, 0, 0, 0, 0, 0, 0, 0),
                  PositionRecord(s, kTake, end, 0, 0, 0, 100, 1000, 5, 0, 1100),
                  PositionRecord(bare, kTake, end, 0, 0, 0, 100, 1000, 5, 0, 900)};
    PositionExtInfoList h = plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, 0);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_TRUE(zeroFigures(h[0]));
    EXPECT_EQ(h[1].maxClose, 12);
    EXPECT_EQ(h[1].profit, 95);
    EXPECT_TRUE(zeroFigures(h[2]));  // no bars
    // The position is handed over even where no figures could be made, and the results keep the
    // order of the trade manager's list, so a caller can match them by index.
    for (size_t i = 0; i < h.size(); ++i)
        EXPECT_EQ(h[i].position.sellMoney, tm->closed[i].sellMoney);

    // Open: a position holding nothing now is left without figures.
    tm->open = {PositionRecord(s, kTake, Datetime(), 0, 0, 0, 100, 1000, 5, 0, 1100),
                PositionRecord(s, kTake, Datetime(), 100, 0, 0, 100, 1000, 5, 0, 0)};
    PositionExtInfoList o = plugin->getPositionExtInfoList(tm, end, KQuery::DAY, 1);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_TRUE(zeroFigures(o[0]));
    EXPECT_EQ(o[0].position.sellMoney, 1100);
    EXPECT_EQ(o[1].maxHigh, 13);

    // A stock not held: the trade manager's record with a Null take date.
    PositionExtInfo one = plugin->getPositionExtInfo(tm, s, end, KQuery::DAY, 0);
    EXPECT_EQ(one.position.stock, s);
    EXPECT_TRUE(one.position.takeDatetime.isNull());
    EXPECT_TRUE(zeroFigures(one));

    // No positions at all.
    tm->open.clear();
    tm->closed.clear();
    EXPECT_TRUE(plugin->getPositionExtInfoList(tm, end, KQuery::DAY, 0).empty());
    EXPECT_TRUE(plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, 0).empty());
}

TEST_F(YieldsheetTest, RefusedArgumentsOfThePositionOperations) {
    const Stock s = stockWithBars({{11, 9, 10}});
    const Datetime last(2021, 1, 5, 15);
    tm->last = last;
    tm->open = tm->closed =
        tm->held = {PositionRecord(s, kTake, Datetime(), 100, 0, 0, 100, 1000, 5, 0, 0)};
    // The message quotes both times, so the expected text is built from the same str() calls. The
    // limit is exact to the second: one second before the last date is refused, the last date
    // itself is accepted.
    const std::string early = "input current_time(" + (last - Seconds(1)).str() +
                              ") must >= tm->lastDatetime()(" + last.str() + ")!";
    const std::string null = "input current_time(" + Datetime().str() +
                             ") must >= tm->lastDatetime()(" + last.str() + ")!";
    struct Case {
        int trade_mode;
        Datetime current;
        std::string message;  // "" when accepted
        bool historyRefused;  // the closed list takes no current time
    };
    // A bad trade mode is refused by the three operations, which makes three log records. A bad
    // time concerns the two operations that take one, which makes two, and the closed list still
    // answers. The third case is wrong in both arguments and expects the trade mode's message
    // alone.
    const Case cases[] = {
        {2, last, "invalid trade_mode!", true},
        {-1, last, "invalid trade_mode!", true},
        {2, Datetime(), "invalid trade_mode!", true},  // the trade mode is checked first
        {0, last - Seconds(1), early, false},
        {1, Datetime(), null, false},
        {0, last, "", false},
        {1, last + Days(30), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.trade_mode << " " << c.current.str());
        LogCapture log;
        // Cleared per case, because the accepted cases do read the position list and would spoil
        // the count of a case after them.
        tm->calls.clear();
        const size_t open =
            plugin->getPositionExtInfoList(tm, c.current, KQuery::DAY, c.trade_mode).size();
        const PositionExtInfo one =
            plugin->getPositionExtInfo(tm, s, c.current, KQuery::DAY, c.trade_mode);
        const size_t closed =
            plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, c.trade_mode).size();
        if (c.message.empty()) {
            EXPECT_TRUE(log.records().empty());
            EXPECT_EQ(open, 1u);
            EXPECT_EQ(one.position.takeDatetime, kTake);
            EXPECT_FALSE(zeroFigures(one));
        } else {
            EXPECT_EQ(log.count(spdlog::level::err, c.message), c.historyRefused ? 3u : 2u);
            // The total is checked next to the count of the expected message, so that a refusal
            // followed by some other record does not pass.
            EXPECT_EQ(log.records().size(), c.historyRefused ? 3u : 2u);
            EXPECT_EQ(open, 0u);
            EXPECT_TRUE(one.position.stock.isNull());
            EXPECT_TRUE(zeroFigures(one));
            // Nothing was asked of the trade manager beyond its last date.
            EXPECT_EQ(std::count(tm->calls.begin(), tm->calls.end(), "getPositionList"), 0);
        }
        EXPECT_EQ(closed, c.historyRefused ? 0u : 1u);
    }
}

TEST_F(YieldsheetTest, FiguresOfTheHostTradeManagerOverAGeneratedMarket) {
    const sample::SampleRun run = sample::runSample(3, 120);
    const PositionRecordList closed = run.tm->getHistoryPositionList();
    ASSERT_GE(closed.size(), 3u);
    const PositionExtInfoList h = plugin->getHistoryPositionExtInfoList(run.tm, KQuery::DAY, 1);
    ASSERT_EQ(h.size(), closed.size());
    for (size_t i = 0; i < h.size(); ++i) {
        SCOPED_TRACE(i);
        const PositionRecord& p = closed[i];
        // The bars of the holding days, found by date in the stock's whole list.
        const KData all = p.stock.getKData(KQueryByIndex(0));
        std::vector<KRecord> held;
        for (size_t j = 0; j < all.size(); ++j) {
            // Both ends are inclusive: the bar of the day the position was closed still counts.
            // This mirrors the query of the plug-in, which ends one second after the clean date.
            if (all[j].datetime >= p.takeDatetime && all[j].datetime <= p.cleanDatetime)
                held.push_back(all[j]);
        }
        // The iterators returned by max_element and min_element are dereferenced below, and
        // held.back() is read, which needs at least one bar.
        ASSERT_FALSE(held.empty());
        // Turns a pointer to a price field into a comparison of two bars, so one helper serves
        // highs, lows and closes.
        auto by = [](double KRecord::*f) {
            return [f](const KRecord& a, const KRecord& b) { return a.*f < b.*f; };
        };
        EXPECT_EQ(h[i].maxHigh,
                  std::max_element(held.begin(), held.end(), by(&KRecord::highPrice))->highPrice);
        EXPECT_EQ(h[i].minLow,
                  std::min_element(held.begin(), held.end(), by(&KRecord::lowPrice))->lowPrice);
        EXPECT_EQ(h[i].maxClose,
                  std::max_element(held.begin(), held.end(), by(&KRecord::closePrice))->closePrice);
        EXPECT_EQ(h[i].minClose,
                  std::min_element(held.begin(), held.end(), by(&KRecord::closePrice))->closePrice);
        EXPECT_EQ(h[i].lastClose, held.back().closePrice);
        EXPECT_EQ(h[i].profit, p.totalProfit());
        // The peak starts at 0 and takes in the bar's own close before the division, so the first
        // bar gives 0 and a new peak never counts as a fall. For closes 10, 12, 9 the result is 9
        // / 12 - 1 = -0.25.
        double highest = 0.0, deepest = 0.0;
        for (const KRecord& k : held) {
            highest = std::max(highest, k.closePrice);
            deepest = std::min(deepest, k.closePrice / highest - 1.0);
        }
        EXPECT_NEAR(h[i].closePullBack, deepest, 1e-12);
    }

    // The open positions at the last day: profit as if sold at its close.
    for (const PositionExtInfo& o :
         plugin->getPositionExtInfoList(run.tm, run.lastDay, KQuery::DAY, 0)) {
        const double close = o.position.stock.getMarketValue(run.lastDay, KQuery::DAY);
        EXPECT_EQ(o.lastClose, close);
        EXPECT_DOUBLE_EQ(o.profit, close * o.position.number + o.position.sellMoney -
                                       o.position.buyMoney - o.position.totalCost);
    }
}

// ---- monthly and yearly returns ---------------------------------------------

TEST_F(YieldsheetTest, PeriodEndsFromTheFirstDateToTheLastOne) {
    using Report =
        ProfitPercentList (YieldsheetPluginInterface::*)(const TradeManagerPtr&, const Datetime&);
    // The reports share a signature, so a pointer to member lets one loop run both. The call
    // through the interface still reaches the plug-in's own method.
    const Report monthly = &YieldsheetPluginInterface::getProfitPercentMonthly;
    const Report yearly = &YieldsheetPluginInterface::getProfitPercentYearly;
    struct Case {
        const char* name;
        Report report;
        Datetime first, datetime;
        DatetimeList dates;  // asked of the trade manager; the pairs carry all but the first
    };
    // The dates are the first date, the period ends strictly between it and the date asked, and
    // the date asked. Ends lie at midnight of the last day: a start on January 31 at 15:00 is
    // already past that month's end, while February 29 at 00:00 still comes before 15:00 of the
    // same day and gives an entry of its own. An end equal to the first date or to the date asked
    // appears once. Asking for the first date itself gives that date twice, hence one pair.
    const Case cases[] = {
        {"months",
         monthly,
         Datetime(2020, 1, 15),
         Datetime(2020, 3, 10),
         {Datetime(2020, 1, 15), Datetime(2020, 1, 31), Datetime(2020, 2, 29),
          Datetime(2020, 3, 10)}},
        {"years",
         yearly,
         Datetime(2020, 1, 15),
         Datetime(2021, 6, 30),
         {Datetime(2020, 1, 15), Datetime(2020, 12, 31), Datetime(2021, 6, 30)}},
        {"before the first month's end",
         monthly,
         Datetime(2020, 1, 15),
         Datetime(2020, 1, 20),
         {Datetime(2020, 1, 15), Datetime(2020, 1, 20)}},
        {"before the first year's end",
         yearly,
         Datetime(2020, 1, 15),
         Datetime(2020, 6, 30),
         {Datetime(2020, 1, 15), Datetime(2020, 6, 30)}},
        {"ending on a month's end",
         monthly,
         Datetime(2020, 1, 15),
         Datetime(2020, 2, 29),
         {Datetime(2020, 1, 15), Datetime(2020, 1, 31), Datetime(2020, 2, 29)}},
        {"starting on a month's end",
         monthly,
         Datetime(2020, 1, 31),
         Datetime(2020, 3, 10),
         {Datetime(2020, 1, 31), Datetime(2020, 2, 29), Datetime(2020, 3, 10)}},
        {"starting late on a month's last day",
         monthly,
         Datetime(2020, 1, 31, 15),
         Datetime(2020, 2, 29, 15),
         {Datetime(2020, 1, 31, 15), Datetime(2020, 2, 29), Datetime(2020, 2, 29, 15)}},
        {"across a year's end",
         monthly,
         Datetime(2020, 11, 2),
         Datetime(2021, 1, 4),
         {Datetime(2020, 11, 2), Datetime(2020, 11, 30), Datetime(2020, 12, 31),
          Datetime(2021, 1, 4)}},
        {"the first date itself",
         monthly,
         Datetime(2020, 1, 15),
         Datetime(2020, 1, 15),
         {Datetime(2020, 1, 15), Datetime(2020, 1, 15)}},
        {"a Null datetime", monthly, Datetime(2020, 1, 15), Datetime(), {}},
        {"a datetime before the first date",
         yearly,
         Datetime(2020, 1, 15),
         Datetime(2020, 1, 14),
         {}},
        {"a Null first date", monthly, Datetime(), Datetime(2020, 3, 10), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm->first = c.first;
        tm->fundsDates.clear();
        tm->fundsTypes.clear();
        LogCapture log;
        const ProfitPercentList got = (plugin->*c.report)(tm, c.datetime);
        EXPECT_TRUE(log.records().empty());
        // These requests end in an empty list without a log record and without asking for funds,
        // unlike a null trade manager, which is logged.
        if (c.dates.empty()) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(tm->fundsDates.empty());
            continue;
        }
        ASSERT_EQ(tm->fundsDates.size(), 1u);
        EXPECT_EQ(tm->fundsDates[0], c.dates);
        EXPECT_EQ(tm->fundsTypes[0], "DAY");
        ASSERT_EQ(got.size(), c.dates.size() - 1);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.dates[i + 1]);
            // The default script gives zeros, and a step from 0 to 0 counts as a return of 0, not
            // as NaN.
            EXPECT_EQ(got[i].second, 0.0);  // zeros throughout
        }
    }
}

TEST_F(YieldsheetTest, ReturnsOfThePeriodValues) {
    struct Case {
        const char* name;
        std::vector<double> values;  // period values, one per date asked
        std::vector<double> returns;
    };
    // A return is (next - previous) * 100 / previous: 200 to 150 gives -25 and 150 to 300 gives
    // 100. A start of 0 has no base, so a move away from it is NaN, while 0 to 0 is 0. The sign of
    // the base is kept: from -6 to -3 the result is 3 * 100 / -6 = -50, although the value rose.
    const Case cases[] = {
        {"100 to 110", {100, 110}, {10.0}},
        {"110 to 110", {110, 110}, {0.0}},
        {"0 to 5", {0, 5}, {kNaN}},
        {"0 to 0", {0, 0}, {0.0}},
        {"a loss, then a gain", {200, 150, 300}, {-25.0, 100.0}},
        {"negative values", {-6, -3}, {-50.0}},
    };
    tm->first = Datetime(2020, 1, 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm->funds = periodValues(c.values);
        // A year of month ends: more dates than values, so the values decide.
        const ProfitPercentList got = plugin->getProfitPercentMonthly(tm, Datetime(2021, 1, 1));
        ASSERT_EQ(got.size(), c.returns.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.returns[i])) {
                EXPECT_TRUE(std::isnan(got[i].second));
            } else {
                EXPECT_DOUBLE_EQ(got[i].second, c.returns[i]);
            }
        }
    }
}

TEST_F(YieldsheetTest, ThePeriodValueIsNotTheAccountValue) {
    tm->first = Datetime(2020, 1, 15);
    // (1, 2, 3, 4, 5, 6, 7): period value 1 + 2 - 3 - 6 = -6, account value 7.
    // Then more borrowed cash and other fields 4, 5 and 7 that the period
    // value does not read: period value -9, account value 7 + 3 = 10.
    tm->funds = [](const DatetimeList&) {
        FundsEntry a{1, 2, 3, 4, 5, 6, 7};
        FundsEntry b{1, 2, 3, 40, 50, 9, 10};
        return FundsEntryList{a, b};
    };
    const ProfitPercentList got = plugin->getProfitPercentYearly(tm, Datetime(2020, 6, 30));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].second, 50.0);  // (-9 - -6) * 100 / -6; the account value gives 42.86
}

TEST_F(YieldsheetTest, FundsAndDatesOfOtherLengthsArePairedAsFarAsBothGo) {
    tm->first = Datetime(2020, 1, 15);
    const Datetime datetime(2020, 3, 10);  // four dates
    struct Case {
        std::vector<double> values;
        size_t pairs;
    };
    // Four dates allow three pairs at most. The surplus values 1 and 2 would give returns far from
    // 10, so they show up if they are read. One value has no predecessor and gives no pair.
    const Case cases[] = {{{}, 0}, {{100}, 0}, {{100, 110}, 1}, {{100, 110, 121, 133.1, 1, 2}, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        tm->funds = periodValues(c.values);
        const ProfitPercentList got = plugin->getProfitPercentMonthly(tm, datetime);
        ASSERT_EQ(got.size(), c.pairs);
        for (const auto& [date, r] : got) EXPECT_NEAR(r, 10.0, 1e-9) << date;
    }
}

// ---- drawdown and extended performance ----------------------------------------

namespace {

// Funds whose account value (cash + market value + borrowed assets - short
// market value) is each of values in turn, and whose period value differs.
std::function<FundsEntryList(const DatetimeList&)> accountValues(std::vector<double> values) {
    // The base is worth -10 + 4 + 8 - 2 = 0 by the account formula, so adding v to the cash gives
    // an account value of exactly v. By the period formula it is worth -10 + 4 - 2 - 500 = -508,
    // so a drawdown taken from the wrong value would not match.
    return fundsOf(std::move(values), FundsEntry{-10.0, 4.0, 2.0, 0.0, 0.0, 500.0, 8.0});
}

const std::vector<std::string> kAddedKeys = {"Max Drawdown %", "Sharpe Ratio",
                                             "Avg Per-Trade Return %", "Std Per-Trade Return %"};

class ExtPerformanceTest : public YieldsheetTest {
protected:
    void SetUp() override {
        // The base set-up creates tm, so it has to run before the dates are written into it.
        YieldsheetTest::SetUp();
        market = MarketFixture::build({1, Datetime(2020, 1, 2), 30});
        days = market.tradingDays();
        // The account starts and ends inside the market's days, with trading days on both sides. A
        // series that ran over the whole calendar would therefore differ from the one expected.
        tm->first = days[3];
        tm->last = days[20];
    }
    MarketFixture market;
    DatetimeList days;
};

}  // namespace

TEST_F(ExtPerformanceTest, TheSeriesRunsOverTheTradingDaysToTheDateAsked) {
    struct Case {
        const char* name;
        Datetime datetime;
        size_t lastDay;  // of the dates asked, from days[3] on
    };
    // The date asked is cut back to the last trading day at or before it. One second before
    // days[12] belongs to days[11], and 15 hours into days[12] still belongs to days[12].
    const Case cases[] = {
        {"a Null date: the trade manager's last date", Datetime(), 20},
        {"a trading day", days[12], 12},
        {"a second before a trading day", days[12] - Seconds(1), 11},
        {"late on a trading day", days[12] + Hours(15), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The end iterator is exclusive, hence the + 1: lastDay 12 means days[3] to days[12], ten
        // dates.
        const DatetimeList want(days.begin() + 3, days.begin() + int64_t(c.lastDay) + 1);
        for (const char* ktype : {"DAY", "WEEK"}) {
            tm->fundsDates.clear();
            tm->fundsTypes.clear();
            plugin->getMaxPullBack(tm, c.datetime, ktype);
            ASSERT_EQ(tm->fundsDates.size(), 1u);
            EXPECT_EQ(tm->fundsTypes[0], ktype);
            // For WEEK the test checks that the type reaches the trade manager unchanged and makes
            // no claim about the dates.
            if (std::string(ktype) == "DAY") {
                EXPECT_EQ(tm->fundsDates[0], want);
            }
        }
        // The extended figures ask the same dates once more than the host's
        // statistics do.
        tm->fundsDates.clear();
        plugin->getExtPerformance(tm, c.datetime, KQuery::DAY);
        // The host's statistics may ask for funds as well, so the request is looked for among
        // those noted instead of at a fixed place.
        EXPECT_NE(std::find(tm->fundsDates.begin(), tm->fundsDates.end(), want),
                  tm->fundsDates.end());
    }
}

TEST_F(ExtPerformanceTest, MaximumDrawdownOfTheAccountValue) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double drawdown;
    };
    // The drawdown is the largest fall from the highest value so far, as a positive percentage. In
    // the last case the first peak gives (100 - 80) / 100 = 20 % and the later one (120 - 60) /
    // 120 = 50 %. In the case before it, 100 to 50 outweighs the later fall from 200 to 150, which
    // is 25 %.
    const Case cases[] = {
        {"no funds", {}, 0.0},
        {"one value", {100}, 0.0},
        {"rising", {100, 110, 120}, 0.0},
        {"a fall and a recovery", {100, 50, 200, 150}, 50.0},
        {"the deepest fall counts", {100, 80, 120, 60, 130}, 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm->funds = accountValues(c.values);
        EXPECT_DOUBLE_EQ(plugin->getMaxPullBack(tm, Datetime(), KQuery::DAY), c.drawdown);
        const Performance p = plugin->getExtPerformance(tm, Datetime(), KQuery::DAY);
        // The two operations differ when there are no funds: getMaxPullBack returns 0, while the
        // extended performance leaves its key at the NaN it was added with.
        if (c.values.empty()) {
            EXPECT_TRUE(std::isnan(p.get("Max Drawdown %")));
        } else {
            EXPECT_DOUBLE_EQ(p.get("Max Drawdown %"), c.drawdown);
        }
    }

    // (1, 2, 3, 4, 5, 6, 7) is worth 1 + 2 + 7 - 3 = 7, (1, 2, 3, 4, 5, 6, 3.5) 3.5.
    tm->funds = [](const DatetimeList&) {
        return FundsEntryList{FundsEntry{1, 2, 3, 4, 5, 6, 7}, FundsEntry{1, 2, 3, 4, 5, 6, 3.5}};
    };
    EXPECT_DOUBLE_EQ(plugin->getMaxPullBack(tm, Datetime(), KQuery::DAY), 50.0);
}

// A day whose account value is unknown (NaN) is a gap of the drawdown: the
// figure is that of the valued days; with no valued day it is NaN.
TEST_F(ExtPerformanceTest, DaysWithoutAnAccountValueAreGapsOfTheDrawdown) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double drawdown;
    };
    // In the first case the fall is measured from 100 to 90, as if the unknown day were not there.
    // A leading gap must not become the peak, since a comparison with NaN is false and the peak
    // would then stay NaN. Funds that exist but hold no value give NaN, unlike an empty list, for
    // which getMaxPullBack gives 0.
    const Case cases[] = {
        {"a gap at the trough hides it", {100, kNaN, 90, 95}, 10.0},
        {"a gap before the first value", {kNaN, 100, 50}, 50.0},
        {"trailing gaps", {100, 50, kNaN, kNaN}, 50.0},
        {"no valued day", {kNaN, kNaN}, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm->funds = accountValues(c.values);
        const double got = plugin->getMaxPullBack(tm, Datetime(), KQuery::DAY);
        const double ext =
            plugin->getExtPerformance(tm, Datetime(), KQuery::DAY).get("Max Drawdown %");
        if (std::isnan(c.drawdown)) {
            EXPECT_TRUE(std::isnan(got)) << got;
            EXPECT_TRUE(std::isnan(ext)) << ext;
        } else {
            EXPECT_DOUBLE_EQ(got, c.drawdown);
            EXPECT_DOUBLE_EQ(ext, c.drawdown);
        }
    }
}

// The host trade manager refuses a trade at a NaN close, so its cash stays a
// number on every day; a day on which a held stock closes at NaN has no
// account value and is the drawdown's only gap. The drawdown equals a plain
// loop over the valued days.
TEST_F(YieldsheetTest, ANaNCloseIsRefusedAndTheDrawdownCoversEveryOtherDay) {
    const MarketFixture market = MarketFixture::build({1, Datetime(2020, 1, 2), 80});
    const DatetimeList days = market.tradingDays();
    Stock s = market.stocks()[0];
    KRecordList bars = s.getKRecordList(KQueryByIndex(0));
    // Day 10 is the day of the refused purchase and day 30 lies within the holding from day 11 to
    // day 40. Nothing is held on day 10, so its NaN close leaves the account value a number, and
    // day 30 is the single gap.
    bars[10].closePrice = kNaN;
    bars[30].closePrice = kNaN;
    s.setKRecordList(KQuery::DAY, bars);

    // This is the host's small trade manager and hides the fixture's scripted one of the same name
    // for the rest of the test.
    auto tm = std::make_shared<TradeManager>(days[0], 100000.0);
    LogCapture log;
    const TradeRecord refused = tm->buy(days[10], s, 1000);
    EXPECT_EQ(refused.business, BUSINESS_INVALID);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "closes at nan")) << refused.remark;
    ASSERT_EQ(tm->buy(days[11], s, 1000).business, BUSINESS_BUY);
    ASSERT_EQ(tm->sell(days[40], s).business, BUSINESS_SELL);
    // A second holding lasts to the end of the series, so the account value goes on moving after
    // the sale.
    ASSERT_EQ(tm->buy(days[50], s, 500).business, BUSINESS_BUY);

    const FundsEntryList funds = tm->getFundsEntryList(days);
    size_t valued = 0;
    double peak = kNaN, deepest = 0.0;
    for (size_t i = 0; i < funds.size(); ++i) {
        EXPECT_TRUE(std::isfinite(funds[i].cash)) << i;
        const double v = funds[i].accountValue();
        if (std::isnan(v)) {
            EXPECT_EQ(i, 30u);
            continue;
        }
        ++valued;
        // The isnan test takes the first valued day as the peak; v > peak alone is false while the
        // peak is NaN. The peak is raised before the fall is taken, so a new high counts as a fall
        // of 0.
        if (std::isnan(peak) || v > peak) peak = v;
        deepest = std::max(deepest, (peak - v) / peak * 100.0);
    }
    EXPECT_EQ(valued, days.size() - 1);
    // Makes sure there is a real fall to compare, since two zeros would agree without proving
    // anything.
    EXPECT_GT(deepest, 0.0);
    EXPECT_DOUBLE_EQ(plugin->getMaxPullBack(tm, days.back(), KQuery::DAY), deepest);
}

TEST_F(ExtPerformanceTest, NoFundsLeaveTheAddedKeysAsTheyWereAdded) {
    tm->funds = accountValues({});
    const Performance p = plugin->getExtPerformance(tm, Datetime(), KQuery::DAY);
    const std::vector<std::string> names = p.names();
    // Guards the iterators to the fourth name below, and shows that the host's keys follow the
    // added ones.
    ASSERT_GT(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), kAddedKeys);
    const std::vector<std::string> shown = p.displayNames();
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 4),
              (std::vector<std::string>{"最大回撤百分比", "夏普比率", "单笔交易盈亏百分比均值",
                                        "单笔交易盈亏百分比标准差"}));
    for (const std::string& k : kAddedKeys) EXPECT_TRUE(std::isnan(p.get(k))) << k;
    EXPECT_TRUE(p.exist("Account Avg Annual Return %"));  // the host's statistics ran
}

TEST_F(ExtPerformanceTest, SharpeRatio) {
    // Twelve values: two ten-day returns, 0.1 and 0.2, whose spread is
    // 0.1 / sqrt(2).
    std::vector<double> rising(12, 100.0);
    // The two returns are 110 / 100 - 1 and 120 / 100 - 1. Their mean is 0.15 and both lie 0.05
    // from it; divided by n - 1 = 1 that gives sqrt(0.005), which is 0.1 / sqrt(2). The factor
    // sqrt(252) makes it a yearly figure, about 1.12.
    rising[10] = 110.0;
    rising[11] = 120.0;
    const double volatility = 0.1 / std::sqrt(2.0) * std::sqrt(252.0);
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<ZhBond10> rates;
        double bond;  // the rate at the last date; NaN: the ratio is NaN
    };
    // With no rates set the bond rate is 4.0. With two, the later one applies, because the last
    // date, days[20], comes after days[10]. Three values hold no ten-day return at all, so the
    // ratio is NaN.
    const Case cases[] = {
        {"the default bond rate", rising, {}, 4.0},
        {"the rate at the last date",
         rising,
         {ZhBond10(days[0], 3.0), ZhBond10(days[10], 2.5)},
         2.5},
        {"too few values for a spread", {100, 110, 120}, {}, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StockManager::instance().setZhBond10List(c.rates);
        tm->funds = accountValues(c.values);
        const Performance p = plugin->getExtPerformance(tm, Datetime(), KQuery::DAY);
        if (std::isnan(c.bond)) {
            EXPECT_TRUE(std::isnan(p.get("Sharpe Ratio")));
        } else {
            // The yearly return is taken from the same result, so the test pins down how the ratio
            // is put together and not the return itself. Return and bond rate are percentages and
            // the volatility is a fraction, hence the factor 0.01.
            const double annual = p.get("Account Avg Annual Return %");
            EXPECT_NEAR(p.get("Sharpe Ratio"), (annual - c.bond) * 0.01 / volatility, 1e-12);
        }
    }

    // A flat account has no spread, and a ratio of 0.
    tm->funds = accountValues(std::vector<double>(15, 100.0));
    // Fifteen equal values give five returns of 0. The spread is then a true 0, not unknown, and
    // the ratio is set to 0 instead of being divided by it.
    EXPECT_EQ(plugin->getExtPerformance(tm, Datetime(), KQuery::DAY).get("Sharpe Ratio"), 0.0);
}

TEST_F(ExtPerformanceTest, PerTradeReturnsOfTheClosedPositions) {
    const Stock s("SH", "600000");
    // Bought for 1000 with costs of 0 (a return of profit / 10 in %).
    auto closedWith = [&](double profit, double buy = 1000.0) {
        // The profit is made through the sale money: sold for buy + profit, with no costs. A
        // profit of -50 means sold for 950, a return of -5 %. With buy at 0 the return has no
        // base.
        return PositionRecord(s, days[3], days[5], 0, 0, 0, 100, buy, 0, 0, buy + profit);
    };
    struct Case {
        const char* name;
        PositionRecordList closed;
        double mean, spread;  // NaN: not a number
    };
    // At least two returns are needed, and below that the mean is NaN too, not just the spread.
    // Positions that cost nothing are left out of the count: 10, 20 and 30 give a mean of 20 and a
    // spread of sqrt(200 / 2) = 10, where a fourth return of 0 would pull the mean down to 15. For
    // 10 and -5 the mean is 2.5 and the spread sqrt(112.5) = 15 / sqrt(2).
    const Case cases[] = {
        {"none", {}, kNaN, kNaN},
        {"one", {closedWith(100)}, kNaN, kNaN},
        {"two, one of which cost nothing", {closedWith(100), closedWith(50, 0)}, kNaN, kNaN},
        {"two", {closedWith(100), closedWith(-50)}, 2.5, 15.0 / std::sqrt(2.0)},
        {"three and one that cost nothing",
         {closedWith(100), closedWith(0, 0), closedWith(200), closedWith(300)},
         20.0,
         10.0},
    };
    tm->funds = accountValues({100, 110});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm->closed = c.closed;
        const Performance p = plugin->getExtPerformance(tm, Datetime(), KQuery::DAY);
        if (std::isnan(c.mean)) {
            EXPECT_TRUE(std::isnan(p.get("Avg Per-Trade Return %")));
            EXPECT_TRUE(std::isnan(p.get("Std Per-Trade Return %")));
        } else {
            EXPECT_DOUBLE_EQ(p.get("Avg Per-Trade Return %"), c.mean);
            EXPECT_DOUBLE_EQ(p.get("Std Per-Trade Return %"), c.spread);
        }
    }
}
