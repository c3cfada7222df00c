// curvepack_bench: AGG_MEAN of the minute close into day bars, as the host
// calculates it through the curvepack plug-in, timed. bench_curvepack.py runs
// it beside pandas.
//
//   curvepack_bench --input MINUTES --output MEANS [--stocks 100] [--repeat 5]
//
// MINUTES holds little-endian records of an int64 (the bar's stamp, µs since
// 1970-01-01) and a double (its close). Every stock gets these minute bars
// and one day bar per day of them. Prints
//   "bars <n> days <d> one <s> cpu <s> serial <s> pooled <s> pooled_cpu <s>
//    workers <w>":
// the best wall and CPU time of the formula AGG_MEAN(CLOSE()) on one stock's
// day bars (the formula is made once, without a context, as a host makes a
// formula it then applies to many stocks), and the best wall time of the
// formula over every stock's day bars one after another on this thread and
// as one pool task per stock through global_parallel_for_index, with the CPU
// time all threads spent in the best pooled run. MEANS receives the first
// stock's result.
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

int main(int argc, char** argv) {
    using namespace qvx;
    std::string input, output;
    size_t stocks = 100;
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
    }
    if (input.empty() || output.empty() || repeat < 1 || stocks < 1) {
        std::cerr << "usage: curvepack_bench --input MINUTES --output MEANS [--stocks N] "
                     "[--repeat R]\n";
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
    init_global_steal_thread_pool(0);
    double one = std::numeric_limits<double>::max(), cpu = one, serial = one, pooled = one;
    double pooledCpu = 0.0;
    {
        const Indicator formula = plugin->getIndicator("AGG_MEAN", CLOSE(), Parameter());
        Indicator result;
        for (int r = 0; r < repeat; ++r) {
            result = Indicator();
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = threadCpuSeconds();
            result = formula(contexts[0]);
            cpu = std::min(cpu, threadCpuSeconds() - c0);
            one = std::min(one, since(t0));
        }
        for (int r = 0; r < repeat; ++r) {
            std::vector<Indicator> all(stocks);
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t s = 0; s < stocks; ++s) all[s] = formula(contexts[s]);
            serial = std::min(serial, since(t0));
        }
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = processCpuSeconds();
            const std::vector<Indicator> all = global_parallel_for_index(
                0, stocks, [&](size_t s) { return formula(contexts[s]); });
            const double wall = since(t0);
            if (wall < pooled) {
                pooled = wall;
                pooledCpu = processCpuSeconds() - c0;
            }
        }
        std::ofstream out(output, std::ios::binary);
        out.write(reinterpret_cast<const char*>(result.data(0)),
                  static_cast<std::streamsize>(result.size() * sizeof(double)));
    }
    const size_t workers = global_steal_thread_pool->worker_num();
    release_global_steal_thread_pool();
    std::cout << "bars " << minutes.size() << " days " << days.size() << " one " << one << " cpu "
              << cpu << " serial " << serial << " pooled " << pooled << " pooled_cpu " << pooledCpu
              << " workers " << workers << std::endl;
    return 0;
}
