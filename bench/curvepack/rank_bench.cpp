// curvepack_rank_bench: RANK of CLOSE for every stock of a block, as a
// factor run over the block asks for it (Factor::getValues over all its
// stocks), through the curvepack plug-in, timed cold and cached.
// bench_rank.py runs it beside pandas and polars.
//
//   curvepack_rank_bench [--workers N]
//
// N is the pool's size (0, the default: one worker per hardware thread).
// With 1 the whole call runs as one task on the one worker while this thread
// waits, so the work has one thread, as a single-threaded peer has.
//
// Prints "ready", then reads one round per line, "CLOSES [RANKS]": CLOSES is
// a closes file (int64 stocks, int64 days, then stocks x days little-endian
// doubles, stock by stock); the market "SH" gets those day bars (its index
// trades every day) and the block holds every stock. The market is built
// and the plug-in loaded anew (so its rank cache is empty) before the
// timings. Prints for the round
//   "cold <s> cold_cpu <s> cached <s> one <s> workers <w>":
// the wall time of ranking every stock with the cache empty, the CPU time
// all threads spent on it, the wall time of ranking every stock again with
// the engine cached, and the best wall time of one cached stock's rank.
// RANKS, when given, receives every stock's ranks (mode 0) of the cold run,
// stock by stock, as doubles.
#include "bench/thread_cpu.h"

#include "quanvex/Block.h"
#include "quanvex/indicator/Factor.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qvx;

struct Market {
    MarketFixture fixture;
    Block block;
};

// The closes file's stocks on weekdays from 2024-01-08, one day bar per
// close.
Market buildMarket(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    int64_t stocks = 0, days = 0;
    in.read(reinterpret_cast<char*>(&stocks), sizeof stocks);
    in.read(reinterpret_cast<char*>(&days), sizeof days);
    if (!in || stocks < 0 || days < 0) throw std::runtime_error("bad closes file " + path);
    Market m{MarketFixture::build({size_t(stocks), Datetime(2024, 1, 8), size_t(days)}), Block()};
    const DatetimeList& dates = m.fixture.tradingDays();
    std::vector<double> closes(static_cast<size_t>(days));
    for (const Stock& stock : m.fixture.stocks()) {
        in.read(reinterpret_cast<char*>(closes.data()),
                std::streamsize(closes.size() * sizeof(double)));
        if (!in) throw std::runtime_error("short closes file " + path);
        KRecordList bars;
        bars.reserve(closes.size());
        for (size_t d = 0; d < closes.size(); ++d) {
            const double c = closes[d];
            bars.emplace_back(dates[d], c, c, c, c, 1000.0 * c, 1000.0);
        }
        Stock(stock).setKRecordList(KQuery::DAY, std::move(bars));
    }
    m.block = Block("rank", "all", m.fixture.stocks());
    return m;
}

// f() on this thread, or with one worker as one pool task on it, this
// thread only waiting.
template <typename F>
auto run(bool oneThread, F&& f) {
    if (!oneThread) return f();
    return global_steal_thread_pool->submit(std::forward<F>(f)).get();
}

}  // namespace

int main(int argc, char** argv) {
    size_t workers = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--workers") workers = std::stoul(argv[i + 1]);
    }
    init_global_steal_thread_pool(workers);
    workers = global_steal_thread_pool->worker_num();
    const bool oneThread = workers == 1;
    PluginManager manager;
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string input, output;
        words >> input >> output;
        manager.unload("curvepack");
        const Market market = buildMarket(input);
        const StockList& stocks = market.fixture.stocks();
        const KQuery query = KQueryByIndex(0);
        auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
        if (!plugin) {
            std::cerr << "curvepack did not load\n";
            return 1;
        }
        double cold = 0, coldCpu = 0, cached = 0;
        double one = std::numeric_limits<double>::max();
        {
            Parameter p;
            p.set("block", market.block);
            const Factor factor("RANK_CLOSE", plugin->getIndicator("RANK", p)(CLOSE()));
            auto values = [&] { return factor.getValues(stocks, query); };

            auto t0 = std::chrono::steady_clock::now();
            const double c0 = processCpuSeconds();
            const std::vector<Indicator> ranks = run(oneThread, values);
            cold = since(t0);
            coldCpu = processCpuSeconds() - c0;

            t0 = std::chrono::steady_clock::now();
            const std::vector<Indicator> again = run(oneThread, values);
            cached = since(t0);

            const Indicator& formula = factor.formula();
            const KData k = stocks[stocks.size() / 2].getKData(query);
            for (int r = 0; r < 20; ++r) {
                t0 = std::chrono::steady_clock::now();
                const Indicator v = run(oneThread, [&] { return formula(k); });
                one = std::min(one, since(t0));
            }
            if (!output.empty()) {
                std::ofstream out(output, std::ios::binary);
                for (const Indicator& v : ranks) {
                    out.write(reinterpret_cast<const char*>(v.data(0)),
                              static_cast<std::streamsize>(v.size() * sizeof(double)));
                }
            }
        }
        std::cout << "cold " << cold << " cold_cpu " << coldCpu << " cached " << cached << " one "
                  << one << " workers " << workers << std::endl;
    }
    manager.unload("curvepack");
    release_global_steal_thread_pool();
    return 0;
}
