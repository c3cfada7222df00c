// The rank indicator through the plug-in, on a market of ten stocks over
// three days: the six modes, ties, NaN scores and missing bars, the cases
// that give no ranking, the parameter checks, and the fill flag.
#include "curvepack_fixture.h"
#include "rank_market.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/Factor.h"

#include <cstring>

namespace cp_test {
namespace {

using rank_test::kNoBar;

// Day 0 is the ten records of which the last two are NaN; day 1 has stock 3
// on top, stock 0 NaN and the others tied; on day 2 stock 5 has no bar and
// the closes rise with the stock.
const std::vector<std::vector<double>> kCloses = {
    {10, NaN, 1},   {9, 5, 2}, {8, 5, 3}, {7, 7, 4},   {6, 5, 5},
    {5, 5, kNoBar}, {4, 5, 7}, {3, 5, 8}, {NaN, 5, 9}, {NaN, 5, 10},
};

// Mode 0 of every stock on its own days, and the stocks scored per day.
const std::vector<std::vector<double>> kPlaces = {
    {1, NaN, 9}, {2, 2, 8}, {3, 3, 7}, {4, 1, 6},   {5, 4, 5},
    {6, 5},      {7, 6, 4}, {8, 7, 3}, {NaN, 8, 2}, {NaN, 9, 1},
};
const std::vector<double> kScored = {8, 9, 9};

class Rank : public ::testing::Test {
protected:
    void SetUp() override { market = rank_test::buildRankMarket(kCloses); }

    Indicator rank(const Parameter& p) const { return plugin().getIndicator("RANK", p); }
    Indicator rankOf(size_t stock, const Parameter& p, const KQuery& q = KQueryByIndex(0)) const {
        return rank(p)(close)(market.stocks()[stock].getKData(q));
    }

    GlobalPoolScope pool{4};
    rank_test::RankMarket market;
    // One formula per test: engines are kept by the formula's identity, and
    // every test builds its market anew.
    Indicator close = CLOSE();
};

// Modes 1 to 5 from the 1-based place p among n scored stocks.
double fromPlace(int mode, double p, double n) {
    switch (mode) {
        case 1:
            return n - p + 1;
        case 2:
            return p / n * 100;
        case 3:
            return (n - p + 1) / n * 100;
        case 4:
            return p / n;
        case 5:
            return (n - p + 1) / n;
        default:
            return p;
    }
}

TEST_F(Rank, SixModesTiesAndMissingScores) {
    for (int mode = 0; mode <= 5; ++mode) {
        for (size_t s = 0; s < kCloses.size(); ++s) {
            SCOPED_TRACE(fmt::format("mode {} stock {}", mode, s));
            const Indicator r = rankOf(s, params("block", market.block, "mode", mode));
            std::vector<double> expected;
            for (size_t d = 0; d < kPlaces[s].size(); ++d) {
                // Stock 5 has no bar on day 2: its days are 0 and 1.
                expected.push_back(fromPlace(mode, kPlaces[s][d], kScored[d]));
            }
            EXPECT_TRUE(near(values(r), expected));
            EXPECT_EQ(r.discard(), std::isnan(expected[0]) ? 1u : 0u);
            EXPECT_EQ(r.getDatetimeList(), market.stocks()[s].getDatetimeList(KQueryByIndex(0)));
        }
    }
    // The example of ten records with the last two NaN, as literal values:
    // the 8th record and the 1st.
    const std::vector<std::pair<int, std::vector<double>>> day0 = {
        {0, {8, 1}},      {1, {1, 8}},     {2, {100, 12.5}},
        {3, {12.5, 100}}, {4, {1, 0.125}}, {5, {0.125, 1}},
    };
    for (const auto& [mode, v] : day0) {
        EXPECT_EQ(rankOf(7, params("block", market.block, "mode", mode)).get(0), v[0]) << mode;
        EXPECT_EQ(rankOf(0, params("block", market.block, "mode", mode)).get(0), v[1]) << mode;
    }
}

TEST_F(Rank, CasesWithoutARankingWarnAndGiveNaN) {
    StockManager::instance().addMarketInfo(MarketInfo("SZ", "no index", "", "000001", Datetime(),
                                                      TimeDelta(), TimeDelta(), TimeDelta(),
                                                      TimeDelta()));
    StockManager::instance().addMarketInfo(MarketInfo("sz", "no index", "", "000001", Datetime(),
                                                      TimeDelta(), TimeDelta(), TimeDelta(),
                                                      TimeDelta()));
    Block some("rank", "some");
    for (size_t s = 0; s < 5; ++s) some.add(market.stocks()[s]);
    const std::string stock7 = "Stock(SH, 600007, Fixture 600007)";
    struct Case {
        std::string name;
        Parameter params;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"block without the stock", params("block", some),
         "block not have stock: " + stock7 + ", can not calculate rank for it"},
        {"empty block", params("block", Block()),
         "block not have stock: " + stock7 + ", can not calculate rank for it"},
        {"market without a calendar", params("block", market.block, "market", std::string("SZ")),
         "No trading calendar for market SZ, can not calculate rank"},
        {"lower-case market, upper-cased in the calculation",
         params("block", market.block, "market", std::string("sz")),
         "No trading calendar for market SZ, can not calculate rank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const Indicator r = rankOf(7, c.params);
        EXPECT_TRUE(near(values(r), {NaN, NaN, NaN}));
        EXPECT_EQ(r.discard(), 3u);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        EXPECT_EQ(records[0].message, c.warning);
        EXPECT_EQ(records[0].function, "virtual qvx::IRank::_calculate");
        EXPECT_EQ(records[0].file, "plugin_curvepack/src/imp/IRank.cpp");
    }

    LogCapture log;
    // No stock has a score: NaN everywhere, no warning.
    const Indicator none = rank(params("block", market.block))(CVAL(NaN))(
        market.stocks()[7].getKData(KQueryByIndex(0)));
    EXPECT_TRUE(near(values(none), {NaN, NaN, NaN}));
    EXPECT_EQ(none.discard(), 3u);
    // An empty context gives an empty result.
    const Indicator empty =
        rankOf(7, params("block", market.block), KQueryByDate(Datetime(2030, 1, 1)));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.discard(), 0u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Rank, ParameterChecks) {
    const Indicator r = rank(Parameter());
    ASSERT_EQ(r.name(), "RANK");
    EXPECT_EQ(r.getContext(), KData());
    EXPECT_EQ(r.getParam<Block>("block"), Block());
    EXPECT_EQ(r.getParam<int>("mode"), 0);
    EXPECT_EQ(r.getParam<std::string>("market"), "SH");
    EXPECT_TRUE(r.getParam<bool>("fill_null"));

    auto failure = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const qvx::exception& e) {
            return e.what();
        }
        return "no exception";
    };
    const std::string modeCheck =
        "QVX_ASSERT(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 5) "
        "[virtual qvx::IRank::_checkParam] (plugin_curvepack/src/imp/IRank.cpp:";
    for (int mode : {6, -1}) {
        Indicator x = rank(Parameter());
        EXPECT_EQ(failure([&] { x.setParam<int>("mode", mode); }).rfind(modeCheck, 0), 0u) << mode;
        EXPECT_EQ(x.getParam<int>("mode"), mode);  // stored before the check
        EXPECT_EQ(failure([&] { rank(params("mode", mode)); }).rfind(modeCheck, 0), 0u) << mode;
    }
    for (int mode = 0; mode <= 5; ++mode) {
        EXPECT_EQ(rank(params("mode", mode)).getParam<int>("mode"), mode);
    }

    auto marketCheck = [](const std::string& market) {
        return "QVX_CHECK(market_info != Null<MarketInfo>()) Invalid market: " + market +
               " [virtual qvx::IRank::_checkParam] (plugin_curvepack/src/imp/IRank.cpp:";
    };
    // The check sees the market as given: the host knows "SH" only.
    for (const std::string market : {"XX", "sh"}) {
        EXPECT_EQ(failure([&] { rank(params("market", market)); }).rfind(marketCheck(market), 0),
                  0u);
    }
    // Once the host knows "sh", it ranks as "SH" does, on SH's calendar.
    StockManager::instance().addMarketInfo(MarketInfo("sh", "lower", "", "000001", Datetime(),
                                                      TimeDelta(), TimeDelta(), TimeDelta(),
                                                      TimeDelta()));
    EXPECT_TRUE(near(values(rankOf(3, params("block", market.block, "market", std::string("sh")))),
                     kPlaces[3]));

    // Without market "SH" a rank is made, and its default market fails the
    // check when a calculation uses it.
    StockManager::instance().reset();
    Indicator bare;
    EXPECT_EQ(failure([&] { bare = rank(params("block", market.block)); }), "no exception");
    EXPECT_EQ(failure([&] {
                  bare(close)(market.stocks()[3].getKData(KQueryByIndex(0)));
              }).rfind(marketCheck("SH"), 0),
              0u);
}

TEST_F(Rank, FillNullDecidesTheDatesTheCalendarLacks) {
    // The index does not trade on day 1, so the calendar and the ranking
    // skip it; stock 3 has a bar there. (On day 2 the engine now lays stock
    // 5's bar of day 1 onto day 2, which has none: stock 3 is 7th.)
    Stock index = market.fixture.index();
    KRecordList bars = index.getKRecordList(KQueryByIndex(0));
    bars.erase(bars.begin() + 1);
    index.setKRecordList(KQuery::DAY, bars);
    EXPECT_TRUE(near(values(rankOf(3, params("block", market.block))), {4, NaN, 7}));
    EXPECT_TRUE(
        near(values(rankOf(3, params("block", market.block, "fill_null", false))), {4, 4, 7}));
}

// A factor run over a block ranks all its stocks in one call
// (IRank::calculateEach): every stock's values, discard and dates are those
// of ranking it alone, and so are the warnings (in any order), for every
// mode and fill flag, with stocks outside the block, a stock without bars in
// the query (stock 5 from bar 2 on) and a day the calendar lacks (the values
// are then laid onto the stock's own dates).
TEST_F(Rank, TheBlockInOneCallGivesWhatEachStockGivesAlone) {
    struct Case {
        std::string name;
        bool indexSkipsDay1;
    };
    for (const Case& c :
         {Case{"calendar of every day", false}, Case{"index without day 1", true}}) {
        market = rank_test::buildRankMarket(kCloses);
        close = CLOSE();
        const Block some("rank", "some",
                         StockList(market.stocks().begin(), market.stocks().begin() + 8));
        if (c.indexSkipsDay1) {
            Stock index = market.fixture.index();
            KRecordList bars = index.getKRecordList(KQueryByIndex(0));
            bars.erase(bars.begin() + 1);
            index.setKRecordList(KQuery::DAY, bars);
        }
        for (const Block& block : {market.block, some}) {
            for (int mode = 0; mode <= 5; ++mode) {
                for (bool fill : {true, false}) {
                    SCOPED_TRACE(fmt::format("{}, block of {}, mode {}, fill_null {}", c.name,
                                             block.size(), mode, fill));
                    const Indicator formula =
                        rank(params("block", block, "mode", mode, "fill_null", fill))(close);
                    const Factor factor("RANK_CLOSE", formula);
                    for (const KQuery& q : {KQueryByIndex(0), KQueryByIndex(2)}) {
                        LogCapture alone;
                        std::vector<Indicator> each;
                        for (const Stock& s : market.stocks()) {
                            each.push_back(factor.formula()(s.getKData(q)));
                        }
                        const auto expected = alone.records();
                        LogCapture together;
                        const std::vector<Indicator> all = factor.getValues(market.stocks(), q);
                        ASSERT_EQ(all.size(), each.size());
                        for (size_t s = 0; s < all.size(); ++s) {
                            SCOPED_TRACE(fmt::format("stock {}", s));
                            const std::vector<double> got = values(all[s]), want = values(each[s]);
                            ASSERT_EQ(got.size(), want.size());
                            // Bit for bit (NaN included); an empty list has no data.
                            EXPECT_TRUE(got.empty() ||
                                        std::memcmp(got.data(), want.data(),
                                                    got.size() * sizeof(double)) == 0);
                            EXPECT_EQ(all[s].discard(), each[s].discard());
                            EXPECT_EQ(all[s].getDatetimeList(), each[s].getDatetimeList());
                            EXPECT_EQ(all[s].getContext(), each[s].getContext());
                        }
                        // The same warnings, in the order the pool ran the stocks.
                        auto messages = [](const auto& records) {
                            std::vector<std::string> texts;
                            for (const auto& r : records) texts.push_back(r.message);
                            std::sort(texts.begin(), texts.end());
                            return texts;
                        };
                        EXPECT_EQ(messages(together.records()), messages(expected));
                    }
                }
            }
        }
    }
}

TEST(RankWithoutPool, ThePoolsFailureReachesTheCaller) {
    const rank_test::RankMarket market = rank_test::buildRankMarket(kCloses);
    const Indicator r = plugin().getIndicator("RANK", params("block", market.block));
    try {
        r(CLOSE())(market.stocks()[0].getKData(KQueryByIndex(0)));
        ADD_FAILURE() << "no exception";
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find("QVX_ASSERT(tg)"), std::string::npos) << e.what();
    }
}

// The block in one call needs no pool: its stocks are ranked one after
// another, and the engine works on the calling thread.
TEST(RankWithoutPool, TheBlockInOneCallRanksEveryStock) {
    const rank_test::RankMarket market = rank_test::buildRankMarket(kCloses);
    const Factor factor("RANK_CLOSE",
                        plugin().getIndicator("RANK", params("block", market.block))(CLOSE()));
    const std::vector<Indicator> all = factor.getValues(market.stocks(), KQueryByIndex(0));
    ASSERT_EQ(all.size(), kPlaces.size());
    for (size_t s = 0; s < all.size(); ++s) EXPECT_TRUE(near(values(all[s]), kPlaces[s])) << s;
}

}  // namespace
}  // namespace cp_test
