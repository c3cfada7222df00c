// bench_inds_view [STOCKS [DAYS [WORKERS]]]: the indicators view alone, query
// mode over the whole calendar, for STOCKS stocks (default 500) of DAYS day
// bars (default 2,500) and ten indicators (CLOSE, OPEN, HIGH, LOW, VOL, AMO
// and MA over 5, 10, 20 and 60 bars), on a pool of one worker and on one of
// WORKERS workers (default: one per hardware thread); best of three each.
// Prints "one_ms <ms> many_ms <ms> workers <n> rows <rows> build_ms <ms>
// one_cpu_ms <ms> many_cpu_ms <ms> stream_ms <ms>": wall times (stream_ms: the
// IPC stream of the view's table, ipcStream), and the CPU time of the whole
// process in the same runs (on a machine that other programs share, the CPU
// time shows how much work the pool added, whatever cores it got).
// bench_inds_view.py runs it beside the Python road.
#include "python_extra/arrow_stream.h"
#include "python_extra/arrow_views.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <arrow/table.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <time.h>

using namespace qvx;

namespace {

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

double ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

IndicatorList tenIndicators() {
    return {CLOSE(), OPEN(),         HIGH(),          LOW(),           VOL(),
            AMO(),   MA(CLOSE(), 5), MA(CLOSE(), 10), MA(CLOSE(), 20), MA(CLOSE(), 60)};
}

// Best of three runs of the view on a pool of `workers`, and the process CPU
// time of that run; `stream` gets the best time of the IPC stream of the
// view's table (ipcStream, the C++ part of the module's hand-over).
double bestOf(size_t workers, const StockList& stks, const IndicatorList& inds, int64_t& rows,
              double& cpu, double& stream) {
    init_global_steal_thread_pool(workers);
    double best = 1e300;
    stream = 1e300;
    for (int run = 0; run < 3; ++run) {
        const double c0 = processCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        const auto table = getIndicatorsView(stks, inds, KQueryByIndex(0), "SH");
        const double wall = ms(t0);
        if (wall < best) {
            best = wall;
            cpu = processCpuMs() - c0;
        }
        rows = table->num_rows();
        const auto t1 = std::chrono::steady_clock::now();
        const auto bytes = ipcStream(table);
        stream = std::min(stream, ms(t1));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t stocks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
    const size_t days = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2500;
    size_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());

    const auto t0 = std::chrono::steady_clock::now();
    const MarketFixture market = MarketFixture::build({stocks, Datetime(2000, 1, 3), days});
    const double build_ms = ms(t0);
    const IndicatorList inds = tenIndicators();

    int64_t rows_one = 0, rows_many = 0;
    double cpu_one = 0, cpu_many = 0, stream_one = 0, stream_ms = 0;
    const double one = bestOf(1, market.stocks(), inds, rows_one, cpu_one, stream_one);
    const double many = bestOf(workers, market.stocks(), inds, rows_many, cpu_many, stream_ms);
    release_global_steal_thread_pool();
    std::printf(
        "one_ms %.1f many_ms %.1f workers %zu rows %lld build_ms %.0f one_cpu_ms %.1f "
        "many_cpu_ms %.1f stream_ms %.3f\n",
        one, many, workers, static_cast<long long>(rows_many), build_ms, cpu_one, cpu_many,
        std::min(stream_one, stream_ms));
    return rows_one == rows_many && rows_many == int64_t(stocks * days) ? 0 : 1;
}
