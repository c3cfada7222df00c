// Tests of the market view on a fixture market: the derived figures against a
// computation from the fixture's bars, weights and reports, stocks without
// the day's or the previous day's bar, the early ends with their log records,
// the last trading day (which waits for a load under way), an empty
// calendar, one failing stock, one stock against many on the pool, and
// translated titles.
#include "python_extra/arrow_common.h"
#include "python_extra/arrow_views.h"
#include "python_extra/tests/ViewTestSupport.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/data/KDataDriver.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/testing/SecondsDriver.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <stdexcept>

using namespace qvx;
using namespace qvx::testing;

namespace {

const auto kF64 = arrow::float64();

const char* const kTitles[] = {"market_code",
                               "stock_name",
                               "date",
                               "open",
                               "high",
                               "low",
                               "close",
                               "amount",
                               "volume",
                               "yesterday_close",
                               "turnover",
                               "amplitude",
                               "price_change",
                               "total_market_cap",
                               "circulating_market_cap",
                               "pe",
                               "pb"};

std::vector<Column> marketColumns(const std::map<std::string, std::string>& names = {}) {
    std::vector<Column> out;
    for (size_t i = 0; i < 17; ++i) {
        auto it = names.find(kTitles[i]);
        out.push_back({it == names.end() ? kTitles[i] : it->second, i < 2    ? arrow::utf8()
                                                                    : i == 2 ? tsType()
                                                                             : kF64});
    }
    return out;
}

// A K-data driver whose every read throws: a stock without in-memory day bars
// that reads through it fails in its task.
class FailingDriver : public KDataDriver {
public:
    FailingDriver() : KDataDriver("FAILING") {}
    KDataDriverPtr clone() override { return std::make_shared<FailingDriver>(); }
    bool _init() override { return true; }
    size_t getCount(const std::string&, const std::string&, const KQuery::KType&) override {
        throw std::runtime_error("the disk is gone");
    }
    bool getIndexRangeByDate(const std::string&, const std::string&, const KQuery&, size_t&,
                             size_t&) override {
        throw std::runtime_error("the disk is gone");
    }
    KRecordList getKRecordList(const std::string&, const std::string&, const KQuery&) override {
        throw std::runtime_error("the disk is gone");
    }
};

// The figures of one row worked out from the stock's own data.
struct Row {
    std::string code;
    KRecord bar;
    double yesterday_close, turnover, amplitude, price_change, total_cap, free_cap, pe, pb;
};

class MarketView : public ::testing::Test {
protected:
    static constexpr double kTotal = 2.0e8, kFree = 1.5e8, kEps = 0.45, kBook = 3.5;

    void SetUp() override {
        init_global_steal_thread_pool(4);
        market = MarketFixture::build({8, Datetime(2020, 1, 2), 12});
        days = market.tradingDays();
        stks = market.stocks();
        // Shares and reports for every stock; the shares change on day 5 for
        // the first stock, and its report of day 3 replaces an earlier one.
        for (Stock s : stks) {
            s.setWeightList({StockWeight(Datetime(2019, 6, 3), 0, 0, 0, 0, 0, kTotal, kFree, 0)});
            HistoryFinanceInfo old{Datetime(2019, 4, 30), Datetime(2019, 3, 31), {}};
            old.values = {0.1f, 0.f, 0.f, 2.0f};
            HistoryFinanceInfo q3{Datetime(2019, 10, 30), Datetime(2019, 9, 30), {}};
            q3.values = {float(kEps), 0.f, 0.f, float(kBook)};
            s.setHistoryFinance({old, q3});
        }
        stks[0].setWeightList({StockWeight(Datetime(2019, 6, 3), 0, 0, 0, 0, 0, kTotal, kFree, 0),
                               StockWeight(days[5], 0, 0, 0, 0, 0, 3 * kTotal, 0, 0)});

        // Stock 1 has no bar on the previous day, stock 2 none on the day,
        // stock 3 closed at 0 on the previous day, stock 4 opened at 0 on the
        // day (for the day of the tests, days[8]), stock 5 has no bars.
        dropBar(stks[1], 7);
        dropBar(stks[2], 8);
        setBar(stks[3], 7, [](KRecord& k) { k.closePrice = 0.0; });
        setBar(stks[4], 8, [](KRecord& k) { k.openPrice = 0.0; });
        stks[5].setKRecordList(KQuery::DAY, {});
    }
    void TearDown() override {
        setTranslations({});
        StockManager::instance().reset();
        release_global_steal_thread_pool();
    }

    static KRecordList dayBars(const Stock& s) {
        return s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY));
    }
    void dropBar(Stock s, size_t day) {
        KRecordList ks = dayBars(s);
        ks.erase(std::remove_if(ks.begin(), ks.end(),
                                [&](const KRecord& k) { return k.datetime == days[day]; }),
                 ks.end());
        s.setKRecordList(KQuery::DAY, ks);
    }
    template <typename F>
    void setBar(Stock s, size_t day, F change) {
        KRecordList ks = dayBars(s);
        for (KRecord& k : ks) {
            if (k.datetime == days[day]) change(k);
        }
        s.setKRecordList(KQuery::DAY, ks);
    }

    // The row of s on days[day] from its bars, weights and reports.
    Row expected(const Stock& s, size_t day) const {
        const KRecordList ks = dayBars(s);
        const KRecord* bar = nullptr;
        const KRecord* prev = nullptr;
        for (const KRecord& k : ks) {
            if (k.datetime == days[day]) bar = &k;
            if (k.datetime == days[day - 1]) prev = &k;
        }
        EXPECT_TRUE(bar) << s.market_code();
        Row r{s.market_code(), *bar, kNaN, 0, 0, kNaN, 0, 0, 0, 0};
        if (prev) {
            r.yesterday_close = prev->closePrice;
            if (prev->closePrice != 0.0) {
                r.price_change =
                    roundEx((bar->closePrice - prev->closePrice) / prev->closePrice * 100.0, 2);
            }
        }
        double total = kTotal, free = kFree;
        if (s == stks[0] && days[day] >= days[5]) total = 3 * kTotal;  // a 0 keeps the free count
        r.turnover = bar->transCount / free * 100.0;
        r.amplitude = bar->openPrice != 0.0
                          ? (bar->highPrice - bar->lowPrice) / bar->openPrice * 100.0
                          : kNaN;
        r.total_cap = total * bar->closePrice;
        r.free_cap = free * bar->closePrice;
        r.pe = bar->closePrice / (double(float(kEps)) * 12.0 / 9.0);  // Q3 report, annualised
        r.pb = bar->closePrice / double(float(kBook));
        return r;
    }

    static void expectRow(const arrow::Table& t, int64_t i, const Row& r) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(text(t, 0, i), r.code);
        EXPECT_EQ(text(t, 1, i), getStock(r.code).name());
        EXPECT_EQ(stamp(t, 2, i), ns(r.bar.datetime));
        const double values[] = {r.bar.openPrice,
                                 r.bar.highPrice,
                                 r.bar.lowPrice,
                                 r.bar.closePrice,
                                 r.bar.transAmount,
                                 r.bar.transCount,
                                 r.yesterday_close,
                                 r.turnover,
                                 r.amplitude,
                                 r.price_change,
                                 r.total_cap,
                                 r.free_cap,
                                 r.pe,
                                 r.pb};
        for (int c = 0; c < 14; ++c) {
            SCOPED_TRACE(kTitles[c + 3]);
            const double got = real(t, c + 3, i);
            if (std::isnan(values[c])) {
                EXPECT_TRUE(std::isnan(got)) << got;
            } else {
                EXPECT_DOUBLE_EQ(got, values[c]);
            }
        }
    }

    // Row index by market code.
    static std::map<std::string, int64_t> rowsByCode(const arrow::Table& t) {
        std::map<std::string, int64_t> out;
        for (int64_t i = 0; i < t.num_rows(); ++i) out[text(t, 0, i)] = i;
        EXPECT_EQ(out.size(), size_t(t.num_rows())) << "a stock has two rows";
        return out;
    }

    MarketFixture market;
    DatetimeList days;
    StockList stks;
};

}  // namespace

TEST_F(MarketView, FiguresOfEveryStockThatTradedOnTheDay) {
    StockList list = stks;
    list.push_back(Stock());  // a null stock: no row
    LogCapture log;
    const auto t = getMarketView(list, days[8] + Hours(13), "SH");
    expectShape(*t, marketColumns(), 6);
    EXPECT_TRUE(log.records().empty());
    const auto rows = rowsByCode(*t);
    // Stocks 2 (no bar on the day) and 5 (no bars) have no row.
    for (size_t s : {0u, 1u, 3u, 4u, 6u, 7u}) {
        ASSERT_TRUE(rows.count(stks[s].market_code())) << s;
        expectRow(*t, rows.at(stks[s].market_code()), expected(stks[s], 8));
    }
    EXPECT_TRUE(std::isnan(real(*t, 9, rows.at(stks[1].market_code()))));  // yesterday_close
    EXPECT_EQ(real(*t, 9, rows.at(stks[3].market_code())), 0.0);
    EXPECT_TRUE(std::isnan(real(*t, 12, rows.at(stks[3].market_code()))));  // price_change
    EXPECT_TRUE(std::isnan(real(*t, 11, rows.at(stks[4].market_code()))));  // amplitude
    EXPECT_FALSE(std::isnan(real(*t, 12, rows.at(stks[4].market_code()))));
}

TEST_F(MarketView, TheLastTradingDayAndOneStockOnTheCallingThread) {
    const auto last = getMarketView(stks, "SH");
    const auto dated = getMarketView(stks, days.back(), "SH");
    ASSERT_EQ(last->num_rows(), 7);  // stock 5 has no bars
    const auto rows = rowsByCode(*last);
    for (size_t s : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
        expectRow(*last, rows.at(stks[s].market_code()), expected(stks[s], days.size() - 1));
    }
    const auto byCode = rowsByCode(*dated);
    for (const auto& [code, i] : rows) {
        for (int c = 0; c < 17; ++c) {
            EXPECT_TRUE(last->column(c)->chunk(0)->RangeEquals(
                i, i + 1, byCode.at(code), dated->column(c)->chunk(0),
                arrow::EqualOptions().nans_equal(true)))
                << code << " " << kTitles[c];
        }
    }
    // One worker and many give the same rows.
    init_global_steal_thread_pool(1);
    const auto byOne = getMarketView(stks, days.back(), "SH");
    init_global_steal_thread_pool(8);
    const auto byMany = getMarketView(stks, days.back(), "SH");
    ASSERT_EQ(byOne->num_rows(), byMany->num_rows());
    const auto manyRows = rowsByCode(*byMany);
    for (const auto& [code, i] : rowsByCode(*byOne)) {
        for (int c = 0; c < 17; ++c) {
            EXPECT_TRUE(byOne->column(c)->chunk(0)->RangeEquals(
                i, i + 1, manyRows.at(code), byMany->column(c)->chunk(0),
                arrow::EqualOptions().nans_equal(true)))
                << code << " " << kTitles[c];
        }
    }
    // One stock runs on the calling thread: the same row.
    const auto one = getMarketView({stks[0]}, days.back(), "SH");
    ASSERT_EQ(one->num_rows(), 1);
    expectRow(*one, 0, expected(stks[0], days.size() - 1));

    // With no pool at all one stock still works; two need the pool.
    release_global_steal_thread_pool();
    EXPECT_EQ(getMarketView({stks[0]}, days[8], "SH")->num_rows(), 1);
    EXPECT_THROW(getMarketView({stks[0], stks[1]}, days[8], "SH"), qvx::exception);
}

TEST_F(MarketView, EarlyEndsGiveTheEmptyViewWithTheirLogRecord) {
    struct Case {
        const char* what;
        Datetime date;
        std::string market, message;
    };
    const Case cases[] = {
        {"no index stock", days[8], "SZ", "Can not find market stock for SZ!"},
        {"a day without trading", Datetime(2020, 1, 4), "SH", "Unknown error!"},
        {"the first trading day", days[0], "SH", "At least 2 trading days are required!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const auto t = getMarketView(stks, c.date, c.market);
        expectShape(*t, marketColumns(), 0);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::err);
        EXPECT_EQ(log.records()[0].message, c.message);
        EXPECT_EQ(log.records()[0].function, "qvx::getMarketViewParallel");
    }
    // An empty stock list, and no stock with a bar: the schema, no rows, no log.
    LogCapture log;
    expectShape(*getMarketView({}, days[8], "SH"), marketColumns(), 0);
    expectShape(*getMarketView({Stock(), stks[5]}, days[8], "SH"), marketColumns(), 0);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(MarketView, TheLastDayWaitsForAFirstLoadUnderWayAndAnEmptyCalendarGivesNoRows) {
    StockManager& sm = StockManager::instance();
    expectShape(*getMarketView(stks, "SZ"), marketColumns(), 0);
    // A first load under way, with no market yet: the view of the last day
    // waits for it, as the view of a date does, and then gives the day's
    // rows of the market it loaded.
    const MarketInfo sh = sm.getMarketInfo("SH");
    sm.reset();
    sm.setDataReady(false);
    struct Ready {
        ~Ready() { StockManager::instance().setDataReady(true); }
    } ready;
    auto view = std::async(std::launch::async, [&] { return getMarketView(stks, "SH"); });
    EXPECT_EQ(view.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    sm.addMarketInfo(sh);
    sm.addStock(market.index());
    for (const Stock& s : stks) sm.addStock(s);
    sm.setDataReady(true);
    EXPECT_EQ(view.get()->num_rows(), 7);  // stock 5 has no bars
}

TEST_F(MarketView, AFailingStockLosesOnlyItsRow) {
    Stock broken("SH", "600999", "Broken");
    broken.setKDataDriver(std::make_shared<FailingDriver>());
    StockManager::instance().addStock(broken);
    StockList list = stks;
    list.insert(list.begin() + 3, broken);
    LogCapture log;
    const auto t = getMarketView(list, days[8], "SH");
    expectShape(*t, marketColumns(), 6);
    EXPECT_FALSE(rowsByCode(*t).count("SH600999"));
    EXPECT_EQ(log.count(spdlog::level::err, "getMarketViewParallel error: "), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "the disk is gone"));
}

TEST_F(MarketView, TitlesAreTranslatedAlsoWithoutRows) {
    setTranslations({{"market_code", "{{code}}"}, {"pe", "市盈率"}});
    const std::map<std::string, std::string> names = {{"market_code", "{code}"}, {"pe", "市盈率"}};
    expectShape(*getMarketView(stks, "SZ"), marketColumns(names), 0);
    expectShape(*getMarketView(stks, days[0], "SH"), marketColumns(names), 0);
    EXPECT_EQ(getMarketView(stks, days[8], "SH")->num_rows(), 6);
    EXPECT_EQ(getMarketView(stks, days[8], "SH")->schema()->field(15)->name(), "市盈率");
    setTranslations({{"amplitude", "{}"}});
    EXPECT_THROW(getMarketView(stks, "SZ"), fmt::format_error);
    EXPECT_THROW(getMarketView(stks, days[8], "SH"), fmt::format_error);
}

// The same market read through a driver of whole-second stamps (which counts
// an empty range true) gives the same views and the same log records as in
// memory, the days without a view included: a holiday of the market (its
// index stock has no bar then), a Saturday, a weekday after the last bar and
// one before the first give "Unknown error!" and no rows on both roads.
TEST_F(MarketView, TheDriverRoadGivesTheSameViewsAndRecords) {
    dropBar(market.index(), 6);  // days[6] becomes a holiday of the market
    struct Outcome {
        std::shared_ptr<arrow::Table> table;
        std::vector<LogRecord> records;
    };
    const Datetime saturday(2020, 1, 4), after = days.back() + Days(3);
    ASSERT_EQ(saturday.dayOfWeek(), 6);
    ASSERT_EQ(after.dayOfWeek(), 1);
    const std::vector<std::pair<const char*, Datetime>> dates = {
        {"a trading day", days[8]},
        // The index's calendar puts days[5] before it, and the stocks have a
        // bar on the holiday too: three bars, so no row; but stock 1, which
        // has no bar on days[7], has two, and the view takes the second.
        {"the day after the holiday", days[7]},
        {"the last trading day", days.back()},
        {"the holiday", days[6]},
        {"a Saturday", saturday},
        {"after the last bar", after},
        {"before the first bar", Datetime(2020, 1, 1)},
        {"the first trading day", days[0]},
    };
    auto views = [&] {
        std::vector<Outcome> out;
        StockList list;
        for (const Stock& s : stks) list.push_back(getStock(s.market_code()));
        for (const auto& [what, date] : dates) {
            LogCapture log;
            out.push_back({getMarketView(list, date, "SH"), log.records()});
        }
        LogCapture log;
        out.push_back({getMarketView(list, "SH"), log.records()});
        return out;
    };
    const std::vector<Outcome> memory = views();
    SecondsDriver::servingCopiesOf(stks);
    ASSERT_TRUE(getStock(stks[0].market_code()).getKRecordList(KQueryByIndex(0)).size() > 0);
    const std::vector<Outcome> driver = views();

    const int64_t rows[] = {6, 1, 7, 0, 0, 0, 0, 0, 7};
    const char* const messages[] = {
        nullptr,          nullptr,
        nullptr,          "Unknown error!",
        "Unknown error!", "Unknown error!",
        "Unknown error!", "At least 2 trading days are required!",
        nullptr,
    };
    for (size_t d = 0; d < memory.size(); ++d) {
        SCOPED_TRACE(d < dates.size() ? dates[d].first : "the market's last day");
        for (const Outcome* o : {&memory[d], &driver[d]}) {
            expectShape(*o->table, marketColumns(), rows[d]);
            if (messages[d]) {
                ASSERT_EQ(o->records.size(), 1u);
                EXPECT_EQ(o->records[0].level, spdlog::level::err);
                EXPECT_EQ(o->records[0].message, messages[d]);
            } else {
                EXPECT_TRUE(o->records.empty());
            }
        }
        const auto m = rowsByCode(*memory[d].table);
        const auto k = rowsByCode(*driver[d].table);
        ASSERT_EQ(m.size(), k.size());
        for (const auto& [code, i] : m) {
            ASSERT_TRUE(k.count(code)) << code;
            for (int c = 0; c < 17; ++c) {
                EXPECT_TRUE(memory[d].table->column(c)->chunk(0)->RangeEquals(
                    i, i + 1, k.at(code), driver[d].table->column(c)->chunk(0),
                    arrow::EqualOptions().nans_equal(true)))
                    << code << " " << kTitles[c];
            }
        }
    }
}
