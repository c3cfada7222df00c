// colwriter_bench: writes synthetic quote snapshots through the colwriter
// plug-in, loaded by name as the host loads it, and prints the time the
// writer took. bench_colwriter.py runs it beside pyarrow's own writer.
//
//   colwriter_bench --dir DIR [--rows 1000000] [--batch 10000] [--levels 5]
//                   [--threads N]
//
// --threads sets the size of Arrow's CPU thread pool before the writer opens
// its file (default: Arrow's own, one thread per core). With one thread the
// writer converts, encodes and writes every batch on the calling thread; with
// more it encodes the columns of a batch at once on its own column threads,
// as many as the pool (at most two).
//
// Prints one line: "rows <n> batches <b> seconds <s> cpu <s> file <path>
// threads <n>": wall-clock and CPU time of the writer's calls (conversion,
// writing, closing); the snapshots of each batch are made beforehand. The CPU
// time is the whole process's over those calls: it counts the column threads,
// which encode the columns, and the calling thread, which converts.
#include "bench/thread_cpu.h"
#include "quanvex/Datetime.h"
#include "quanvex/Log.h"
#include "quanvex/QuoteSnapshot.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ColwriterPluginInterface.h"

#include <arrow/util/thread_pool.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// A market of 2000 stocks whose prices walk in steps of a cent; every round
// gives each stock one snapshot, three seconds after the last.
class SnapshotSource {
public:
    SnapshotSource(size_t stocks, size_t levels) : m_levels(levels), m_rng(20240305) {
        std::uniform_real_distribution<double> price(3.0, 300.0);
        for (size_t i = 0; i < stocks; ++i) {
            Stock s;
            s.market = i % 2 ? "SZ" : "SH";
            s.code = fmt::format("{:06d}", i % 2 ? i : 600000 + i);
            s.preclose = std::round(price(m_rng) * 100.0) / 100.0;
            s.last = s.open = s.high = s.low = s.preclose;
            m_stocks.push_back(s);
        }
    }

    void fill(std::vector<qvx::QuoteSnapshot>& batch, size_t n) {
        std::uniform_int_distribution<int> step(-3, 3);
        std::uniform_int_distribution<int> lots(1, 500);
        batch.resize(n);
        for (auto& q : batch) {
            Stock& s = m_stocks[m_next];
            s.last = std::max(0.01, s.last + step(m_rng) * 0.01);
            s.high = std::max(s.high, s.last);
            s.low = std::min(s.low, s.last);
            const double vol = lots(m_rng) * 100.0;
            s.volume += vol;
            s.amount += vol * s.last;

            q.market = s.market;
            q.code = s.code;
            q.datetime = m_open + qvx::Seconds(3 * static_cast<int64_t>(m_round));
            q.yesterday_close = s.preclose;
            q.open = s.open;
            q.high = s.high;
            q.low = s.low;
            q.close = s.last;
            q.amount = s.amount;
            q.volume = s.volume;
            q.bid.resize(m_levels);
            q.bid_amount.resize(m_levels);
            q.ask.resize(m_levels);
            q.ask_amount.resize(m_levels);
            for (size_t k = 0; k < m_levels; ++k) {
                q.bid[k] = s.last - 0.01 * static_cast<double>(k + 1);
                q.ask[k] = s.last + 0.01 * static_cast<double>(k + 1);
                q.bid_amount[k] = lots(m_rng) * 100.0;
                q.ask_amount[k] = lots(m_rng) * 100.0;
            }
            if (++m_next == m_stocks.size()) {
                m_next = 0;
                ++m_round;
            }
        }
    }

private:
    struct Stock {
        std::string market, code;
        double preclose = 0, open = 0, high = 0, low = 0, last = 0, amount = 0, volume = 0;
    };
    std::vector<Stock> m_stocks;
    size_t m_levels;
    size_t m_next = 0;
    size_t m_round = 0;
    qvx::Datetime m_open{2024, 3, 5, 9, 30};
    std::mt19937_64 m_rng;
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    size_t rows = 1000000, batch_rows = 10000, levels = 5, threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--dir")
            dir = argv[i + 1];
        else if (arg == "--rows")
            rows = std::stoul(argv[i + 1]);
        else if (arg == "--batch")
            batch_rows = std::stoul(argv[i + 1]);
        else if (arg == "--levels")
            levels = std::stoul(argv[i + 1]);
        else if (arg == "--threads")
            threads = std::stoul(argv[i + 1]);
    }
    if (dir.empty() || batch_rows == 0) {
        std::cerr << "usage: colwriter_bench --dir DIR [--rows N] [--batch N] [--levels N] "
                     "[--threads N]\n";
        return 2;
    }
    if (threads > 0 && !arrow::SetCpuThreadPoolCapacity(static_cast<int>(threads)).ok()) {
        return 2;
    }
    // The writer's per-batch info record is part of its cost, but not worth
    // printing a hundred times.
    qvx::getQuanvexLogger()->set_level(spdlog::level::warn);

    qvx::PluginManager manager;
    auto* plugin = manager.getPlugin<qvx::ColwriterPluginInterface>("colwriter");
    if (!plugin) return 1;

    // A fresh day name, so the file name is known.
    qvx::Datetime::setFakeNow(qvx::Datetime(2024, 3, 5, 15, 0));
    const std::string path = dir + "/ticks_20240305.parquet";
    std::filesystem::remove(path);

    SnapshotSource source(2000, levels);
    std::vector<qvx::QuoteSnapshot> batch;
    std::chrono::steady_clock::duration spent{};
    double cpu = 0.0;
    size_t batches = 0;
    {
        auto writer = plugin->createParquetWriter(dir);
        for (size_t done = 0; done < rows; done += batch.size(), ++batches) {
            source.fill(batch, std::min(batch_rows, rows - done));
            auto t0 = std::chrono::steady_clock::now();
            double c0 = processCpuSeconds();
            bool ok = writer->write(batch);
            cpu += processCpuSeconds() - c0;
            spent += std::chrono::steady_clock::now() - t0;
            if (!ok) return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        double c0 = processCpuSeconds();
        writer->close();
        cpu += processCpuSeconds() - c0;
        spent += std::chrono::steady_clock::now() - t0;
    }
    std::cout << "rows " << rows << " batches " << batches << " seconds "
              << std::chrono::duration<double>(spent).count() << " cpu " << cpu << " file " << path
              << " threads " << arrow::GetCpuThreadPoolCapacity() << std::endl;
    return 0;
}
