// curvepack_rank_road_bench: RANK of CLOSE over a block of every stock of a
// market, on the two roads of MarketRoad (in memory, and imported by
// bulkferry into the server and read through ledgerlink), side by side with
// one plain read of the block's bars: StockListKData of the block over the
// rank's date query, every bar touched. Per round and road:
//   plain     the plain read;
//   cold      a rank of a new formula (its engine not cached) on one stock;
//   kept      a kept rank given the stock's re-read K data, nothing changed;
//   step      a kept MA(RANK, 5) given the re-read K data after one new
//             5-minute bar of the stock (no day bar changed).
// The kept objects' values are then checked against fresh ones, bit for bit.
//
//   scripts/with-clickhouse.sh <build>/bin/curvepack_rank_road_bench [stocks [days [rounds]]]
//
// (300 stocks, 2500 days, 5 rounds by default: about half a minute, most of
// it the import.) It prints min and median of each, and each over the plain
// read. To compare two builds, run both in one sitting, one after the other.
#include "common_clickhouse/testing/MarketRoad.h"

#include "quanvex/Block.h"
#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace qvx;
using namespace qvx::test;

double seconds(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Times {
    std::vector<double> all;
    double min() const { return *std::min_element(all.begin(), all.end()); }
    double median() const {
        std::vector<double> s = all;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

bool sameBits(const Indicator& a, const Indicator& b) {
    if (a.size() != b.size()) return false;
    return a.size() == 0 || std::memcmp(a.data(0), b.data(0), a.size() * sizeof(double)) == 0;
}

size_t argOr(int argc, char** argv, int i, size_t dflt) {
    if (argc <= i) return dflt;
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[i], &end, 10);
    if (!end || *end || v == 0) {
        std::fprintf(stderr, "usage: curvepack_rank_road_bench [stocks [days [rounds]]]\n");
        std::exit(2);
    }
    return v;
}

struct RoadTimes {
    Times plain, cold, kept, step;
    bool same = true;
};

RoadTimes runRoad(MarketRoad& road, Road which, ExtendIndicatorsPluginInterface& cp,
                  size_t rounds) {
    road.use(which);
    StockManager& sm = StockManager::instance();
    // Earlier builds check a rank's default market "SH" when it is made, so
    // that they run this too: the host knows an "SH", as the road's market.
    const MarketInfo info = sm.getMarketInfo(road.market());
    sm.addMarketInfo(MarketInfo("SH", info.name(), info.description(), info.code(), info.lastDate(),
                                info.openTime1(), info.closeTime1(), info.openTime2(),
                                info.closeTime2()));
    StockList stocks;
    for (size_t i = 0; i < road.spec().stocks; ++i) stocks.push_back(road.stock(i));
    const Block block("bench", "all", stocks);
    Parameter p;
    p.set<Block>("block", block);
    p.set<std::string>("market", road.market());
    const Stock stock = stocks[0];
    const KQuery query = KQueryByIndex(0);
    const DatetimeList calendar = sm.getTradingCalendar(query, road.market());
    const KQuery dateQuery =
        KQueryByDate(calendar.front(), calendar.back() + Seconds(86400), KQuery::DAY);

    Indicator keptRank = cp.getIndicator("RANK", p)(CLOSE());
    Indicator keptMa = MA(keptRank, 5);
    keptRank.setContext(stock.getKData(query));
    keptMa.setContext(stock.getKData(query));
    KRecordList fives;
    RoadTimes t;
    for (size_t r = 0; r < rounds; ++r) {
        double sum = 0;
        t.plain.all.push_back(seconds([&] {
            const StockListKData bars(stocks, dateQuery);
            for (size_t i = 0; i < stocks.size(); ++i) {
                for (const KRecord& b : bars.get(i)) sum += b.closePrice;
            }
        }));
        if (sum == 0) std::fprintf(stderr, "no bars read\n");

        const Indicator fresh = cp.getIndicator("RANK", p)(CLOSE());
        KData k = stock.getKData(query);
        t.cold.all.push_back(seconds([&] { fresh(k); }));

        k = stock.getKData(query);
        t.kept.all.push_back(seconds([&] { keptRank.setContext(k); }));

        // One 5-minute bar more of the newest day.
        const Datetime at = calendar.back() + Minutes(9 * 60 + 35 + 5 * static_cast<int>(r));
        fives.emplace_back(at, 10, 10, 10, 10, 1000, 100);
        if (which == Road::Fixture) {
            Stock(stock).setKRecordList(KQuery::MIN5, fives);
        } else {
            road.importBars(stock.code(), {{KQuery::MIN5, {fives.back()}}});
        }
        k = stock.getKData(query);
        t.step.all.push_back(seconds([&] { keptMa.setContext(k); }));
    }
    const KData k = stock.getKData(query);
    const Indicator freshRank = cp.getIndicator("RANK", p)(CLOSE())(k);
    t.same = sameBits(keptRank, freshRank) && sameBits(keptMa, MA(freshRank, 5));
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const size_t stocks = argOr(argc, argv, 1, 300), days = argOr(argc, argv, 2, 2500);
        const size_t rounds = argOr(argc, argv, 3, 5);
        getQuanvexLogger()->set_level(spdlog::level::warn);
        init_global_steal_thread_pool(0);
        PluginManager manager;
        auto* cp = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
        if (!cp) {
            std::fprintf(stderr, "libcurvepack.so not found in %s\n", manager.dir().c_str());
            return 1;
        }
        MarketSpec spec{stocks, Datetime(2015, 1, 5), days};
        std::unique_ptr<MarketRoad> road;
        const double import = seconds([&] { road = std::make_unique<MarketRoad>(spec); });

        std::map<Road, RoadTimes> times;
        for (Road r : kRoads) times[r] = runRoad(*road, r, *cp, rounds);

        std::printf(
            "RANK of CLOSE, block of %zu stocks x %zu DAY bars, %zu rounds, %zu workers "
            "(import %.1f s)\n",
            stocks, days, rounds, global_steal_thread_pool->worker_num(), import);
        std::printf("%-11s %-6s %17s %17s %17s %17s\n", "road", "", "plain read", "cold RANK",
                    "kept look-up", "MA(RANK) step");
        for (Road r : kRoads) {
            const RoadTimes& t = times[r];
            std::printf("%-11s %-6s %8.3f / %6.3f %8.3f / %6.3f %8.3f / %6.3f %8.3f / %6.3f\n",
                        roadName(r), "s", t.plain.min(), t.plain.median(), t.cold.min(),
                        t.cold.median(), t.kept.min(), t.kept.median(), t.step.min(),
                        t.step.median());
            std::printf("%-11s %-6s %17s %16.2fx %16.2fx %16.2fx\n", "", "/plain", "",
                        t.cold.min() / t.plain.min(), t.kept.min() / t.plain.min(),
                        t.step.min() / t.plain.min());
        }
        std::printf("(min / median seconds; ratios of the minimums)\n");
        bool same = true;
        for (Road r : kRoads) {
            if (!times[r].same) {
                std::printf("%s: kept values differ from fresh ones\n", roadName(r));
                same = false;
            }
        }
        road.reset();
        release_global_steal_thread_pool();
        return same ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "curvepack_rank_road_bench failed: %s\n", e.what());
        return 1;
    }
}
