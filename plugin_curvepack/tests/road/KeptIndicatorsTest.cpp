// Indicators a quant keeps in a running process and gives the re-read K data
// after each import: every aggregation on DAY and WEEK over 5- and 15-minute
// bars, and RANK on DAY, WEEK and MONTH in every mode, made while the newest
// day has its bars up to 14:05, then given the K data read again after the
// rest of that day's minute bars and after a new day inside the same week
// and month. Each kept object equals, bit for bit, a fresh one made on the
// same K data; on the in-memory fixture, and on the market imported a day
// at a time into the test server and read through ledgerlink.
#include "curvepack_fixture.h"
#include "kept_objects.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/Block.h"
#include "quanvex/StockManager.h"
#include "quanvex/testing/MarketFixture.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cp_test {
namespace {

using qvx::test::DailyImport;
using qvx::test::MarketRoad;
using qvx::test::Road;

// Twelve trading days over two weeks and a half and two months: the newest
// two, Monday 8 and Tuesday 9 April 2024, lie in one week and one month.
MarketSpec keptSpec() { return MarketSpec{5, Datetime(2024, 3, 25), 12, true}; }

const Datetime kNewestDay(2024, 4, 8);
const Datetime kNextDay(2024, 4, 9);

// The moments of the import at which the objects are given K data: the
// newest day up to 14:05 (its day bar is the whole day's), the rest of that
// day's minute bars, a new day. Bars up to `minutes` and `days` (inclusive)
// are stored.
struct Step {
    const char* name;
    Datetime minutes;
    Datetime days;
};
const std::vector<Step> kSteps = {
    {"the newest day up to 14:05", Datetime(2024, 4, 8, 14, 5), kNewestDay},
    {"the rest of the newest day's minute bars", Datetime(2024, 4, 8, 15, 0), kNewestDay},
    {"a new day", Datetime(2024, 4, 9, 15, 0), kNextDay},
};

KRecordList upTo(const KRecordList& bars, const Datetime& last) {
    KRecordList out;
    for (const KRecord& r : bars) {
        if (r.datetime <= last) out.push_back(r);
    }
    return out;
}

KRecordList within(const KRecordList& bars, const Datetime& first, const Datetime& last) {
    KRecordList out;
    for (const KRecord& r : upTo(bars, last)) {
        if (first <= r.datetime) out.push_back(r);
    }
    return out;
}

// The whole market's bars of the types an import gives, by code, taken
// before any step changes them.
struct FullBars {
    std::map<std::string, std::map<KQuery::KType, KRecordList>> of;

    explicit FullBars(const MarketFixture& m) {
        StockList all = m.stocks();
        all.push_back(m.index());
        for (const Stock& s : all) {
            for (const KQuery::KType& k : {KQuery::MIN, KQuery::MIN5, KQuery::DAY}) {
                of[s.code()][k] = s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
            }
        }
    }
};

// A step on the in-memory market: each stock holds the bars stored so far,
// and the types derived from them, as the importer derives them.
void storeInMemory(const MarketFixture& m, const FullBars& full, const Step& step) {
    StockList all = m.stocks();
    all.push_back(m.index());
    for (Stock s : all) {
        const auto& bars = full.of.at(s.code());
        const KRecordList min5 = upTo(bars.at(KQuery::MIN5), step.minutes);
        const KRecordList days = upTo(bars.at(KQuery::DAY), step.days);
        s.setKRecordList(KQuery::MIN, upTo(bars.at(KQuery::MIN), step.minutes));
        s.setKRecordList(KQuery::MIN15, MarketFixture::derive(min5, KQuery::MIN15));
        s.setKRecordList(KQuery::MIN5, min5);
        s.setKRecordList(KQuery::WEEK, MarketFixture::derive(days, KQuery::WEEK));
        s.setKRecordList(KQuery::MONTH, MarketFixture::derive(days, KQuery::MONTH));
        s.setKRecordList(KQuery::DAY, days);
    }
}

// A step on the daily road: the newest days' bars up to the step through
// the importer (it stores those after the last stored date), then
// updateIndex, as after each import.
void storeOnServer(MarketRoad& road, const FullBars& full, const Step& step) {
    auto& imp = MarketRoad::bulkferry(road.baseInfoDb());
    StockList all;
    for (size_t i = 0; i < road.spec().stocks; ++i) all.push_back(road.stock(i));
    all.push_back(road.index());
    for (const Stock& s : all) {
        const auto& bars = full.of.at(s.code());
        for (const KQuery::KType& k : {KQuery::MIN, KQuery::MIN5, KQuery::DAY}) {
            const Datetime last = k == KQuery::DAY ? step.days : step.minutes;
            imp.addKRecordList(s.market(), s.code(), within(bars.at(k), kNewestDay, last), k);
        }
        imp.updateIndex(s.market(), s.code(), KQuery::DAY);
        imp.updateIndex(s.market(), s.code(), KQuery::MIN5);
    }
}

using Case = KeptCase;

// Made anew whatever the step: the aggregations' fresh objects.
Case anew(std::string key, const KQuery::KType& ctx, size_t stock,
          std::function<Indicator(const KData&)> make) {
    return {std::move(key), ctx, stock, make, [make](const KData& k, size_t) { return make(k); }};
}

const std::vector<std::string> kAggregations = {
    "AGG_COUNT",  "AGG_SUM",        "AGG_MEAN",       "AGG_MAX",        "AGG_MIN",  "AGG_MAD",
    "AGG_VAR",    "AGG_STD",        "AGG_MEDIAN",     "AGG_QUANTILE",   "AGG_VWAP", "AGG_PROD",
    "AGG_SAMPLE", "AGG_SAMPLE_MAX", "AGG_SAMPLE_MIN", "AGG_SAMPLE_MEAN"};

// The aggregations of the first aggStocks stocks, the ranks of the first
// rankStocks, all in a block of every stock.
std::vector<Case> keptCases(const StockList& stocks, const std::string& market, size_t aggStocks,
                            size_t rankStocks) {
    std::vector<Case> out;
    const Block block("kept", "all", stocks);
    for (size_t s = 0; s < aggStocks; ++s) {
        for (const KQuery::KType& ctx : {KQuery::DAY, KQuery::WEEK}) {
            for (const KQuery::KType& fine : {KQuery::MIN5, KQuery::MIN15}) {
                auto agg = [fine](const std::string& name, Parameter p) {
                    p.set<std::string>("ktype", fine);
                    return [name, p](const KData& k) {
                        // Closes over 10, so that products of a week's bars
                        // stay finite.
                        const Indicator ref = name == "AGG_PROD" ? CLOSE() / CVAL(10.0) : CLOSE();
                        return plugin().getIndicator(name, ref(k), p);
                    };
                };
                const std::string on = fmt::format(" of stock {} on {} over {}", s, ctx, fine);
                for (const std::string& name : kAggregations) {
                    out.push_back(anew(name + on, ctx, s, agg(name, Parameter())));
                }
                out.push_back(
                    anew("AGG_MEAN unit 2" + on, ctx, s, agg("AGG_MEAN", params("unit", 2))));
                // A tree that continues from an aggregation's values, bound
                // to its context as a whole.
                auto count = agg("AGG_COUNT", Parameter());
                out.push_back(anew("MA(AGG_COUNT, 2)" + on, ctx, s, [count](const KData& k) {
                    Indicator ma = MA(count(k), 2);
                    ma.setContext(k);
                    return ma;
                }));
            }
        }
    }
    // Ranked by the bar's close over its open, which a new day inside an
    // open week or month moves. As a factor over the block ranks: one
    // formula per type and mode, applied to every stock's K data (its
    // copies keep the formula's nodes, so their ranks share one engine).
    // The fresh ones come from a formula made anew at each step.
    for (const KQuery::KType& ctx : {KQuery::DAY, KQuery::WEEK, KQuery::MONTH}) {
        for (int mode = 0; mode <= 5; ++mode) {
            const Parameter p = params("block", block, "mode", mode, "market", market);
            auto formula = [p] { return plugin().getIndicator("RANK", p)(CLOSE() / OPEN()); };
            const Indicator kept = formula();
            auto fresh = std::make_shared<std::map<size_t, Indicator>>();
            for (size_t s = 0; s < rankStocks; ++s) {
                out.push_back({fmt::format("RANK mode {} of stock {} on {}", mode, s, ctx), ctx, s,
                               [kept](const KData& k) { return kept(k); },
                               [formula, fresh](const KData& k, size_t step) {
                                   Indicator& f = (*fresh)[step];
                                   if (f.empty()) f = formula();
                                   return f(k);
                               }});
            }
        }
    }
    return out;
}

// The steps on a market whose stocks read the bars stored so far: the
// objects are made at the first, given the re-read K data at the others and
// set against fresh ones there. `store` stores a step's bars.
void expectKeptEqualFresh(const std::vector<Case>& cases, const StockList& stocks,
                          const std::function<void(const Step&)>& store) {
    auto contextOf = [&](const Case& c) {
        return stocks[c.stock].getKData(KQueryByIndex(0, Null<int64_t>(), c.ctx));
    };
    store(kSteps[0]);
    std::vector<Indicator> kept;
    for (const Case& c : cases) kept.push_back(c.make(contextOf(c)));

    size_t aggMoved = 0, rankMoved = 0;
    for (size_t step = 1; step < kSteps.size(); ++step) {
        SCOPED_TRACE(kSteps[step].name);
        store(kSteps[step]);
        // Every kept object first, then the fresh ones, as a process that
        // keeps its objects and then makes new ones would.
        std::vector<std::vector<double>> before;
        for (size_t i = 0; i < cases.size(); ++i) {
            before.push_back(values(kept[i]));
            kept[i].setContext(contextOf(cases[i]));
        }
        size_t stale = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const Indicator fresh = c.fresh(contextOf(c), step);
            if (!expectKeptIsFresh(c, kept[i], fresh)) ++stale;
            // The step changed a value the object held: the case shows a
            // kept object that does not follow its new bars.
            const bool moved = heldValueMoved(before[i], values(fresh));
            if (moved && c.key.rfind("RANK", 0) == 0 && c.ctx != KQuery::DAY) ++rankMoved;
            if (moved && c.key.rfind("AGG", 0) == 0 && step == 1) ++aggMoved;
        }
        EXPECT_EQ(stale, 0u) << "of " << cases.size() << " kept objects";
    }
    // The steps move the values of the newest bars already held: aggregated
    // minute bars within the newest day, ranks within the open week or month.
    EXPECT_GT(aggMoved, 0u);
    EXPECT_GT(rankMoved, 0u);
}

TEST(KeptIndicators, FollowTheNewBarsOfTheInMemoryMarket) {
    const GlobalPoolScope pool(4);
    const MarketFixture m = MarketFixture::build(keptSpec());
    const FullBars full(m);
    expectKeptEqualFresh(keptCases(m.stocks(), m.spec().market, 2, m.stocks().size()), m.stocks(),
                         [&](const Step& step) { storeInMemory(m, full, step); });
}

TEST(KeptIndicators, FollowTheNewBarsOfTheMarketImportedADayAtATime) {
    QVX_REQUIRE_CLICKHOUSE();
    const GlobalPoolScope pool(4);
    MarketRoad road(keptSpec(), DailyImport::ByStep);
    road.use(Road::Daily);
    // Every day before the newest, a whole day at a time.
    for (size_t d = 0; d + 2 < keptSpec().days; ++d) ASSERT_TRUE(road.importNextDay());
    const FullBars full(road.fixture());
    StockList stocks;
    for (size_t i = 0; i < road.spec().stocks; ++i) stocks.push_back(road.stock(i));
    // Fewer objects than in memory: each reads its bars from the server.
    expectKeptEqualFresh(keptCases(stocks, road.market(), 1, 2), stocks,
                         [&](const Step& step) { storeOnServer(road, full, step); });
}

}  // namespace
}  // namespace cp_test
