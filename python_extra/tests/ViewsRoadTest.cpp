// The views on the two roads to the stock manager: the generated market in
// memory, and the same market imported by bulkferry into the private test
// server and loaded through ledgerlink. Every table, and every log record of
// the market view, must be the same on both: the K-data and date views, the
// market view on trading days and on days without a view (a holiday, a
// Saturday, after the last bar: "Unknown error!" and no rows), the
// indicators views in both modes, and the trade and position views of the
// analytics demo's trading run. Runs under scripts/with-clickhouse.sh.
//
// The fixture has no weights and no finance reports, so the market view's
// turnover, market caps, pe and pb are NaN on both roads alike.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "python_extra/arrow_views.h"
#include "python_extra/tests/ViewTestSupport.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include "YieldsheetSampleRun.h"

#include <arrow/array/concatenate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

using namespace qvx;
using namespace qvx::test;
using namespace qvx::testing;

namespace {

// A table with its rows ordered by the text of column 0 and then by every
// timestamp column, so that tables whose rows came from the pool in another
// order compare equal.
std::shared_ptr<arrow::Table> sorted(const std::shared_ptr<arrow::Table>& t) {
    if (t->num_rows() < 2 || t->num_columns() == 0 ||
        t->schema()->field(0)->type()->id() != arrow::Type::STRING) {
        return t;
    }
    std::vector<int> stamps;
    for (int c = 0; c < t->num_columns(); ++c) {
        if (t->schema()->field(c)->type()->id() == arrow::Type::TIMESTAMP) stamps.push_back(c);
    }
    auto key = [&](int64_t r) {
        std::vector<int64_t> s;
        for (int c : stamps) s.push_back(stamp(*t, c, r));
        return std::make_pair(text(*t, 0, r), s);
    };
    std::vector<int64_t> rows(size_t(t->num_rows()));
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](int64_t a, int64_t b) { return key(a) < key(b); });
    arrow::ArrayVector columns;
    for (int c = 0; c < t->num_columns(); ++c) {
        const auto& array = t->column(c)->chunk(0);
        arrow::ArrayVector pieces;
        for (int64_t r : rows) pieces.push_back(array->Slice(r, 1));
        auto joined = arrow::Concatenate(pieces);
        EXPECT_TRUE(joined.ok());
        columns.push_back(*joined);
    }
    return arrow::Table::Make(t->schema(), columns);
}

void expectSameTable(const std::shared_ptr<arrow::Table>& fixture,
                     const std::shared_ptr<arrow::Table>& ledgerlink, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(fixture && ledgerlink);
    const auto a = sorted(fixture), b = sorted(ledgerlink);
    ASSERT_TRUE(a->schema()->Equals(*b->schema(), true));
    ASSERT_EQ(a->num_rows(), b->num_rows());
    for (int c = 0; c < a->num_columns(); ++c) {
        EXPECT_TRUE(a->column(c)->Equals(*b->column(c), arrow::EqualOptions().nans_equal(true)))
            << a->schema()->field(c)->name() << "\nfixture:\n"
            << a->column(c)->ToString() << "\nledgerlink:\n"
            << b->column(c)->ToString();
    }
}

// What a view gave and what it logged at warning level and above.
struct Seen {
    std::shared_ptr<arrow::Table> table;
    std::vector<std::string> records;
};

template <typename F>
Seen seen(F view) {
    LogCapture log;
    Seen s{view(), {}};
    for (const LogRecord& r : log.records()) {
        if (r.level >= spdlog::level::warn) s.records.push_back(r.message);
    }
    return s;
}

class ViewRoads : public ::testing::Test {
protected:
    void SetUp() override { init_global_steal_thread_pool(4); }
    void TearDown() override {
        Datetime::clearFakeNow();
        StockManager::instance().reset();
        release_global_steal_thread_pool();
    }
};

}  // namespace

TEST_F(ViewRoads, EveryViewIsTheSameOnBothRoads) {
    QVX_REQUIRE_CLICKHOUSE();
    MarketSpec spec = sample::sampleSpec(5, 80, 24);
    spec.holidays = {Datetime(2020, 1, 7), Datetime(2020, 2, 3)};
    MarketRoad road(spec);
    const DatetimeList days = road.fixture().tradingDays();
    const Datetime saturday(2020, 1, 4);
    ASSERT_EQ(saturday.dayOfWeek(), 6);
    Datetime after = days.back() + Days(1);  // the next weekday
    while (after.dayOfWeek() == 0 || after.dayOfWeek() == 6) after = after + Days(1);

    struct Day {
        std::string what;
        Datetime date;
        int64_t rows;
        const char* record;  // the one record logged, or none
    };
    const Day marketDays[] = {
        {"a trading day", days[30], 5, nullptr},
        {"a trading day, late", days[31] + Hours(16), 5, nullptr},
        {"the last trading day", days.back(), 5, nullptr},
        {"a holiday", Datetime(2020, 1, 7), 0, "Unknown error!"},
        {"a Saturday", saturday, 0, "Unknown error!"},
        {"after the last bar", after, 0, "Unknown error!"},
        {"before the first bar", Datetime(2020, 1, 1), 0, "Unknown error!"},
        {"the first trading day", days[0], 0, "At least 2 trading days are required!"},
    };
    const IndicatorList inds = {CLOSE(), MA(CLOSE(), 5), MA(CLOSE(), 12)};
    const std::vector<KQuery> queries = {KQueryByIndex(0), KQueryByIndex(-10),
                                         KQueryByDate(days[5], days[25]),
                                         KQueryByDate(saturday, saturday + Days(2))};
    const Datetime dateModeDays[] = {days[40], days[3], Datetime(2020, 1, 7), saturday, after};

    struct Outcome {
        std::vector<Seen> market;
        std::vector<std::shared_ptr<arrow::Table>> tables;  // named by `names`
    };
    std::vector<std::string> names;
    std::map<Road, Outcome> got;
    for (Road r : kRoads) {
        SCOPED_TRACE(roadName(r));
        road.use(r);
        names.clear();
        Outcome& o = got[r];
        StockList stocks;
        for (size_t i = 0; i < spec.stocks; ++i) stocks.push_back(road.stock(i));
        const std::string& market = road.market();

        for (const Day& d : marketDays) {
            o.market.push_back(seen([&] { return getMarketView(stocks, d.date, market); }));
        }
        o.market.push_back(seen([&] { return getMarketView(stocks, market); }));

        auto add = [&](std::string name, std::shared_ptr<arrow::Table> t) {
            names.push_back(std::move(name));
            o.tables.push_back(std::move(t));
        };
        add("calendar", getDatetimeListView(
                            StockManager::instance().getTradingCalendar(KQueryByIndex(0), market)));
        for (const Stock& s : stocks) {
            add("day bars of " + s.market_code(), getKDataView(s.getKData(KQueryByIndex(0))));
            add("week bars of " + s.market_code(),
                getKDataView(s.getKData(KQueryByIndex(0, Null<int64_t>(), KQuery::WEEK))));
        }
        for (size_t q = 0; q < queries.size(); ++q) {
            add(fmt::format("indicators over {}", queries[q].str()),
                getIndicatorsView(stocks, inds, queries[q], market));
        }
        for (const Datetime& d : dateModeDays) {
            add("indicators at " + d.str(),
                getIndicatorsView(stocks, inds, d, 6, KQuery::DAY, market, KQuery::NO_RECOVER));
        }

        // The demo's run; open positions valued at a bar's own time and
        // within a day.
        const std::shared_ptr<TradeManager> tm = sample::tradeByRule(stocks, days);
        add("trades", getTradeRecordListView(tm->getTradeList()));
        add("closed positions", getPositionRecordListView(tm->getHistoryPositionList()));
        for (const Datetime& now : {days.back(), days[60], days[60] + Hours(10)}) {
            Datetime::setFakeNow(now);
            add("open positions at " + now.str(), getPositionRecordListView(tm->getPositionList()));
        }
        Datetime::clearFakeNow();
        EXPECT_GT(tm->getTradeList().size(), 10u);
        EXPECT_FALSE(tm->getPositionList().empty());
    }

    const Outcome& f = got[Road::Fixture];
    const Outcome& c = got[Road::Ledgerlink];
    for (size_t i = 0; i < f.market.size(); ++i) {
        const std::string what =
            i < std::size(marketDays) ? marketDays[i].what : "the market's last day";
        SCOPED_TRACE(what);
        const int64_t rows = i < std::size(marketDays) ? marketDays[i].rows : 5;
        const char* record = i < std::size(marketDays) ? marketDays[i].record : nullptr;
        for (const Seen* s : {&f.market[i], &c.market[i]}) {
            EXPECT_EQ(s->table->num_rows(), rows);
            EXPECT_EQ(s->records,
                      record ? std::vector<std::string>{record} : std::vector<std::string>{});
        }
        expectSameTable(f.market[i].table, c.market[i].table, "market view");
    }
    ASSERT_EQ(c.tables.size(), f.tables.size());
    for (size_t i = 0; i < f.tables.size(); ++i)
        expectSameTable(f.tables[i], c.tables[i], names[i]);
}

namespace {

// The table's rows in the order of sorted(), without its text columns (the
// market code and the stock name, which name the road's own market key).
std::shared_ptr<arrow::Table> withoutTexts(const std::shared_ptr<arrow::Table>& t) {
    std::shared_ptr<arrow::Table> out = sorted(t);
    for (int c = out->num_columns() - 1; c >= 0; --c) {
        if (out->schema()->field(c)->type()->id() != arrow::Type::STRING) continue;
        auto removed = out->RemoveColumn(c);
        EXPECT_TRUE(removed.ok());
        out = *removed;
    }
    return out;
}

}  // namespace

// The market imported a day at a time, as a live user imports after each
// close: the K-data views of the derived types and the indicators view over
// WEEK and MONTH are the same as on the in-memory fixture.
TEST_F(ViewRoads, DerivedTypesViewTheSameOnTheDailyRoad) {
    QVX_REQUIRE_CLICKHOUSE();
    // Two months and three weeks of 5-minute and day bars.
    MarketSpec spec{2, Datetime(2024, 1, 24), 10, true};
    MarketRoad road(spec, DailyImport::Whole);
    const IndicatorList inds = {CLOSE(), MA(CLOSE(), 3)};
    std::vector<std::string> names;
    std::map<Road, std::vector<std::shared_ptr<arrow::Table>>> got;
    for (Road r : {Road::Fixture, Road::Daily}) {
        SCOPED_TRACE(roadName(r));
        road.use(r);
        names.clear();
        StockList stocks;
        for (size_t i = 0; i < spec.stocks; ++i) stocks.push_back(road.stock(i));
        for (const KQuery::KType& k : {KQuery::WEEK, KQuery::MONTH, KQuery::MIN15, KQuery::HOUR2}) {
            const KQuery q = KQueryByIndex(0, Null<int64_t>(), k);
            for (const Stock& s : stocks) {
                names.push_back(k + " bars of stock " + s.code());
                got[r].push_back(getKDataView(s.getKData(q)));
            }
            if (k == KQuery::WEEK || k == KQuery::MONTH) {
                names.push_back("indicators over " + k);
                got[r].push_back(withoutTexts(getIndicatorsView(stocks, inds, q, road.market())));
            }
        }
    }
    ASSERT_EQ(got[Road::Daily].size(), got[Road::Fixture].size());
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_GT(got[Road::Fixture][i]->num_rows(), 0) << names[i];
        expectSameTable(got[Road::Fixture][i], got[Road::Daily][i], names[i]);
    }
}
