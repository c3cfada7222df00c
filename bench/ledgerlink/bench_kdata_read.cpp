// The ledgerlink K-data driver against clickhouse-client and python
// clickhouse-driver: the one-minute rows of one stock read through the driver
// into a KRecordList, the same SELECT run by clickhouse-client --format Null
// (its own --time figure, without its start-up) and read columnar into numpy
// arrays by clickhouse-driver, in paired, alternating rounds, at each size.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_kdata_read [rows...] [rounds]
//   (default: 7 rounds, 1000000 and 5000000 rows)
#include "bench_common.h"

#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Figures {
    uint64_t rows;
    double nsPerRow;
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args = bench::parseArgs(argc, argv, {1000000, 5000000});
    const int rounds = args.rounds;
    const std::vector<uint64_t>& sizes = args.sizes;
    const bench::Server server = bench::serverFromEnv();
    bench::printMachine();
    std::printf("clickhouse-client start-up (whole process for SELECT 1, not counted): %.3f s\n",
                bench::clickhouseClientStartup(server));

    qvx::PluginManager manager;
    auto* plugin = manager.getPlugin<qvx::DataDriverPluginInterface>("ledgerlink");
    if (!plugin) {
        std::fprintf(stderr, "libledgerlink.so not found in %s\n", manager.dir().c_str());
        return 1;
    }
    bench::DriverPeer python(server);
    std::vector<Figures> figures;

    for (const uint64_t rows : sizes) {
        bench::BenchTable table(server, "kdata", rows);
        qvx::KDataDriverPtr driver = plugin->getKDataDriver();
        qvx::Parameter p;
        p.set<std::string>("host", server.host);
        p.set<std::string>("port", std::to_string(server.port));
        p.set<std::string>("db", table.db());
        driver->init(p);

        // A date query from before the first row: the driver sends the
        // statement below, without a date condition.
        const qvx::KQuery query =
            qvx::KQueryByDate(qvx::Datetime(1960, 1, 1), qvx::Datetime(), qvx::KQuery::MIN);
        const std::string sql =
            "select toUInt32(date), open, high, low, close, amount, volume from min_k where "
            "market='SH' and code='600000' order by date";
        auto check = [rows](uint64_t got, const char* who) {
            if (got != rows) {
                std::fprintf(stderr, "%s read %llu rows, expected %llu\n", who,
                             static_cast<unsigned long long>(got),
                             static_cast<unsigned long long>(rows));
                std::exit(1);
            }
        };

        // The list outlives the timing, as the peers' results do theirs: the
        // previous round's goes before the clock starts.
        qvx::KRecordList kept;
        std::vector<bench::Side> sides;
        sides.push_back({"ledgerlink driver, KRecordList", [&] {
                             qvx::KRecordList().swap(kept);
                             bench::Sample s = bench::measureOwn(
                                 [&] { kept = driver->getKRecordList("SH", "600000", query); });
                             check(kept.size(), "the driver");
                             return s;
                         }});
        bench::addReadPeers(sides, server, table.db(), sql, rows, python);
        bench::runPaired(sides, rounds);
        const double resultMb = double(rows * sizeof(qvx::KRecord)) / (1 << 20);
        bench::printSides(fmt::format("K-line read of {} one-minute rows of one stock", rows), rows,
                          sides);
        long ourPeak = 0;
        double ourMin = 1e9;
        for (const bench::Sample& s : sides[0].samples) {
            ourPeak = std::max(ourPeak, s.peakKb);
            ourMin = std::min(ourMin, s.seconds);
        }
        std::printf("  result %.1f MB; our peak %.1f MB, bound 1.25 x result + 64 MB = %.1f MB\n",
                    resultMb, ourPeak / 1024.0, 1.25 * resultMb + 64);
        figures.push_back({rows, ourMin * 1e9 / double(rows)});

        qvx::KRecordList().swap(kept);
        driver.reset();
    }
    for (size_t i = 1; i < figures.size(); ++i) {
        std::printf("time per row at %llu rows / at %llu rows: %.2f\n",
                    static_cast<unsigned long long>(figures[i].rows),
                    static_cast<unsigned long long>(figures[0].rows),
                    figures[i].nsPerRow / figures[0].nsPerRow);
    }
    bench::printMachine();
    // The driver's code lives in the plug-in: released above before unloading.
    manager.unload("ledgerlink");
    return 0;
}
