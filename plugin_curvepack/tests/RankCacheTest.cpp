// The rank result cache and its key, tested from inside: this program
// compiles the rank indicator itself, so the process-wide cache it reaches is
// its own. The key, engine reuse across the stocks of a block, the
// misses, pruning with the second chance, the live case, unloading the
// plug-in, sixteen threads ranking at once, and the bars read on the driver
// road.
#include "IRank.h"
#include "RankFactorCache.h"
#include "rank_market.h"

#include "quanvex/SpotAgent.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/multifactor/MultiFactorBase.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/testing/SecondsDriver.h"
#include "quanvex/tests/pool_testing.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qvx;
using rank_test::RankMarket;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Four stocks over twelve days whose order changes with the window: A rises,
// B falls, C stays, D swings.
std::vector<std::vector<double>> closes() {
    std::vector<std::vector<double>> c(4);
    for (int d = 0; d < 12; ++d) {
        c[0].push_back(1.0 + d);
        c[1].push_back(12.0 - d);
        c[2].push_back(6.25);
        c[3].push_back(d % 2 ? 11.0 : 2.0);
    }
    return c;
}

// CLOSE under a count: objects alive, and calculations on a stock's bars.
class ICountedClose : public IndicatorImp {
public:
    static std::atomic<int> alive;
    static std::atomic<int> stockCalculations;

    ICountedClose() : IndicatorImp("COUNTED", 1) {
        m_need_context = true;
        ++alive;
    }
    ~ICountedClose() override { --alive; }

protected:
    void _calculate(const Indicator&) override {
        const KData& k = getContext();
        _readyBuffer(k.size(), 1);
        if (!k.empty()) ++stockCalculations;
        for (size_t i = 0; i < k.size(); ++i) _set(k[i].closePrice, i);
        m_discard = 0;
    }
    IndicatorImpPtr _clone() override { return std::make_shared<ICountedClose>(); }
};
std::atomic<int> ICountedClose::alive{0};
std::atomic<int> ICountedClose::stockCalculations{0};

// The key's bytes as a list.
class Bytes final : public RankKeySink {
public:
    void feed(const void* p, size_t n) override { text.append(static_cast<const char*>(p), n); }
    std::string text;
};

std::vector<double> values(const Indicator& ind) {
    const double* x = ind.data(0);
    return x ? std::vector<double>(x, x + ind.size()) : std::vector<double>();
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    }
    return true;
}

MultiFactorPtr dummyEngine() { return MF_EqualWeight({}, KQuery(), Stock()); }

class RankCache : public ::testing::Test {
protected:
    void SetUp() override {
        market = rank_test::buildRankMarket(closes());
        rankFactorCache().clear();
    }
    void TearDown() override {
        rankFactorCache().clear();
        getGlobalSpotAgent().setRunning(false);
    }

    Indicator makeRank(const Block& block, int mode = 0, const std::string& mkt = "SH",
                       bool fill = true) const {
        auto imp = std::make_shared<IRank>();
        imp->setParam<Block>("block", block);
        imp->setParam<int>("mode", mode);
        imp->setParam<std::string>("market", mkt);
        imp->setParam<bool>("fill_null", fill);
        return Indicator(imp);
    }
    static const IRank& irank(const Indicator& r) {
        return dynamic_cast<const IRank&>(*r.getImp());
    }
    Indicator rankOf(const Indicator& r, const Indicator& formula, size_t stock,
                     const KQuery& q = KQueryByIndex(0)) const {
        return r(formula)(market.stocks()[stock].getKData(q));
    }
    // The date query a rank builds from the calendar.
    KQuery dateQuery() const {
        const DatetimeList& days = market.days();
        return KQueryByDate(days.front(), days.back() + Seconds(86400), KQuery::DAY);
    }
    uint64_t keyOf(const Indicator& r, const Indicator& formula,
                   const std::string& mkt = "SH") const {
        uint64_t key = 0;
        EXPECT_TRUE(irank(r)._rankCacheKey(dateQuery(), mkt, formula, key));
        return key;
    }

    GlobalPoolScope pool{4};
    RankMarket market;
    RankFactorCache& cache = rankFactorCache();
};

// The key is one for equal inputs and another for any input that differs:
// the query, and in the formula each node's identity (a clone keeps it), its
// parameters' names, types and values, and its place in the tree. The rank's
// own parameters and the market: EveryPartOfTheKeyMisses.
TEST_F(RankCache, KeyIsEqualExactlyForEqualInputs) {
    const Indicator r = makeRank(market.block, 2, "SH", true);
    const KQuery q = dateQuery();
    auto key = [&](const Indicator& formula, const KQuery& query) {
        uint64_t k = 0;
        EXPECT_TRUE(irank(r)._rankCacheKey(query, "SH", formula, k));
        return k;
    };

    const Indicator ma = MA(CLOSE(), CVAL(2.0));
    const uint64_t base = key(ma, q);
    EXPECT_EQ(key(ma, q), base);
    EXPECT_EQ(key(ma.clone(), q), base);
    uint64_t again = 0;
    ASSERT_TRUE(irank(makeRank(market.block, 2, "SH", true))._rankCacheKey(q, "SH", ma, again));
    EXPECT_EQ(again, base);
    // The key is XXH64 of the bytes that _feedRankCacheKey gives.
    Bytes bytes;
    irank(r)._feedRankCacheKey(bytes, q, "SH", ma);
    EXPECT_EQ(base, XXH64(bytes.text.data(), bytes.text.size(), 0));

    // One node, cloned, so that only its parameter differs: a value of each
    // parameter type, and a second value of that type.
    const Indicator node(std::make_shared<ICountedClose>());
    Block three("rank", "three");
    for (size_t s = 0; s < 3; ++s) three.add(market.stocks()[s]);
    const Stock& first = market.stocks()[0];
    const Stock& second = market.stocks()[1];
    const Datetime day = market.days().front();
    const Datetime next = market.days().back();
    struct Case {
        const char* name;
        std::function<void(Indicator&)> set;
    };
    const std::vector<Case> cases = {
        {"no parameter", [](Indicator&) {}},
        {"bool", [](Indicator& f) { f.setParam<bool>("p", true); }},
        {"bool, other value", [](Indicator& f) { f.setParam<bool>("p", false); }},
        {"int", [](Indicator& f) { f.setParam<int>("p", 2); }},
        {"int, other value", [](Indicator& f) { f.setParam<int>("p", 3); }},
        {"int, other name", [](Indicator& f) { f.setParam<int>("q", 2); }},
        {"double", [](Indicator& f) { f.setParam<double>("p", 2.0); }},
        {"double, other value", [](Indicator& f) { f.setParam<double>("p", 2.5); }},
        {"string", [](Indicator& f) { f.setParam<std::string>("p", "2"); }},
        {"string, other value", [](Indicator& f) { f.setParam<std::string>("p", "3"); }},
        {"Datetime", [&](Indicator& f) { f.setParam<Datetime>("p", day); }},
        {"Datetime, other value", [&](Indicator& f) { f.setParam<Datetime>("p", next); }},
        {"Stock", [&](Indicator& f) { f.setParam<Stock>("p", first); }},
        {"Stock, other value", [&](Indicator& f) { f.setParam<Stock>("p", second); }},
        {"Block", [&](Indicator& f) { f.setParam<Block>("p", market.block); }},
        {"Block, other value", [&](Indicator& f) { f.setParam<Block>("p", three); }},
        {"KQuery", [](Indicator& f) { f.setParam<KQuery>("p", KQueryByIndex(0, 5)); }},
        {"KQuery, other value", [](Indicator& f) { f.setParam<KQuery>("p", KQueryByIndex(1, 5)); }},
        {"KData", [&](Indicator& f) { f.setParam<KData>("p", first.getKData(q)); }},
        {"KData, other value", [&](Indicator& f) { f.setParam<KData>("p", second.getKData(q)); }},
        {"PriceList", [](Indicator& f) { f.setParam<PriceList>("p", {2.0}); }},
        {"PriceList, other value",
         [](Indicator& f) {
             f.setParam<PriceList>("p", {2.0, 3.0});
         }},
        {"DatetimeList", [&](Indicator& f) { f.setParam<DatetimeList>("p", {day}); }},
        {"DatetimeList, other value",
         [&](Indicator& f) {
             f.setParam<DatetimeList>("p", {day, next});
         }},
    };
    std::map<uint64_t, std::string> seen = {{base, "MA(CLOSE(), CVAL(2.0))"}};
    auto differs = [&](uint64_t k, const std::string& name) {
        const auto [at, fresh] = seen.emplace(k, name);
        EXPECT_TRUE(fresh) << name << " has the key of " << at->second;
    };
    for (const Case& c : cases) {
        Indicator formula = node.clone();
        c.set(formula);
        differs(key(formula, q), c.name);
        // Set again from scratch: the same key.
        Indicator same = node.clone();
        c.set(same);
        EXPECT_EQ(key(same, q), key(formula, q)) << c.name;
    }

    // Another query; an equal formula made anew, whose nodes are others; the
    // same nodes in other places.
    differs(key(ma, KQueryByDate(market.days().front(), market.days().back(), KQuery::DAY)),
            "another query");
    differs(key(MA(CLOSE(), CVAL(2.0)), q), "MA(CLOSE(), CVAL(2.0)) made anew");
    const Indicator a = CLOSE();
    const Indicator b = CVAL(2.0);
    differs(key(a + b, q), "CLOSE + CVAL");
    differs(key(b + a, q), "CVAL + CLOSE");
    // A node fed as a left or as a right node feeds other bytes; no node
    // feeds none.
    Bytes left, right, none;
    IRank::_hashIndicatorTree(left, a.getImp().get(), 1);
    IRank::_hashIndicatorTree(right, a.getImp().get(), 2);
    EXPECT_NE(left.text, right.text);
    IRank::_hashIndicatorTree(none, nullptr, 1);
    EXPECT_TRUE(none.text.empty());
}

TEST_F(RankCache, EveryStockOfTheBlockUsesOneEngine) {
    const Indicator counted(std::make_shared<ICountedClose>());
    const Indicator r = makeRank(market.block);
    ICountedClose::stockCalculations = 0;
    const Indicator first = rankOf(r, counted, 0);
    // The formula on the context, then on each of the block's 4 stocks.
    EXPECT_EQ(ICountedClose::stockCalculations, 5);
    ASSERT_EQ(cache.size(), 1u);
    MultiFactorPtr engine;
    ASSERT_TRUE(cache.tryGet(keyOf(r, counted), engine));

    const Indicator second = rankOf(r, counted, 2);
    EXPECT_EQ(ICountedClose::stockCalculations, 6);  // the context alone
    ASSERT_EQ(cache.size(), 1u);
    MultiFactorPtr again;
    ASSERT_TRUE(cache.tryGet(keyOf(r, counted), again));
    EXPECT_EQ(again.get(), engine.get());
    // A rises from the bottom to the top.
    EXPECT_TRUE(same(values(first), {4, 4, 3, 4, 3, 4, 1, 2, 1, 2, 1, 1}));
    EXPECT_EQ(values(second).size(), 12u);
}

// A bar that changes without adding a calendar date (the bar of an open
// period, a correction) leaves the key as it was: the engine of the earlier
// bars is not used, and the new one replaces it under the key.
TEST_F(RankCache, ChangedBarsReplaceTheEngineUnderItsKey) {
    const Indicator r = makeRank(market.block);
    const Indicator close = CLOSE();
    const std::vector<double> before = values(rankOf(r, close, 0));
    MultiFactorPtr first;
    ASSERT_TRUE(cache.tryGet(keyOf(r, close), first));
    ASSERT_EQ(before.back(), 1.0);

    // D closes the last day above every other stock.
    std::vector<std::vector<double>> c = closes();
    c[3].back() = 1000.0;
    rank_test::setDayCloses(market.stocks()[3], market.days(), c[3]);
    const std::vector<double> after = values(rankOf(r, close, 0));
    EXPECT_EQ(after.back(), 2.0);
    EXPECT_TRUE(same(after, values(rankOf(r, CLOSE(), 0))));  // a fresh formula's ranks
    // This key, its engine replaced, and the fresh formula's.
    EXPECT_EQ(cache.size(), 2u);
    MultiFactorPtr second;
    ASSERT_TRUE(cache.tryGet(keyOf(r, close), second));
    EXPECT_NE(second.get(), first.get());
}

TEST_F(RankCache, EveryPartOfTheKeyMisses) {
    Stock szIndex("SZ", "000001", "SZ index");
    szIndex.setKRecordList(KQuery::DAY, market.fixture.index().getKRecordList(KQueryByIndex(0)));
    StockManager::instance().addStock(szIndex);
    StockManager::instance().addMarketInfo(MarketInfo("SZ", "second", "", "000001", Datetime(),
                                                      TimeDelta(), TimeDelta(), TimeDelta(),
                                                      TimeDelta()));
    Block three("rank", "three");
    for (size_t s = 0; s < 3; ++s) three.add(market.stocks()[s]);

    const Indicator ma5 = MA(CLOSE(), 5);
    // A clone keeps the originId of its original; only its parameter differs.
    Indicator ma10 = ma5.clone();
    ma10.setParam<int>("n", 10);
    ASSERT_EQ(ma10.getImp()->originId(), ma5.getImp()->originId());

    const Indicator base = makeRank(market.block);
    std::vector<double> ranked = values(rankOf(base, ma5, 0));
    ASSERT_EQ(cache.size(), 1u);
    // Another stock of the block: the same key.
    rankOf(base, ma5, 1);
    EXPECT_EQ(cache.size(), 1u);

    struct Case {
        const char* name;
        Indicator rank;
        Indicator formula;
        std::string market;
    };
    const std::vector<Case> cases = {
        {"mode", makeRank(market.block, 1), ma5, "SH"},
        {"block", makeRank(three), ma5, "SH"},
        {"fill flag", makeRank(market.block, 0, "SH", false), ma5, "SH"},
        {"market", makeRank(market.block, 0, "SZ"), ma5, "SZ"},
        {"formula parameter", base, ma10, "SH"},
    };
    std::vector<uint64_t> keys = {keyOf(base, ma5)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = cache.size();
        rankOf(c.rank, c.formula, 0);
        EXPECT_EQ(cache.size(), before + 1);
        const uint64_t key = keyOf(c.rank, c.formula, c.market);
        for (uint64_t k : keys) EXPECT_NE(key, k);
        keys.push_back(key);
    }
    // The changed clone ranks as a fresh MA(10) does, not as MA(5) did.
    const std::vector<double> by10 = values(rankOf(base, ma10, 0));
    EXPECT_TRUE(same(by10, values(rankOf(base, MA(CLOSE(), 10), 0))));
    EXPECT_FALSE(same(by10, ranked));
}

TEST(RankFactorCacheRules, PruningKeepsThe32NearestTheFront) {
    RankFactorCache c(32, 8);
    for (uint64_t k = 1; k <= 40; ++k) c.insert(k, dummyEngine());
    EXPECT_EQ(c.size(), 40u);
    c.insert(41, dummyEngine());
    std::vector<uint64_t> kept;
    for (uint64_t k = 41; k >= 10; --k) kept.push_back(k);
    EXPECT_EQ(c.keys(), kept);
    MultiFactorPtr e;
    EXPECT_FALSE(c.tryGet(9, e));
    EXPECT_TRUE(c.tryGet(10, e));

    // Capacity 0 keeps everything.
    RankFactorCache all(0, 8);
    for (uint64_t k = 1; k <= 100; ++k) all.insert(k, dummyEngine());
    EXPECT_EQ(all.size(), 100u);
}

TEST(RankFactorCacheRules, AUsedEntryGetsASecondChance) {
    RankFactorCache c(32, 8);
    for (uint64_t k = 1; k <= 40; ++k) c.insert(k, dummyEngine());
    MultiFactorPtr e;
    ASSERT_TRUE(c.tryGet(5, e));
    ASSERT_TRUE(c.tryGet(3, e));
    // Looking up moves nothing.
    EXPECT_EQ(c.keys().back(), 1u);
    // 3 is the marked key nearest the back: it moves to the front before 41
    // comes in, and the cut keeps it; 5 stays where it was and is cut.
    c.insert(41, dummyEngine());
    std::vector<uint64_t> kept = {41, 3};
    for (uint64_t k = 40; k >= 11; --k) kept.push_back(k);
    EXPECT_EQ(c.keys(), kept);
    EXPECT_FALSE(c.tryGet(5, e));
    // Its mark went with the move: the next insertion leaves it in place.
    c.insert(42, dummyEngine());
    EXPECT_EQ(c.keys()[2], 3u);

    // A present key gets the new engine, loses its mark and moves to the
    // front; the count stays.
    ASSERT_TRUE(c.tryGet(20, e));
    const MultiFactorPtr fresh = dummyEngine();
    const size_t before = c.size();
    c.insert(20, fresh);
    EXPECT_EQ(c.size(), before);
    EXPECT_EQ(c.keys().front(), 20u);
    ASSERT_TRUE(c.tryGet(20, e));
    EXPECT_EQ(e, fresh);
    c.insert(43, dummyEngine());  // 20 is marked again by that look-up
    EXPECT_EQ(c.keys()[0], 43u);
    EXPECT_EQ(c.keys()[1], 20u);

    c.clear();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_TRUE(c.keys().empty());
}

// A driver over bars the test may change, that counts the bars it gives per
// stock and K type, in reads of one stock and of many at once.
class CountingDriver final : public SecondsDriver {
public:
    struct Counts {
        std::mutex lock;
        std::map<std::string, std::map<KQuery::KType, size_t>> bars;  // by market code
    };

    CountingDriver(std::shared_ptr<Bars> bars, std::shared_ptr<Counts> counts)
        : SecondsDriver(bars), m_mutableBars(std::move(bars)), m_counts(std::move(counts)) {}

    // Copies of the stocks and the index in the stock manager, reading every
    // type through one counting driver; the driver's bars.
    static std::shared_ptr<CountingDriver> serving(const StockList& stocks,
                                                   const std::shared_ptr<Counts>& counts,
                                                   StockList& copies) {
        auto bars = std::make_shared<Bars>();
        StockList all = stocks;
        all.push_back(StockManager::instance().getMarketStock("SH"));
        for (const Stock& s : all) {
            for (const KQuery::KType& k : {KQuery::DAY, KQuery::MIN5}) {
                (*bars)[s.market_code()][k] =
                    s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
            }
        }
        auto driver = std::make_shared<CountingDriver>(bars, counts);
        copies.clear();
        for (const Stock& s : all) {
            Stock copy(s.info());
            copy.setKDataDriver(driver);
            StockManager::instance().addStock(copy);
            if (s != all.back()) copies.push_back(copy);
        }
        return driver;
    }

    KDataDriverPtr clone() override {
        return std::make_shared<CountingDriver>(m_mutableBars, m_counts);
    }
    KRecordList getKRecordList(const std::string& market, const std::string& code,
                               const KQuery& query) override {
        KRecordList got = SecondsDriver::getKRecordList(market, code, query);
        std::lock_guard<std::mutex> hold(m_counts->lock);
        m_counts->bars[market + code][query.kType()] += got.size();
        return got;
    }
    bool getKRecordListOfStocks(const std::vector<std::pair<std::string, std::string>>& stocks,
                                const KQuery& query,
                                std::unordered_map<std::string, KRecordList>& out) override {
        for (const auto& [market, code] : stocks) {
            out[market + code] = getKRecordList(market, code, query);
        }
        return true;
    }
    Bars& bars() { return *m_mutableBars; }

private:
    std::shared_ptr<Bars> m_mutableBars;
    std::shared_ptr<Counts> m_counts;
};

// On the driver road a rank reads each bar of the block once, cold (the
// engine's reads give its stamp) and kept (one read shows nothing changed);
// a step that changed none of the bars it read (a 5-minute bar, which RANK
// of CLOSE does not read) neither rebuilds nor re-ranks it, and one that
// changed a day bar of another stock does, to the values of a fresh rank.
TEST_F(RankCache, TheDriverRoadReadsEachBarOnce) {
    auto counts = std::make_shared<CountingDriver::Counts>();
    StockList stocks;
    const auto driver = CountingDriver::serving(market.stocks(), counts, stocks);
    for (const Stock& s : stocks) ASSERT_TRUE(s.readsBarsThroughDriver(KQuery::DAY));
    const Block block("rank", "driver", stocks);
    const size_t days = market.days().size();
    auto fetched = [&](const Stock& s) {
        std::lock_guard<std::mutex> hold(counts->lock);
        return counts->bars[s.market_code()][KQuery::DAY];
    };
    auto forget = [&] {
        std::lock_guard<std::mutex> hold(counts->lock);
        counts->bars.clear();
    };
    auto engineOf = [&](const Indicator& r, const Indicator& formula) {
        MultiFactorPtr engine;
        EXPECT_TRUE(cache.tryGet(keyOf(r, formula), engine));
        return engine;
    };
    const Indicator counted(std::make_shared<ICountedClose>());
    const Indicator r = makeRank(block);
    Indicator kept = MA(r(counted), 2);
    auto context = [&] { return stocks[0].getKData(KQueryByIndex(0)); };

    struct Step {
        const char* name;
        std::function<void()> change;
        bool rebuilds;
        // Bars of each stock of the block fetched at most, in days.
        size_t reads;
    };
    const std::vector<Step> steps = {
        {"cold", [] {}, true, 1},
        {"nothing changed", [] {}, false, 1},
        {"a 5-minute bar of stock 1 added",
         [&] {
             KRecordList& fives = driver->bars()["SH600001"][KQuery::MIN5];
             fives.emplace_back(market.days().back() + Minutes(9 * 60 + 35), 1, 1, 1, 1, 1, 1);
         },
         false, 1},
        {"an older day bar of stock 2 corrected",
         [&] { driver->bars()["SH600002"][KQuery::DAY][3].closePrice = 100.0; }, true, 2},
    };
    MultiFactorPtr engine;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const KData k = context();
        forget();
        ICountedClose::stockCalculations = 0;
        kept.setContext(k);
        // The context, then each of the block's stocks when the engine is built.
        EXPECT_EQ(ICountedClose::stockCalculations, step.rebuilds ? 1 + 4 : 1);
        for (const Stock& s : stocks) {
            EXPECT_LE(fetched(s), step.reads * days) << s.market_code();
            if (step.rebuilds) {
                EXPECT_GE(fetched(s), days) << s.market_code();
            }
        }
        const MultiFactorPtr now = engineOf(r, counted);
        ASSERT_TRUE(now);
        EXPECT_EQ(now == engine, !step.rebuilds);
        engine = now;
        // As a fresh rank of the same bars, bit for bit.
        const Indicator fresh = MA(makeRank(block)(CLOSE()), 2)(k);
        const std::vector<double> got = values(kept), want = values(fresh);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
    }
}

// The same with the 5-minute bars an aggregation in the formula reads: a
// cold rank of AGG_SUM of 5-minute closes fetches each of them once (the
// aggregation's reads give the stamp), a kept one at most once; a corrected
// 5-minute bar gives a new engine, of the values of a fresh rank.
TEST_F(RankCache, TheDriverRoadReadsEachFinerBarOnce) {
    PluginManager manager;
    auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
    ASSERT_NE(plugin, nullptr);
    // The plug-in unloads at the end, after the engines of its aggregations.
    struct Unload {
        PluginManager& manager;
        ~Unload() {
            rankFactorCache().clear();
            manager.unload("curvepack");
        }
    } unload{manager};
    auto counts = std::make_shared<CountingDriver::Counts>();
    StockList stocks;
    const auto driver = CountingDriver::serving(market.stocks(), counts, stocks);
    const DatetimeList& days = market.days();
    for (size_t s = 0; s < stocks.size(); ++s) {
        KRecordList& fives = driver->bars()[stocks[s].market_code()][KQuery::MIN5];
        for (size_t d = 0; d < days.size(); ++d) {
            const double c = closes()[s][d];
            fives.emplace_back(days[d] + Minutes(9 * 60 + 35), c, c, c, c, 1, 1);
            fives.emplace_back(days[d] + Minutes(15 * 60), c + 1, c + 1, c + 1, c + 1, 1, 1);
        }
    }
    const size_t fivesPerStock = 2 * days.size();
    const Block block("rank", "driver", stocks);
    auto fetched = [&](const Stock& s, const KQuery::KType& t) {
        std::lock_guard<std::mutex> hold(counts->lock);
        return counts->bars[s.market_code()][t];
    };
    auto forget = [&] {
        std::lock_guard<std::mutex> hold(counts->lock);
        counts->bars.clear();
    };
    auto sums = [&] {
        Parameter p;
        p.set<std::string>("ktype", KQuery::MIN5);
        return plugin->getIndicator("AGG_SUM", CLOSE(), p);
    };
    const Indicator formula = sums();
    const Indicator r = makeRank(block);
    Indicator kept = r(formula);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool rebuilds;
        size_t reads;  // fetches of each stock's bars at most
    };
    const std::vector<Step> steps = {
        {"cold", [] {}, true, 1},
        {"nothing changed", [] {}, false, 1},
        {"an older 5-minute bar of stock 2 corrected",
         [&] { driver->bars()["SH600002"][KQuery::MIN5][5].closePrice = 100.0; }, true, 2},
    };
    MultiFactorPtr engine;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const KData k = stocks[0].getKData(KQueryByIndex(0));
        forget();
        kept.setContext(k);
        for (size_t s = 0; s < stocks.size(); ++s) {
            SCOPED_TRACE(stocks[s].market_code());
            // The context's own 5-minute bars, read by its aggregation, too.
            const size_t own = s == 0 ? fivesPerStock : 0;
            EXPECT_LE(fetched(stocks[s], KQuery::MIN5), step.reads * fivesPerStock + own);
            EXPECT_LE(fetched(stocks[s], KQuery::DAY), step.reads * days.size());
        }
        MultiFactorPtr now;
        ASSERT_TRUE(cache.tryGet(keyOf(r, formula), now));
        EXPECT_EQ(now == engine, !step.rebuilds);
        engine = now;
        const Indicator fresh = makeRank(block)(sums())(k);
        const std::vector<double> got = values(kept), want = values(fresh);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
        EXPECT_FALSE(std::isnan(got.back()));
    }
}

TEST_F(RankCache, TheLiveCaseNeitherReadsNorFills) {
    const Indicator close = CLOSE();
    const Indicator r = makeRank(market.block);
    const std::vector<double> truth = values(rankOf(r, close, 0));
    // The stamp of the block's K data that the rank's engine was stored with.
    MultiFactorPtr calculated;
    RankBarsStampPtr stamp;
    ASSERT_TRUE(cache.tryGet(keyOf(r, close), calculated, stamp));
    cache.clear();

    // An engine ranking the other way round, under the key this rank uses
    // and with the stamp of the K data it holds.
    MultiFactorPtr planted =
        MF_EqualWeight(market.block.getStockList(), dateQuery(), market.fixture.index());
    planted->setRefFactorSet(FactorSet({CVAL(1.0) / CLOSE()}, KQuery::DAY));
    planted->calculate();
    cache.insert(keyOf(r, close), planted, stamp);
    const std::vector<double> reversed = values(rankOf(r, close, 0));
    ASSERT_FALSE(same(reversed, truth));

    const KQuery closed = dateQuery();
    getGlobalSpotAgent().setRunning(true);
    EXPECT_TRUE(same(values(rankOf(r, close, 0)), truth));  // open query, agent running
    EXPECT_EQ(cache.size(), 1u);
    MultiFactorPtr held;
    ASSERT_TRUE(cache.tryGet(keyOf(r, close), held));
    EXPECT_EQ(held, planted);
    // Nothing is stored either, under a new formula.
    const Indicator other = CLOSE();
    EXPECT_TRUE(same(values(rankOf(r, other, 0)), truth));
    EXPECT_EQ(cache.size(), 1u);
    // A closed query is not live.
    EXPECT_TRUE(same(values(rankOf(r, close, 0, closed)), reversed));
    getGlobalSpotAgent().setRunning(false);
    EXPECT_TRUE(same(values(rankOf(r, close, 0)), reversed));
}

TEST_F(RankCache, SixteenThreadsRankAtOnce) {
    // Expected values through a formula of their own, so that the threads
    // start from a cache that knows nothing of theirs.
    const Indicator probe = CLOSE();
    std::vector<std::vector<std::vector<double>>> expected(3);
    for (int mode = 0; mode < 3; ++mode) {
        for (size_t s = 0; s < 4; ++s) {
            expected[mode].push_back(values(rankOf(makeRank(market.block, mode), probe, s)));
        }
    }
    cache.clear();
    // One formula all threads share and one per thread: with three modes,
    // 51 keys, so the cache prunes while the others look up.
    const Indicator shared = CLOSE();
    std::vector<Indicator> own;
    for (int t = 0; t < 16; ++t) own.push_back(CLOSE());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < 3 * 4; ++i) {
                    const int mode = (i + t) % 3;
                    const size_t s = size_t(i + t) % 4;
                    const Indicator r = makeRank(market.block, mode);
                    const Indicator& f = i % 2 ? shared : own[t];
                    if (!same(values(rankOf(r, f, s)), expected[mode][s])) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(cache.size(), 40u);
}

TEST(RankCacheUnload, UnloadingThePlugInClearsItsCache) {
    const RankMarket market = rank_test::buildRankMarket(closes());
    GlobalPoolScope pool(2);
    PluginManager manager;
    auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
    ASSERT_NE(plugin, nullptr);
    const int before = ICountedClose::alive;
    {
        Parameter p;
        p.set("block", market.block);
        const Indicator counted(std::make_shared<ICountedClose>());
        const Indicator r = plugin->getIndicator("RANK", p);
        const Indicator v = r(counted)(market.stocks()[0].getKData(KQueryByIndex(0)));
        EXPECT_EQ(v.get(11), 1.0);
    }
    // The plug-in's cache still holds the engine, and the engine the formula.
    EXPECT_GT(ICountedClose::alive, before);
    manager.unload("curvepack");
    EXPECT_EQ(ICountedClose::alive, before);
}

}  // namespace
