// bench_kdata_view [BARS]: the time of getKDataView alone for BARS bars
// (default 1,000,000) of one KData, best of five, printed as "view_ms <ms>".
// bench_kdata_to_pandas.py runs it beside its pyarrow peer.
#include "python_extra/arrow_views.h"

#include <arrow/table.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace qvx;
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    KRecordList records;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const double open = 10.0 + double(i % 1000) * 0.01;
        records.emplace_back(Datetime(2000, 1, 3) + Minutes(int64_t(i)), open, open + 0.05,
                             open - 0.05, open + 0.01, 1000.0 * double(i), double(100 + i % 7));
    }
    const KData kdata(Stock(), KQuery(), std::move(records));
    double best = 1e300;
    int64_t rows = 0;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto table = getKDataView(kdata);
        const auto t1 = std::chrono::steady_clock::now();
        rows = table->num_rows();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::printf("view_ms %.2f rows %lld\n", best, static_cast<long long>(rows));
    return rows == int64_t(n) ? 0 : 1;
}
