// Formulas a quant keeps in a running process whose nodes one to three levels
// below the top read more than their context's own bars (RANK, CONTEXT,
// AGG_SUM, WITHKTYPE, a GROUP_SUM of a rank), through unary, binary and
// curvepack nodes, given the re-read K data after changes of bars that are
// not the context's own: older day bars of another stock of the block
// corrected, a late day bar of that stock, the rest of the newest day's
// 5-minute bars, and removed day and 5-minute bars. After each change every
// kept formula equals, bit for bit, a fresh one made on the same K data; on
// the in-memory fixture and on the market imported into the test server and
// read through ledgerlink. Besides, every group kind by day over the last
// 150 5-minute bars and over all of them, kept while the newest two day bars
// are removed under their 5-minute bars and stored again.
#include "curvepack_fixture.h"
#include "kept_market.h"
#include "kept_objects.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/Block.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

// A namespace of its own: the road tests compile in batches of files.
namespace cp_test::chains {
namespace {

using namespace cp_test::kept;
using qvx::test::MarketRoad;
using qvx::test::Road;

// Six stocks over 24 trading days, Monday 11 March to Thursday 11 April
// 2024. The kept formulas are the first stock's; the other stock is the last.
MarketSpec chainSpec() { return MarketSpec{6, Datetime(2024, 3, 11), 24, true}; }
constexpr size_t kFirst = 0, kOther = 5;

// The newest day's 5-minute bars stored before the rest of them.
const Datetime kBeforeAppend(2024, 4, 11, 14, 35);
// The other stock's day bar stored late, when the calendar and the other
// stocks are past it.
const Datetime kLateDay(2024, 4, 3);

// What a formula reads besides its context's bars, and so which changes
// move it.
enum Reads : unsigned { kRanks = 1, kOtherStock = 2, kFinerBars = 4 };

struct Chain {
    KeptCase c;
    unsigned reads;
};

struct Change {
    const char* name;
    // The formulas whose fresh values the change moves: some of each kind.
    unsigned moves;
    std::function<void(Bars&)> change;
};

std::vector<Change> changes(const Bars& full, const std::string& first, const std::string& other) {
    std::vector<Change> out;
    out.push_back({"older day bars of another stock corrected", kRanks | kOtherStock,
                   [first, other](Bars& b) {
                       // The other stock's close taken to the other side of the
                       // first stock's, so that the first stock's place moves.
                       for (const Datetime& d : {Datetime(2024, 3, 13), Datetime(2024, 3, 29)}) {
                           const double close = barAt(b[first][KQuery::DAY], d)->closePrice;
                           KRecord* r = barAt(b[other][KQuery::DAY], d);
                           r->closePrice = r->closePrice < close ? 2 * close : close / 2;
                           r->lowPrice = std::min(r->lowPrice, r->closePrice);
                           r->highPrice = std::max(r->highPrice, r->closePrice);
                       }
                   }});
    out.push_back({"a late day bar of another stock", kRanks | kOtherStock, [full, other](Bars& b) {
                       KRecordList& days = b[other][KQuery::DAY];
                       const KRecordList& all = full.at(other).at(KQuery::DAY);
                       const auto late = std::find_if(all.begin(), all.end(), [](const KRecord& r) {
                           return r.datetime == kLateDay;
                       });
                       const auto at = std::find_if(days.begin(), days.end(), [](const KRecord& r) {
                           return kLateDay < r.datetime;
                       });
                       days.insert(at, *late);
                   }});
    out.push_back({"the rest of the newest day's 5-minute bars", kFinerBars, [full](Bars& b) {
                       for (auto& [code, types] : b) {
                           for (const KRecord& r : full.at(code).at(KQuery::MIN5)) {
                               if (kBeforeAppend < r.datetime) types[KQuery::MIN5].push_back(r);
                           }
                       }
                   }});
    out.push_back(
        {"older day and 5-minute bars removed", kRanks | kOtherStock | kFinerBars,
         [first, other](Bars& b) {
             auto drop = [&](const std::string& code, const KQuery::KType& k, const Datetime& d) {
                 KRecordList& bars = b[code][k];
                 bars.erase(std::remove_if(bars.begin(), bars.end(),
                                           [d](const KRecord& r) { return r.datetime == d; }),
                            bars.end());
             };
             drop(other, KQuery::DAY, Datetime(2024, 3, 20));
             drop(other, KQuery::MIN5, Datetime(2024, 4, 2, 10, 0));
             drop(first, KQuery::MIN5, Datetime(2024, 4, 9, 10, 30));
         }});
    return out;
}

// Before the changes: the newest day's 5-minute bars up to 14:35, the other
// stock without its late day bar.
Bars startingBars(const Bars& full, const std::string& other) {
    Bars out = full;
    for (auto& [code, types] : out) types[KQuery::MIN5] = upTo(types[KQuery::MIN5], kBeforeAppend);
    KRecordList& days = out[other][KQuery::DAY];
    days.erase(std::remove_if(days.begin(), days.end(),
                              [](const KRecord& r) { return r.datetime == kLateDay; }),
               days.end());
    return out;
}

// The formulas, made without a context and bound to one as a whole; the
// ranks place the first stock in a block of every stock, in percent of the
// stocks ranked on each date, which every stock that comes or goes moves.
std::vector<Chain> chains(const StockList& stocks, const std::string& market) {
    const Block block("kept", "all", stocks);
    const Parameter p = params("block", block, "mode", 3, "market", market);
    auto rank = [p](const Indicator& in) { return plugin().getIndicator("RANK", p)(in); };
    auto aggSum = [](const Indicator& in) {
        return plugin().getIndicator("AGG_SUM", in, params("ktype", KQuery::MIN5));
    };
    const Stock other = stocks[kOther];
    auto otherClose = [other](const KQuery::KType& k) {
        return CONTEXT(CLOSE()(other.getKData(KQueryByIndex(0, Null<int64_t>(), k))));
    };
    auto bound = [](std::function<Indicator()> formula) {
        return [formula](const KData& k) {
            Indicator ind = formula();
            ind.setContext(k);
            return ind;
        };
    };
    auto chain = [&](std::string key, const KQuery::KType& ctx, unsigned reads,
                     std::function<Indicator(const KData&)> make) {
        return Chain{{key + " on " + ctx, ctx, kFirst, make,
                      [make](const KData& k, size_t) { return make(k); }},
                     reads};
    };
    const KQuery::KType day = KQuery::DAY;
    return {
        chain("MA(RANK)", day, kRanks, bound([=] { return MA(rank(CLOSE()), 2); })),
        chain("MA(MA(RANK))", day, kRanks, bound([=] { return MA(MA(rank(CLOSE()), 2), 3); })),
        chain("MA(MA(MA(RANK)))", day, kRanks,
              bound([=] { return MA(MA(MA(rank(CLOSE()), 2), 3), 2); })),
        chain("MA(RANK + CLOSE)", day, kRanks,
              bound([=] { return MA(rank(CLOSE()) + CLOSE(), 2); })),
        chain("MA(ROCP(RANK, 1))", day, kRanks,
              bound([=] { return MA(ROCP(rank(CLOSE()), 1), 2); })),
        chain("MA(MA(RANK))", KQuery::WEEK, kRanks,
              bound([=] { return MA(MA(rank(CLOSE()), 2), 2); })),
        chain("GROUP_SUM(MA(RANK)) by WEEK", day, kRanks,
              [=](const KData& k) {
                  return plugin().getIndicator("GROUP_SUM", MA(rank(CLOSE()), 2)(k),
                                               params("ktype", KQuery::WEEK));
              }),
        chain("MA(GROUP_SUM(RANK + CLOSE) by WEEK)", day, kRanks, bound([=] {
                  return MA(plugin().getIndicator("GROUP_SUM", rank(CLOSE()) + CLOSE(),
                                                  params("ktype", KQuery::WEEK)),
                            2);
              })),
        chain("MA(MA(WITHKTYPE(RANK) of DAY))", KQuery::MIN15, kRanks, bound([=] {
                  return MA(MA(plugin().getIndicator("WITHKTYPE", rank(CLOSE()),
                                                     params("ktype", KQuery::DAY)),
                               2),
                            3);
              })),
        chain("MA(MA(CONTEXT(CLOSE of another stock)))", day, kOtherStock,
              bound([=] { return MA(MA(otherClose(day), 2), 3); })),
        chain("MA(CONTEXT(CLOSE of another stock) + CLOSE)", day, kOtherStock,
              bound([=] { return MA(otherClose(day) + CLOSE(), 2); })),
        chain("MA(AGG_SUM + CLOSE)", day, kFinerBars,
              bound([=] { return MA(aggSum(CLOSE()) + CLOSE(), 2); })),
        chain("MA(ROCP(AGG_SUM, 1))", day, kFinerBars,
              bound([=] { return MA(ROCP(aggSum(CLOSE()), 1), 2); })),
        chain("MA(MA(ROCP(AGG_SUM, 1)))", day, kFinerBars,
              bound([=] { return MA(MA(ROCP(aggSum(CLOSE()), 1), 2), 2); })),
        chain("MA(AGG_SUM(CONTEXT(5-minute CLOSE of another stock)))", day, kFinerBars,
              bound([=] { return MA(aggSum(otherClose(KQuery::MIN5)), 2); })),
    };
}

// The formulas made on the bars before the changes, then, at each change,
// given the re-read K data and set against fresh ones. `store` stores the bars.
void expectKeptEqualFresh(const std::vector<Chain>& chains, const StockList& stocks, Bars bars,
                          const std::vector<Change>& steps,
                          const std::function<void(const Bars&)>& store) {
    auto contextOf = [&](const Chain& c) {
        return stocks[c.c.stock].getKData(KQueryByIndex(0, Null<int64_t>(), c.c.ctx));
    };
    std::vector<Indicator> kept;
    for (const Chain& c : chains) kept.push_back(c.c.make(contextOf(c)));

    for (size_t step = 0; step < steps.size(); ++step) {
        const Change& change = steps[step];
        SCOPED_TRACE(change.name);
        change.change(bars);
        store(bars);
        std::vector<std::vector<double>> before;
        for (size_t i = 0; i < chains.size(); ++i) {
            before.push_back(values(kept[i]));
            kept[i].setContext(contextOf(chains[i]));
        }
        const LiveQuotes live;
        size_t stale = 0;
        for (unsigned kind : {kRanks, kOtherStock, kFinerBars}) {
            size_t moved = 0;
            for (size_t i = 0; i < chains.size(); ++i) {
                const Chain& c = chains[i];
                if (!(c.reads & kind)) continue;
                const Indicator fresh = c.c.fresh(contextOf(c), step);
                if (!expectKeptIsFresh(c.c, kept[i], fresh)) ++stale;
                if (heldValueMoved(before[i], values(fresh))) ++moved;
            }
            // The change moves values the formulas held, so a kept formula
            // that does not follow it shows.
            if (change.moves & kind) {
                EXPECT_GT(moved, 0u) << "of the formulas of kind " << kind;
            }
        }
        EXPECT_EQ(stale, 0u) << "of " << chains.size() << " kept formulas";
    }
}

// Every group kind by DAY of the first stock's 5-minute closes, over its last
// 150 5-minute bars (a query by index from the end) and over all of them,
// kept while its newest two day bars are removed under their 5-minute bars
// and stored again.
void expectKeptGroupsFollowTheirDays(const StockList& stocks, Bars bars,
                                     const std::function<void(const Bars&)>& store) {
    const std::string code = stocks[kFirst].code();
    const KRecordList days = bars.at(code).at(KQuery::DAY);
    const GroupFunc runningSum = [](double* dst, const DatetimeList&, const double* src,
                                    size_t start, size_t last) {
        double sum = 0.0;
        for (size_t i = start; i <= last; ++i) dst[i] = sum += src[i];
    };
    struct Group {
        KeptCase c;
        int64_t from;
    };
    std::vector<Group> groups;
    for (int64_t from : {int64_t(-150), int64_t(0)}) {
        for (const std::string name : {"GROUP_COUNT", "GROUP_SUM", "GROUP_MEAN", "GROUP_PROD",
                                       "GROUP_MIN", "GROUP_MAX", "GROUP_FUNC"}) {
            auto make = [name, runningSum](const KData& k) {
                const Parameter p = params("ktype", KQuery::DAY);
                if (name == "GROUP_FUNC") {
                    return plugin().getGroupFuncIndicator(CLOSE()(k), runningSum, p);
                }
                const Indicator ref = name == "GROUP_PROD" ? CLOSE() / CVAL(10.0) : CLOSE();
                return plugin().getIndicator(name, ref(k), p);
            };
            groups.push_back({{fmt::format("{} from bar {}", name, from), KQuery::MIN5, kFirst,
                               make, [make](const KData& k, size_t) { return make(k); }},
                              from});
        }
    }
    auto contextOf = [&](const Group& g) {
        return stocks[kFirst].getKData(KQueryByIndex(g.from, Null<int64_t>(), KQuery::MIN5));
    };
    std::vector<Indicator> kept;
    for (const Group& g : groups) kept.push_back(g.c.make(contextOf(g)));
    const std::vector<std::pair<const char*, KRecordList>> steps = {
        {"the newest two day bars removed", KRecordList(days.begin(), days.end() - 2)},
        {"the newest two day bars stored again", days},
    };
    for (const auto& [name, dayBars] : steps) {
        SCOPED_TRACE(name);
        bars[code][KQuery::DAY] = dayBars;
        store(bars);
        size_t stale = 0, moved = 0;
        for (size_t i = 0; i < groups.size(); ++i) {
            const std::vector<double> before = values(kept[i]);
            kept[i].setContext(contextOf(groups[i]));
            const Indicator fresh = groups[i].c.fresh(contextOf(groups[i]), 0);
            if (!expectKeptIsFresh(groups[i].c, kept[i], fresh)) ++stale;
            if (heldValueMoved(before, values(fresh))) ++moved;
        }
        EXPECT_EQ(stale, 0u) << "of " << groups.size() << " kept groups";
        // Every group's values of the newest two days come and go.
        EXPECT_EQ(moved, groups.size());
    }
}

TEST(KeptChains, FollowChangesOfOtherBarsInTheInMemoryMarket) {
    const GlobalPoolScope pool(4);
    const MarketFixture m = MarketFixture::build(chainSpec());
    const StockList& stocks = m.stocks();
    const Bars full = barsOf(m);
    const std::string first = stocks[kFirst].code(), other = stocks[kOther].code();
    const Bars start = startingBars(full, other);
    storeInMemory(m, start);
    expectKeptEqualFresh(chains(stocks, m.spec().market), stocks, start,
                         changes(full, first, other), [&](const Bars& b) { storeInMemory(m, b); });
}

TEST(KeptChains, FollowChangesOfOtherBarsReadThroughLedgerlink) {
    QVX_REQUIRE_CLICKHOUSE();
    const GlobalPoolScope pool(4);
    MarketRoad road(chainSpec());
    road.use(Road::Ledgerlink);
    const StockList stocks = roadStocks(road);
    ASSERT_TRUE(readThroughDrivers(stocks));
    const Bars full = barsOf(road.fixture());
    const std::string first = stocks[kFirst].code(), other = stocks[kOther].code();
    const Bars start = startingBars(full, other);
    Bars stored = full;
    auto store = [&](const Bars& b) {
        storeOnServer(road, stored, b);
        stored = b;
    };
    store(start);
    expectKeptEqualFresh(chains(stocks, road.market()), stocks, start, changes(full, first, other),
                         store);
}

TEST(KeptChains, GroupsOverTheLastBarsFollowTheirDaysInTheInMemoryMarket) {
    const MarketFixture m = MarketFixture::build(chainSpec());
    const Bars full = barsOf(m);
    expectKeptGroupsFollowTheirDays(m.stocks(), full, [&](const Bars& b) { storeInMemory(m, b); });
}

TEST(KeptChains, GroupsOverTheLastBarsFollowTheirDaysReadThroughLedgerlink) {
    QVX_REQUIRE_CLICKHOUSE();
    MarketRoad road(chainSpec());
    road.use(Road::Ledgerlink);
    const StockList stocks = roadStocks(road);
    const Bars full = barsOf(road.fixture());
    Bars stored = full;
    expectKeptGroupsFollowTheirDays(stocks, full, [&](const Bars& b) {
        storeOnServer(road, stored, b);
        stored = b;
    });
}

}  // namespace
}  // namespace cp_test::chains
