// Tests of Factor and FactorSet as values, the multi-factor engine and the
// spot agent.

#include "indicator_fixture.h"

#include "quanvex/SpotAgent.h"
#include "quanvex/multifactor/MultiFactorBase.h"
#include "quanvex/tests/pool_testing.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

using namespace qvx;
using namespace qvx_test;

namespace {

// Four stocks over six market days: A and B close alike (a tie), C above them,
// D does not trade on days 2 and 3.
class MultiFactor : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        const KRecordList days = dayBars(Datetime(2024, 3, 4), 6, [](size_t i) { return 1.0; });
        sh = addMarketSH(days);
        a = addDayStock("SZ", "00000A", dayBars(days[0].datetime, 6, [](size_t) { return 10.0; }));
        b = addDayStock("SZ", "00000B", dayBars(days[0].datetime, 6, [](size_t) { return 10.0; }));
        c = addDayStock("SZ", "00000C",
                        dayBars(days[0].datetime, 6, [](size_t i) { return 9.0 + double(i); }));
        KRecordList dd = dayBars(days[0].datetime, 6, [](size_t i) { return 20.0 - double(i); });
        dd.erase(dd.begin() + 2, dd.begin() + 4);
        d = addDayStock("SZ", "00000D", dd);
        query = KQueryByIndex(0);
    }

    static std::vector<std::string> order(const ScoreRecordList& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.stock.code());
        return out;
    }

    // Stocks closing at `closes` on all six days, ranked by their close:
    // every date's list and every stock's places are those of the stable
    // order (the highest first, NaN last), and the counts of scores leave out
    // the NaN ones.
    void expectStableOrder(const std::vector<double>& closes, const char* prefix);

    Stock sh, a, b, c, d;
    KQuery query;
};

TEST_F(MultiFactor, ScoresAreSortedWithNaNLastAndTiesInEngineOrder) {
    auto mf = MF_EqualWeight({a, b, c, d}, query, sh, 5, true, 0, false);
    mf->setRefFactorSet(FactorSet({CLOSE()}, KQuery::DAY));
    // No calculate(): the getters calculate.
    const auto& dates = mf->getDatetimeList();
    EXPECT_EQ(dates, sh.getDatetimeList(query));
    const auto& scores = mf->getAllScores();
    ASSERT_EQ(scores.size(), 6u);
    // Day 0: D 20, A 10, B 10 (list order), C 9.
    EXPECT_EQ(order(scores[0]), (std::vector<std::string>{"00000D", "00000A", "00000B", "00000C"}));
    // Day 2: C 11 > A = B 10; D has no bar.
    EXPECT_EQ(order(scores[2]), (std::vector<std::string>{"00000C", "00000A", "00000B", "00000D"}));
    EXPECT_TRUE(std::isnan(scores[2][3].value));
    EXPECT_DOUBLE_EQ(scores[2][0].value, 11.0);

    // The other engine order breaks the tie the other way.
    auto reversed = MF_EqualWeight({d, c, b, a}, query, sh);
    reversed->setRefFactorSet(FactorSet({CLOSE()}, KQuery::DAY));
    EXPECT_EQ(order(reversed->getAllScores()[2]),
              (std::vector<std::string>{"00000C", "00000B", "00000A", "00000D"}));
}

TEST_F(MultiFactor, PositionsTellWhereEachStockStandsInTheLists) {
    // B twice: its positions are those of its first record.
    auto mf = MF_EqualWeight({a, b, c, d, b}, query, sh);
    mf->setRefFactorSet(FactorSet({CLOSE()}, KQuery::DAY));
    const auto& scores = mf->getAllScores();
    const auto& valued = mf->getValuedCounts();
    ASSERT_EQ(valued.size(), scores.size());
    for (const Stock& s : {a, b, c, d}) {
        const auto& pos = mf->getScorePositions(s);
        ASSERT_EQ(pos.size(), scores.size()) << s.code();
        for (size_t day = 0; day < scores.size(); ++day) {
            size_t first = 0;
            while (scores[day][first].stock != s) ++first;
            EXPECT_EQ(pos[day], first) << s.code() << " day " << day;
        }
    }
    for (size_t day = 0; day < scores.size(); ++day) {
        size_t n = 0;
        while (n < scores[day].size() && !std::isnan(scores[day][n].value)) ++n;
        EXPECT_EQ(valued[day], n) << day;
    }
    EXPECT_EQ(valued[0], 5u);
    EXPECT_EQ(valued[2], 4u);  // D has no bar
    EXPECT_TRUE(mf->getScorePositions(sh).empty());
    EXPECT_TRUE(mf->getScorePositions(Stock()).empty());
}

// The order of a date across signs, zeros of both signs, infinities, tiny
void MultiFactor::expectStableOrder(const std::vector<double>& closes, const char* prefix) {
    StockList stocks;
    for (size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i];
        stocks.push_back(addDayStock("SZ", fmt::format("{}{:04d}", prefix, i),
                                     dayBars(Datetime(2024, 3, 4), 6, [c](size_t) { return c; })));
    }
    std::vector<size_t> want(closes.size());
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&](size_t x, size_t y) {
        const double u = closes[x], v = closes[y];
        if (std::isnan(u) || std::isnan(v)) return !std::isnan(u) && std::isnan(v);
        return u > v;
    });
    const size_t valued =
        std::count_if(closes.begin(), closes.end(), [](double c) { return !std::isnan(c); });
    auto mf = MF_EqualWeight(stocks, query, sh);
    mf->setRefFactorSet(FactorSet({CLOSE()}, KQuery::DAY));
    const auto& scores = mf->getAllScores();
    ASSERT_EQ(scores.size(), 6u);
    for (size_t d = 0; d < scores.size(); ++d) {
        ASSERT_EQ(scores[d].size(), closes.size());
        for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(scores[d][r].stock, stocks[want[r]]) << d << " " << r;
            ASSERT_EQ(mf->getScorePositions(stocks[want[r]])[d], r) << d << " " << r;
        }
        EXPECT_EQ(mf->getValuedCounts()[d], valued);
    }
}

// values, NaN and ties: the highest score first, -0 and +0 as one score,
// equal scores and NaN ones in the stock list's order, NaN last. Scores
// alike in their leading bits but not equal (5, the next double above it,
// 5 + 1e-12) are told apart as well.
TEST_F(MultiFactor, RanksEveryKindOfScoreAsTheStableOrderDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double above5 = std::nextafter(5.0, 6.0);
    expectStableOrder({-0.0, 0.0, 5.0, -5.0, inf, -inf, nan, 5.0, 1e-300, above5, -1e-300, 0.0, nan,
                       1e300, 4.999999999999999, 5.0 + 1e-12, above5, -5.0 - 1e-12},
                      "10");
}

// Many scores of one scale, as a market's closes are, with ties, some NaN
// and some one step of a double above a tie.
TEST_F(MultiFactor, RanksScoresOfOneScaleAsTheStableOrderDoes) {
    std::vector<double> closes;
    for (size_t i = 0; i < 300; ++i) {
        const double c = i % 37 == 5 ? std::numeric_limits<double>::quiet_NaN()
                                     : 10.0 + double((i * 7919) % 150) / 100.0;
        closes.push_back(i % 11 == 3 ? std::nextafter(c, 100.0) : c);
    }
    expectStableOrder(closes, "20");
}

TEST_F(MultiFactor, EqualWeightIsTheMeanOfTheFactors) {
    auto mf = MF_EqualWeight({a, c}, query, sh);
    mf->setRefFactorSet(FactorSet({CLOSE(), CVAL(2.0)}, KQuery::DAY));
    mf->calculate();
    const auto& day5 = mf->getAllScores()[5];
    EXPECT_EQ(day5[0].stock, c);
    EXPECT_DOUBLE_EQ(day5[0].value, (14.0 + 2.0) / 2);
    EXPECT_DOUBLE_EQ(day5[1].value, (10.0 + 2.0) / 2);

    // A new factor set drops the old result.
    mf->setRefFactorSet(FactorSet({OPEN()}, KQuery::DAY));
    EXPECT_DOUBLE_EQ(mf->getAllScores()[5][0].value, 13.5);
}

TEST_F(MultiFactor, OneEngineServesManyThreads) {
    GlobalPoolScope pool(4);
    auto mf = MF_EqualWeight({a, b, c, d}, query, sh);
    mf->setRefFactorSet(FactorSet({MA(CLOSE(), 2)}, KQuery::DAY));
    // The first reads race to calculate; all see one result.
    std::vector<std::thread> readers;
    std::vector<std::vector<std::string>> seen(8);
    for (size_t t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (const auto& list : mf->getAllScores()) {
                for (const auto& s : order(list)) seen[t].push_back(s);
            }
        });
    }
    for (auto& r : readers) r.join();
    for (size_t t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen[0].size(), 24u);
}

TEST_F(MultiFactor, FactorSetOfIndicators) {
    Indicator ma = MA(CLOSE(), 5);
    FactorSet fs({ma, CLOSE()}, KQuery::MIN);
    EXPECT_EQ(fs.ktype(), KQuery::MIN);
    EXPECT_TRUE(fs.name().empty());
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs.getAllFactors()[0].name(), "MA");
    EXPECT_EQ(fs.getAllFactors()[1].name(), "CLOSE");
    EXPECT_NE(fs.getAllFactors()[0].formula().getImp(), ma.getImp());
    EXPECT_EQ(fs.getAllFactors()[0].ktype(), KQuery::MIN);

    FactorSet named("abc", KQuery::DAY);
    named.add(Factor("X", CLOSE()));
    named.add(Factor("X", CLOSE()));  // duplicates are kept
    EXPECT_EQ(named.name(), "abc");
    EXPECT_EQ(named.size(), 2u);
    EXPECT_THROW(named.add(Factor("Y", CLOSE(), KQuery::WEEK)), qvx::exception);
    EXPECT_EQ(named.size(), 2u);
}

TEST_F(MultiFactor, FactorsAreValuesAndNameTheirOwnFormula) {
    Indicator ind = MA(CLOSE(), 5);
    Factor fa("A", ind), fb("B", ind);
    EXPECT_EQ(fa.formula().name(), "A");
    EXPECT_EQ(fb.formula().name(), "B");
    EXPECT_EQ(ind.name(), "MA");
    EXPECT_EQ(fa.formula().formula(), "A(CLOSE())");

    Factor copy = fa;
    copy.formula(OPEN());
    copy.block(Block("cat", "name"));
    copy.name("C");
    EXPECT_EQ(fa.formula().name(), "A");
    EXPECT_EQ(fa.formula().getImp()->getRightNode()->name(), "CLOSE");
    EXPECT_EQ(fa.block().name(), "");
    EXPECT_EQ(copy.formula().name(), "C");

    Factor none;
    EXPECT_EQ(none.name(), "");
    EXPECT_EQ(none.ktype(), KQuery::DAY);
    EXPECT_TRUE(none.formula().empty());
    EXPECT_TRUE(none.startDate().isNull() && none.createAt().isNull() && none.updateAt().isNull());
    EXPECT_FALSE(none.needSaveValue());
    EXPECT_EQ(none.recoverType(), KQuery::NO_RECOVER);
}

TEST_F(MultiFactor, FactorValuesAreCalculatedPerStock) {
    Factor f("MA2", MA(CLOSE(), 2));
    auto serial = f.getValues({a, c, d}, query, false, false, false, false, {});
    ASSERT_EQ(serial.size(), 3u);
    EXPECT_TRUE(sameValues(values(serial[1]), values(MA(CLOSE(), 2)(c.getKData(query)))));
    EXPECT_EQ(serial[2].size(), 4u);
    {
        GlobalPoolScope pool(2);
        auto pooled = f.getValues({a, c, d}, query, false, false, false, true, {});
        for (size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(sameValues(values(pooled[i]), values(serial[i])));
    }
    // Aligned to the calendar; a stock without K data gets NaN there.
    Stock none = addDayStock("SZ", "00000E", {});
    auto aligned = f.getValues({d, none}, query, true, true, true);
    EXPECT_TRUE(sameValues(values(aligned[0]), {NaN, 19.5, NaN, NaN, 17.5, 15.5}));
    EXPECT_EQ(aligned[1].size(), 6u);
    EXPECT_EQ(aligned[1].discard(), 6u);
}

TEST(SpotAgent, SwitchesForTests) {
    SpotAgent& agent = getGlobalSpotAgent();
    EXPECT_FALSE(agent.isRunning());
    agent.setRunning(true);
    EXPECT_TRUE(getGlobalSpotAgent().isRunning());
    agent.setRunning(false);
    EXPECT_FALSE(agent.isRunning());
}

}  // namespace
