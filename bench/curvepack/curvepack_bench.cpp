// curvepack_bench: AGG_MEAN of the minute close into day bars, as the host
// calculates it through the curvepack plug-in, timed. bench_curvepack.py runs
// it beside pandas and polars.
//
//   curvepack_bench --input MINUTES --output MEANS [--stocks 100] [--repeat 5]
//                   [--workers N]
//
// MINUTES holds little-endian records of an int64 (the bar's stamp, µs since
// 1970-01-01) and a double (its close). Every stock gets its own copy of
// these minute bars and one day bar per day of them. N is the pool's size
// (0, the default: one worker per hardware thread); with 1 every timed call
// runs as one task on the one worker while this thread waits, so the work
// has one thread. Prints
//   "bars <n> days <d> one <s> all <s> all_cpu <s> workers <w>":
// the best wall time of the formula AGG_MEAN(CLOSE()) on one stock's day
// bars, each call on a stock no earlier call read (the formula is made once,
// without a context, as a host makes a formula it then applies to many
// stocks), and the best wall time of the formula over every stock (one pool
// task per stock through global_parallel_for_index), with the CPU time all
// threads spent in that best run. MEANS receives the first stock's result.
#include "bench/thread_cpu.h"
#include "quanvex/KData.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

// f() on this thread, or with one worker as one pool task on it, this
// thread only waiting.
template <typename F>
auto run(bool oneThread, F&& f) {
    if (!oneThread) return f();
    return qvx::global_steal_thread_pool->submit(std::forward<F>(f)).get();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvx;
    std::string input, output;
    size_t stocks = 100, workers = 0;
    int repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--input")
            input = argv[i + 1];
        else if (arg == "--output")
            output = argv[i + 1];
        else if (arg == "--stocks")
            stocks = std::stoul(argv[i + 1]);
        else if (arg == "--repeat")
            repeat = std::stoi(argv[i + 1]);
        else if (arg == "--workers")
            workers = std::stoul(argv[i + 1]);
    }
    if (input.empty() || output.empty() || repeat < 1 || stocks < 1) {
        std::cerr << "usage: curvepack_bench --input MINUTES --output MEANS [--stocks N] "
                     "[--repeat R] [--workers N]\n";
        return 2;
    }
    KRecordList minutes, days;
    {
        std::ifstream in(input, std::ios::binary);
        int64_t t;
        double c;
        while (in.read(reinterpret_cast<char*>(&t), sizeof t) &&
               in.read(reinterpret_cast<char*>(&c), sizeof c)) {
            minutes.emplace_back(Datetime::fromTicks(t), c, c, c, c, 0.0, 0.0);
        }
    }
    for (const KRecord& m : minutes) {
        const Datetime day = m.datetime.startOfDay();
        if (days.empty() || days.back().datetime != day) days.emplace_back(day, 1, 1, 1, 1, 0, 0);
    }
    std::vector<KData> contexts;
    for (size_t s = 0; s < stocks; ++s) {
        Stock stock("SH", std::to_string(600000 + s), "bench");
        stock.setKRecordList(KQuery::MIN, minutes);
        stock.setKRecordList(KQuery::DAY, days);
        contexts.push_back(stock.getKData(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY)));
    }

    PluginManager manager;
    auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
    if (!plugin) {
        std::cerr << "curvepack did not load\n";
        return 1;
    }
    init_global_steal_thread_pool(workers);
    workers = global_steal_thread_pool->worker_num();
    const bool oneThread = workers == 1;
    double one = std::numeric_limits<double>::max(), all = one, allCpu = 0.0;
    {
        const Indicator formula = plugin->getIndicator("AGG_MEAN", CLOSE(), Parameter());
        Indicator result;
        for (int r = 0; r < repeat; ++r) {
            const KData& k = contexts[size_t(r) % contexts.size()];
            const auto t0 = std::chrono::steady_clock::now();
            Indicator v = run(oneThread, [&] { return formula(k); });
            one = std::min(one, since(t0));
            if (r == 0) result = v;
        }
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = processCpuSeconds();
            const std::vector<Indicator> each = run(oneThread, [&] {
                return global_parallel_for_index(0, stocks,
                                                 [&](size_t s) { return formula(contexts[s]); });
            });
            const double wall = since(t0);
            if (wall < all) {
                all = wall;
                allCpu = processCpuSeconds() - c0;
            }
        }
        std::ofstream out(output, std::ios::binary);
        out.write(reinterpret_cast<const char*>(result.data(0)),
                  static_cast<std::streamsize>(result.size() * sizeof(double)));
    }
    release_global_steal_thread_pool();
    std::cout << "bars " << minutes.size() << " days " << days.size() << " one " << one << " all "
              << all << " all_cpu " << allCpu << " workers " << workers << std::endl;
    return 0;
}
