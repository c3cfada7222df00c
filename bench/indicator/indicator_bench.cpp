// indicator_bench: MA(n) of CLOSE over the closes of a file, as the host
// calculates it, timed. bench_indicator.py runs it beside pandas.
//
//   indicator_bench --input CLOSES --output MEANS [--n 20] [--repeat 5]
//
// CLOSES holds raw little-endian doubles, one bar each (minute bars from
// 2000-01-03 09:31 on). Prints "bars <n> seconds <best> cpu <best> array
// <best> raw <best>": wall and CPU time of the best call of the formula
// MA(CLOSE(), n) on the K data, which clones the formula, fills CLOSE from the
// bars and runs the average (the K data is made beforehand), the wall time of
// MA(n) applied to the calculated CLOSE indicator, which starts, as pandas
// does, from the closes in one array, and the wall time of a plain loop that
// copies the closes out of the bars into a new array (what reading CLOSE
// costs at the least). Every call works on a stock (and a CLOSE indicator) of
// its own, which no earlier call read: the bars are not in the cache. MEANS
// receives the result of the formula.
#include "bench/thread_cpu.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string input, output;
    int n = 20, repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--input")
            input = argv[i + 1];
        else if (arg == "--output")
            output = argv[i + 1];
        else if (arg == "--n")
            n = std::stoi(argv[i + 1]);
        else if (arg == "--repeat")
            repeat = std::stoi(argv[i + 1]);
    }
    if (input.empty() || output.empty() || repeat < 1) {
        std::cerr << "usage: indicator_bench --input CLOSES --output MEANS [--n N] [--repeat R]\n";
        return 2;
    }
    std::ifstream in(input, std::ios::binary);
    std::vector<double> closes;
    for (double v; in.read(reinterpret_cast<char*>(&v), sizeof v);) closes.push_back(v);

    qvx::KRecordList bars;
    bars.reserve(closes.size());
    const qvx::Datetime start(2000, 1, 3, 9, 31);
    for (size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i];
        bars.emplace_back(start + qvx::Minutes(static_cast<int64_t>(i)), c, c, c, c, 0.0, 0.0);
    }
    std::vector<qvx::KData> kdata;
    std::vector<qvx::Indicator> closeInd;
    // One stock for each call of the formula, then one for each plain loop.
    for (int r = 0; r < 2 * repeat; ++r) {
        qvx::Stock stock("SH", std::to_string(600000 + r), "bench");
        stock.setKRecordList(qvx::KQuery::MIN, bars);
        kdata.push_back(
            stock.getKData(qvx::KQueryByIndex(0, qvx::Null<int64_t>(), qvx::KQuery::MIN)));
    }
    for (int r = 0; r < repeat; ++r) closeInd.push_back(qvx::CLOSE(kdata[r]));

    const qvx::Indicator formula = qvx::MA(qvx::CLOSE(), n);
    const qvx::Indicator ma = qvx::MA(n);
    qvx::Indicator result, fromArray;
    double best = std::numeric_limits<double>::max(), best_cpu = best, best_array = best;
    for (int r = 0; r < repeat; ++r) {
        result = qvx::Indicator();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = threadCpuSeconds();
        result = formula(kdata[r]);
        best_cpu = std::min(best_cpu, threadCpuSeconds() - c0);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    for (int r = 0; r < repeat; ++r) {
        fromArray = qvx::Indicator();
        const auto t0 = std::chrono::steady_clock::now();
        fromArray = ma(closeInd[r]);
        best_array =
            std::min(best_array,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    double best_raw = std::numeric_limits<double>::max();
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const qvx::KData& k = kdata[repeat + r];
        std::unique_ptr<double[]> copy(new double[k.size()]);
        for (size_t i = 0; i < k.size(); ++i) copy[i] = k[i].closePrice;
        best_raw = std::min(
            best_raw, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (copy[k.size() / 2] != closes[k.size() / 2]) return 1;
    }
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(result.data(0)),
              static_cast<std::streamsize>(result.size() * sizeof(double)));
    std::cout << "bars " << result.size() << " seconds " << best << " cpu " << best_cpu << " array "
              << best_array << " raw " << best_raw << std::endl;
    return out ? 0 : 1;
}
