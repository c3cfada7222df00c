// Indicators a quant keeps in a running process and gives the re-read K data
// after corrections as well as appends: RANK on DAY, WEEK and MONTH (of the
// close, and of the volume summed over 5-minute bars) and every GROUP_* on
// 5- and 15-minute bars grouped by DAY, kept while older day bars of another
// stock of the block are corrected, the newest day's 5-minute bars are
// corrected and appended, and the newest day bar is removed and stored again
// under unchanged minute bars. After each step every kept object equals, bit
// for bit, a fresh one made on the same K data; on the in-memory fixture and
// on the market imported into the test server and read through ledgerlink.
// The fresh ranks are calculated as live ones (right-open query, spot agent
// running), which never use the rank cache: the kept ranks' engines stay in
// it throughout, as they do in a process that keeps a few dozen ranks.
#include "curvepack_fixture.h"
#include "kept_market.h"
#include "kept_objects.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/Block.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorImp.h"
#include "quanvex/testing/MarketFixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A namespace of its own: the road tests compile in batches of files.
namespace cp_test::corrections {
namespace {

using qvx::test::MarketRoad;
using qvx::test::Road;

// Six stocks over 24 trading days, Monday 11 March to Thursday 11 April
// 2024: the newest day lies in an open week and month.
MarketSpec correctionSpec() { return MarketSpec{6, Datetime(2024, 3, 11), 24, true}; }

const Datetime kNewestDay(2024, 4, 11);
// The newest day's 5-minute bars stored before the append.
const Datetime kBeforeAppend(2024, 4, 11, 14, 35);

using namespace cp_test::kept;

// What each step stores; the other stocks and types keep what they held.
struct Step {
    const char* name;
    // What moves: the kind of kept object whose fresh values the step moves.
    const char* moves;
    std::function<void(Bars&)> change;
};

// The steps after the objects are made, from the whole market's bars `full`.
std::vector<Step> correctionSteps(const Bars& full, const std::string& first,
                                  const std::string& other, const std::string& fine) {
    std::vector<Step> steps;
    steps.push_back(
        {"older day bars of another stock corrected", "RANK(CLOSE", [first, other](Bars& b) {
             // The other stock's close taken to the other side of the first
             // stock's, so that the first stock's place moves: on a
             // Wednesday, and on the last trading day of a week and a month.
             for (const Datetime& d : {Datetime(2024, 3, 13), Datetime(2024, 3, 29)}) {
                 const double close = barAt(b[first][KQuery::DAY], d)->closePrice;
                 KRecord* r = barAt(b[other][KQuery::DAY], d);
                 r->closePrice = r->closePrice < close ? 2 * close : close / 2;
                 r->lowPrice = std::min(r->lowPrice, r->closePrice);
                 r->highPrice = std::max(r->highPrice, r->closePrice);
             }
         }});
    steps.push_back({"a 5-minute bar of the newest day corrected", "RANK(AGG", [fine](Bars& b) {
                         KRecord* r = barAt(b[fine][KQuery::MIN5], kBeforeAppend);
                         r->transCount *= 100;
                         r->transAmount *= 100;
                     }});
    steps.push_back(
        {"a 5-minute bar of the first week corrected", "RANK(AGG", [first, fine](Bars& b) {
             // On the Monday of the first week, whose week and
             // month bars are stamped days later: the stock of
             // the two with the smaller volume that week gets
             // the larger one, so that their places swap.
             auto weekVolume = [&](const std::string& code) {
                 double v = 0;
                 for (const KRecord& r : b[code][KQuery::MIN5]) {
                     if (r.datetime < Datetime(2024, 3, 16)) v += r.transCount;
                 }
                 return v;
             };
             const double a = weekVolume(first), z = weekVolume(fine);
             KRecord* r =
                 barAt(b[a < z ? first : fine][KQuery::MIN5], Datetime(2024, 3, 11, 9, 35));
             r->transCount = 100 * std::max(a, z);
             r->transAmount = r->transCount * r->closePrice;
         }});
    steps.push_back({"the rest of the newest day's 5-minute bars", "RANK(AGG", [full](Bars& b) {
                         for (auto& [code, types] : b) {
                             const KRecordList& all = full.at(code).at(KQuery::MIN5);
                             for (const KRecord& r : all) {
                                 if (kBeforeAppend < r.datetime) types[KQuery::MIN5].push_back(r);
                             }
                         }
                     }});
    steps.push_back({"the newest day bar removed", "GROUP", [](Bars& b) {
                         for (auto& [code, types] : b) {
                             types[KQuery::DAY] = upTo(types[KQuery::DAY], kNewestDay - Days(1));
                         }
                     }});
    steps.push_back({"the newest day bar stored", "GROUP", [full](Bars& b) {
                         for (auto& [code, types] : b) {
                             types[KQuery::DAY].push_back(full.at(code).at(KQuery::DAY).back());
                         }
                     }});
    return steps;
}

using Case = KeptCase;

const std::vector<std::string> kGroups = {"GROUP_COUNT", "GROUP_SUM", "GROUP_MEAN",
                                          "GROUP_PROD",  "GROUP_MIN", "GROUP_MAX"};

std::vector<Case> correctionCases(const StockList& stocks, const std::string& market,
                                  size_t rankStocks) {
    std::vector<Case> out;
    // Grouped by DAY, of the close (over 10 for the product, so that a day's
    // product stays finite) and of the volume, on the first two stocks: the
    // second one's 5-minute bar is corrected.
    for (size_t s = 0; s < 2; ++s) {
        for (const KQuery::KType& ctx : {KQuery::MIN5, KQuery::MIN15}) {
            for (const std::string& name : kGroups) {
                for (const char* of : {"CLOSE", "VOL"}) {
                    auto make = [name, of](const KData& k) {
                        const Indicator ref = std::string(of) == "VOL" ? VOL()
                                              : name == "GROUP_PROD"   ? CLOSE() / CVAL(10.0)
                                                                       : CLOSE();
                        return plugin().getIndicator(name, ref(k), params("ktype", "DAY"));
                    };
                    out.push_back({fmt::format("{}({}) of stock {} on {}", name, of, s, ctx), ctx,
                                   s, make, [make](const KData& k, size_t) { return make(k); }});
                }
            }
            // A tree that continues from a group's values.
            auto ma = [](const KData& k) {
                Indicator m = MA(plugin().getIndicator("GROUP_SUM", VOL()(k), params()), 3);
                m.setContext(k);
                return m;
            };
            out.push_back({fmt::format("MA(GROUP_SUM(VOL), 3) of stock {} on {}", s, ctx), ctx, s,
                           ma, [ma](const KData& k, size_t) { return ma(k); }});
        }
    }
    // Ranks of the first rankStocks stocks, as a factor over the block ranks
    // them: one formula per type, input and mode, applied to every stock's K
    // data, so that their copies share one engine. The fresh ones at each
    // step: a formula made anew, bound to all those stocks' K data in one
    // call (one engine for all of them). Twelve engines are kept, well
    // within the rank cache.
    const Block block("kept", "all", stocks);
    const Parameter fiveMinutes = params("ktype", KQuery::MIN5);
    for (const KQuery::KType& ctx : {KQuery::DAY, KQuery::WEEK, KQuery::MONTH}) {
        for (const char* input : {"CLOSE", "AGG_SUM(VOL)"}) {
            for (int mode : {0, 3}) {
                const Parameter p = params("block", block, "mode", mode, "market", market);
                const bool agg = std::string(input) != "CLOSE";
                auto formula = [p, agg, fiveMinutes] {
                    const Indicator in =
                        agg ? plugin().getIndicator("AGG_SUM", VOL(), fiveMinutes) : CLOSE();
                    return plugin().getIndicator("RANK", p)(in);
                };
                const Indicator kept = formula();
                auto fresh = std::make_shared<std::map<size_t, std::vector<Indicator>>>();
                auto freshOf = [formula, fresh, stocks, ctx, rankStocks](size_t s, size_t step) {
                    std::vector<Indicator>& of = (*fresh)[step];
                    if (of.empty()) {
                        std::vector<KData> contexts;
                        for (size_t i = 0; i < rankStocks; ++i) {
                            contexts.push_back(
                                stocks[i].getKData(KQueryByIndex(0, Null<int64_t>(), ctx)));
                        }
                        for (const IndicatorImpPtr& node :
                             formula().getImp()->calculateEach(contexts, false)) {
                            of.emplace_back(node);
                        }
                    }
                    return of.at(s);
                };
                for (size_t s = 0; s < rankStocks; ++s) {
                    out.push_back(
                        {fmt::format("RANK({}) mode {} of stock {} on {}", input, mode, s, ctx),
                         ctx, s, [kept](const KData& k) { return kept(k); },
                         [freshOf, s](const KData&, size_t step) { return freshOf(s, step); }});
                }
                // A tree that continues from a rank's values, on the first
                // stock: its kept rank shares the kept ranks' engine.
                auto ma = [](const Indicator& rank) {
                    return [rank](const KData& k) {
                        Indicator m = MA(rank, 2);
                        m.setContext(k);
                        return m;
                    };
                };
                out.push_back({fmt::format("RANK({}) mode {} in MA(RANK, 2) of stock 0 on {}",
                                           input, mode, ctx),
                               ctx, 0, ma(kept),
                               [formula, ma](const KData& k, size_t) { return ma(formula())(k); }});
            }
        }
    }
    return out;
}

// The objects made on the bars before the steps, then, at each step, given
// the re-read K data and set against fresh ones. `store` stores the bars.
void expectKeptEqualFresh(const std::vector<Case>& cases, const StockList& stocks, Bars bars,
                          const std::vector<Step>& steps,
                          const std::function<void(const Bars&)>& store) {
    auto contextOf = [&](const Case& c) {
        return stocks[c.stock].getKData(KQueryByIndex(0, Null<int64_t>(), c.ctx));
    };
    std::vector<Indicator> kept;
    for (const Case& c : cases) kept.push_back(c.make(contextOf(c)));

    for (size_t step = 0; step < steps.size(); ++step) {
        SCOPED_TRACE(steps[step].name);
        steps[step].change(bars);
        store(bars);
        std::vector<std::vector<double>> before;
        for (size_t i = 0; i < cases.size(); ++i) {
            before.push_back(values(kept[i]));
            kept[i].setContext(contextOf(cases[i]));
        }
        size_t stale = 0, moved = 0;
        const LiveQuotes live;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const Indicator fresh = c.fresh(contextOf(c), step);
            if (!expectKeptIsFresh(c, kept[i], fresh)) ++stale;
            if (heldValueMoved(before[i], values(fresh)) &&
                c.key.rfind(steps[step].moves, 0) == 0) {
                ++moved;
            }
        }
        EXPECT_EQ(stale, 0u) << "of " << cases.size() << " kept objects";
        // The step moves the values the objects held, so a kept object that
        // does not follow it shows.
        EXPECT_GT(moved, 0u) << "of the kept " << steps[step].moves << " objects";
    }
}

// The market before the steps: the newest day's 5-minute bars up to 14:35.
Bars startingBars(const Bars& full) {
    Bars out = full;
    for (auto& [code, types] : out) types[KQuery::MIN5] = upTo(types[KQuery::MIN5], kBeforeAppend);
    return out;
}

TEST(KeptIndicators, FollowCorrectionsOfTheInMemoryMarket) {
    const GlobalPoolScope pool(4);
    const MarketFixture m = MarketFixture::build(correctionSpec());
    const Bars full = barsOf(m);
    const Bars start = startingBars(full);
    storeInMemory(m, start);
    const StockList& stocks = m.stocks();
    expectKeptEqualFresh(
        correctionCases(stocks, m.spec().market, stocks.size()), stocks, start,
        correctionSteps(full, stocks[0].code(), stocks[5].code(), stocks[1].code()),
        [&](const Bars& b) { storeInMemory(m, b); });
}

TEST(KeptIndicators, FollowCorrectionsOfTheMarketReadThroughLedgerlink) {
    QVX_REQUIRE_CLICKHOUSE();
    const GlobalPoolScope pool(4);
    MarketRoad road(correctionSpec());
    road.use(Road::Ledgerlink);
    const StockList stocks = roadStocks(road);
    ASSERT_TRUE(readThroughDrivers(stocks));
    const Bars full = barsOf(road.fixture());
    const Bars start = startingBars(full);
    Bars stored = full;
    auto store = [&](const Bars& b) {
        storeOnServer(road, stored, b);
        stored = b;
    };
    store(start);
    // Ranks of two stocks: every kept and fresh one reads its bars from the
    // server.
    expectKeptEqualFresh(
        correctionCases(stocks, road.market(), 2), stocks, start,
        correctionSteps(full, stocks[0].code(), stocks[5].code(), stocks[1].code()), store);
}

}  // namespace
}  // namespace cp_test::corrections
