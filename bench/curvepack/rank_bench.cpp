// curvepack_rank_bench: RANK of CLOSE for every stock of a block, as a
// factor run over the block asks for it (one stock after another through
// Factor::getValues), through the curvepack plug-in, timed cold and cached.
// bench_rank.py runs it beside pandas.
//
//   curvepack_rank_bench --input CLOSES --output RANKS
//
// CLOSES is a closes file (plugin_curvepack/tests/rank_market.h); the market
// gets those day bars and the block holds every stock. Prints "ready" once
// the market is built, then runs one round per line read from stdin and
// prints for it
//   "cold <s> cold_cpu <s> first <s> cached <s> one <s> workers <w>":
// the wall time of ranking every stock with the rank cache empty (the first
// stock calculates the engine, the others find it), the CPU time all threads
// spent on it and the wall time of its first stock alone; the wall time of
// ranking every stock again, cached; and the best wall time of one cached
// stock's rank. Results are kept, as a factor run keeps them, and released
// outside the timings. Each round starts by unloading and loading the
// plug-in, which empties its cache. RANKS receives the first and the last
// stock's ranks (mode 0) of the first round.
#include "bench/thread_cpu.h"
#include "plugin_curvepack/tests/rank_market.h"

#include "quanvex/indicator/Factor.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace qvx;
    std::string input, output;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--input")
            input = argv[i + 1];
        else if (arg == "--output")
            output = argv[i + 1];
    }
    if (input.empty() || output.empty()) {
        std::cerr << "usage: curvepack_rank_bench --input CLOSES --output RANKS\n";
        return 2;
    }
    const rank_test::RankMarket market = rank_test::buildRankMarket(rank_test::readCloses(input));
    const StockList& stocks = market.stocks();
    const KQuery query = KQueryByIndex(0);
    init_global_steal_thread_pool(0);
    const size_t workers = global_steal_thread_pool->worker_num();
    PluginManager manager;
    std::cout << "ready" << std::endl;

    bool written = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        manager.unload("curvepack");
        auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
        if (!plugin) {
            std::cerr << "curvepack did not load\n";
            return 1;
        }
        double cold = 0, coldCpu = 0, first = 0, cached = 0;
        double one = std::numeric_limits<double>::max();
        {
            Parameter p;
            p.set("block", market.block);
            const Factor factor("RANK_CLOSE", plugin->getIndicator("RANK", p)(CLOSE()));

            auto t0 = std::chrono::steady_clock::now();
            const double c0 = processCpuSeconds();
            const std::vector<Indicator> head = factor.getValues({stocks.front()}, query);
            first = since(t0);
            const std::vector<Indicator> rest =
                factor.getValues(StockList(stocks.begin() + 1, stocks.end()), query);
            cold = since(t0);
            coldCpu = processCpuSeconds() - c0;

            t0 = std::chrono::steady_clock::now();
            const std::vector<Indicator> ranks = factor.getValues(stocks, query);
            cached = since(t0);

            const Indicator& formula = factor.formula();
            const KData k = stocks[stocks.size() / 2].getKData(query);
            for (int r = 0; r < 20; ++r) {
                t0 = std::chrono::steady_clock::now();
                const Indicator v = formula(k);
                one = std::min(one, since(t0));
            }
            if (!written) {
                std::ofstream out(output, std::ios::binary);
                for (const Indicator* v : {&ranks.front(), &ranks.back()}) {
                    out.write(reinterpret_cast<const char*>(v->data(0)),
                              static_cast<std::streamsize>(v->size() * sizeof(double)));
                }
                written = true;
            }
        }
        std::cout << "cold " << cold << " cold_cpu " << coldCpu << " first " << first << " cached "
                  << cached << " one " << one << " workers " << workers << std::endl;
    }
    manager.unload("curvepack");
    release_global_steal_thread_pool();
    return 0;
}
