// The ledgerlink K-data driver against clickhouse-client and python
// clickhouse-driver: the one-minute rows of one stock read through the driver
// into a KRecordList, the same SELECT run by clickhouse-client --format Null
// (its own --time figure, without its start-up) and read columnar into numpy
// arrays by clickhouse-driver, in paired, alternating rounds, at each size.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_kdata_read [rows...] [rounds]
//   (default: 7 rounds, 1000000 and 5000000 rows)
//
// Then two derived K types as a daily importer leaves them: one stock's 500
// weeks (2,498 day bars, the newest week still open) and one stock's 20
// days of 15-minute bars (958 five-minute bars, the newest period open),
// imported by bulkferry into qvx_data with updateIndex, read through the
// driver (WEEK, MIN15) by index (from the first on) and by date (from the
// first bar to ten days after the last), beside the peers reading the same
// stored rows with one SELECT. With $QVX_BENCH_EARLIER_PLUGINS naming the
// plug-in folder of an earlier build (say build/lib of a worktree at an
// older commit), that build's ledgerlink driver reads the same in the same
// paired rounds. With $QVX_BENCH_DERIVED_ONLY set, only the derived reads
// run.
#include "bench_common.h"

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

struct Figures {
    uint64_t rows;
    double nsPerRow;
};

// Day bars of the weekdays from Monday 2015-01-05 on, and 5-minute bars of
// 09:35 .. 11:30 and 13:05 .. 15:00 of those days, on a 0.01 price grid.
qvx::KRecordList dayBars(size_t n) {
    qvx::KRecordList out;
    for (size_t i = 0; i < n; ++i) {
        const qvx::Datetime d = qvx::Datetime(2015, 1, 5) + qvx::Days(int64_t(i / 5 * 7 + i % 5));
        const double p = double(1000 + i % 397) / 100.0;
        out.emplace_back(d, p, p + 0.2, p - 0.1, p + 0.05, 1000000.0 + double(i), 10000.0 + i);
    }
    return out;
}

qvx::KRecordList min5Bars(size_t n) {
    qvx::KRecordList out;
    for (size_t i = 0; i < n; ++i) {
        const size_t day = i / 48, slot = i % 48;
        const qvx::Datetime d =
            qvx::Datetime(2015, 1, 5) + qvx::Days(int64_t(day / 5 * 7 + day % 5));
        const int64_t minute =
            slot < 24 ? 9 * 60 + 35 + 5 * int64_t(slot) : 13 * 60 + 5 + 5 * int64_t(slot - 24);
        const double p = double(1000 + i % 397) / 100.0;
        out.emplace_back(d + qvx::Minutes(minute), p, p + 0.2, p - 0.1, p + 0.05,
                         100000.0 + double(i), 1000.0 + i);
    }
    return out;
}

qvx::KDataDriverPtr connectedDriver(qvx::DataDriverPluginInterface& plugin,
                                    const bench::Server& server) {
    qvx::KDataDriverPtr driver = plugin.getKDataDriver();
    qvx::Parameter p;
    p.set<std::string>("host", server.host);
    p.set<std::string>("port", std::to_string(server.port));
    p.set<std::string>("db", "qvx_data");
    driver->init(p);
    return driver;
}

// The derived K type's bars of one stock through the driver, by index and
// by date, beside the peers' SELECT of the same stored rows (all but the
// open period, which the driver groups from the base rows) and, when given,
// an earlier build's driver.
void derivedRead(qvx::DataDriverPluginInterface& plugin, qvx::DataDriverPluginInterface* earlier,
                 qvx::ImportKDataToClickHousePluginInterface& importer, const bench::Server& server,
                 bench::DriverPeer& python, int rounds, const qvx::KQuery::KType& base,
                 const qvx::KRecordList& bars, const qvx::KQuery::KType& derived, uint64_t rows,
                 const std::string& what) {
    const std::string market = "BK";
    const std::string code = "D" + std::to_string(::getpid());
    importer.addKRecordList(market, code, bars, base);
    importer.updateIndex(market, code, base);

    qvx::KDataDriverPtr driver = connectedDriver(plugin, server);
    qvx::KDataDriverPtr before = earlier ? connectedDriver(*earlier, server) : nullptr;
    const std::string table = derived == qvx::KQuery::WEEK ? "week_k" : "min15_k";
    const std::string sql = fmt::format(
        "select toUInt32(date), open, high, low, close, amount, volume from {} where "
        "market='{}' and code='{}' order by date",
        table, market, code);
    const std::pair<const char*, qvx::KQuery> forms[] = {
        {"by index", qvx::KQueryByIndex(0, qvx::Null<int64_t>(), derived)},
        // Up to ten days after the last bar: the open period, dated at its
        // end, lies in the window.
        {"by date",
         qvx::KQueryByDate(bars.front().datetime, bars.back().datetime + qvx::Days(10), derived)},
    };
    for (const auto& [form, query] : forms) {
        qvx::KRecordList kept;
        std::vector<bench::Side> sides;
        auto reader = [&](const qvx::KDataDriverPtr& d, const char* who, bool exact) {
            return [&, d, who, exact, q = query] {
                qvx::KRecordList().swap(kept);
                bench::Sample s =
                    bench::measureOwn([&] { kept = d->getKRecordList(market, code, q); });
                // An earlier build may serve the stored rows alone.
                if (kept.size() != rows && (exact || kept.size() + 1 != rows)) {
                    std::fprintf(stderr, "%s read %zu %s bars, expected %llu\n", who, kept.size(),
                                 derived.c_str(), static_cast<unsigned long long>(rows));
                    std::exit(1);
                }
                return s;
            };
        };
        sides.push_back({"ledgerlink driver, KRecordList", reader(driver, "the driver", true)});
        if (before) {
            sides.push_back(
                {"earlier build's ledgerlink driver", reader(before, "the earlier driver", false)});
        }
        bench::addReadPeers(sides, server, "qvx_data", sql, rows - 1, python);
        bench::runPaired(sides, rounds);
        bench::printSides(fmt::format("{}, {}", what, form), rows, sides);
    }
}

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
    const bool derivedOnly = std::getenv("QVX_BENCH_DERIVED_ONLY") != nullptr;

    for (const uint64_t rows : derivedOnly ? std::vector<uint64_t>() : sizes) {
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
    auto* importer = manager.getPlugin<qvx::ImportKDataToClickHousePluginInterface>("bulkferry");
    if (!importer) {
        std::fprintf(stderr, "libbulkferry.so not found in %s\n", manager.dir().c_str());
        return 1;
    }
    qvx::getQuanvexLogger()->set_level(spdlog::level::warn);
    // An earlier build's plug-in: its own folder, so its own library.
    std::unique_ptr<qvx::PluginManager> earlierManager;
    qvx::DataDriverPluginInterface* earlier = nullptr;
    if (const char* dir = std::getenv("QVX_BENCH_EARLIER_PLUGINS")) {
        earlierManager = std::make_unique<qvx::PluginManager>(dir);
        earlier = earlierManager->getPlugin<qvx::DataDriverPluginInterface>("ledgerlink");
        if (!earlier) {
            std::fprintf(stderr, "libledgerlink.so not found in %s\n", dir);
            return 1;
        }
        std::printf("earlier build's plug-in: %s\n", dir);
    }
    importer->setConfig(server.host, server.port, "default", "", "default");
    derivedRead(*plugin, earlier, *importer, server, python, rounds, qvx::KQuery::DAY,
                dayBars(2498), qvx::KQuery::WEEK, 500,
                "WEEK read of one stock's 500 weeks (the newest open)");
    derivedRead(*plugin, earlier, *importer, server, python, rounds, qvx::KQuery::MIN5,
                min5Bars(20 * 48 - 2), qvx::KQuery::MIN15, 20 * 16,
                "MIN15 read of one stock's 20 days (the newest period open)");

    bench::printMachine();
    // The driver's code lives in the plug-in: released above before unloading.
    if (earlierManager) earlierManager->unload("ledgerlink");
    manager.unload("ledgerlink");
    manager.unload("bulkferry");
    return 0;
}
