// Import speed of bulkferry against clickhouse-client and python
// clickhouse-driver.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_bulkferry [records...] [rounds]
//   (default: 7 rounds, 1000000 and 5000000 records)
//
// Needs clickhouse-client on PATH (or QVX_CH_CLIENT_BIN). The same one-minute
// rows go through ImportKDataToClickHouse::addKRecordList into
// qvx_data.min_k, through "clickhouse-client --query 'INSERT ... FORMAT
// Native' < file" into a copy of that table (its own --time figure, without
// its start-up; the file is exported from the imported rows beforehand), and
// through clickhouse-driver's columnar insert of numpy arrays (fetched from
// the imported rows beforehand) into another copy. Every run starts with
// empty tables; the rounds are paired and alternate the order of the sides.
//
// Then the daily import: 1,000 stocks with a year of day bars and their
// week .. year tables stored, each round adding the next day's bar of every
// stock (addKRecordList of one bar, then updateIndex(DAY)), one stock after
// the other, as an importer does after each close. No peer writes the
// derived tables, so this line has our figures alone.
#include "bench_common.h"

#include "quanvex/KQuery.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <clickhouse/scalar.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace qvx;

const char* const kMarket = "BN";
const char* const kCode = "BENCH1";
const char* const kColumns = "market,code,date,open,high,low,close,amount,volume";

KRecordList makeRecords(size_t n) {
    KRecordList records;
    records.reserve(n);
    const Datetime start(2015, 1, 5, 9, 31);
    for (size_t i = 0; i < n; ++i) {
        const double p = (10000 + int64_t(i % 2000)) / 1000.0;
        records.emplace_back(start + Minutes(int64_t(i)), p, p + 0.05, p - 0.05, p + 0.01,
                             123456.0 + double(i % 1000), 1000.0 + double(i % 777));
    }
    return records;
}

// The day bar of stock s on weekday number d (from Monday 2023-01-02 on):
// prices on a 0.01 grid, volumes in lots.
KRecord dayBar(size_t s, size_t d) {
    const Datetime day = Datetime(2023, 1, 2) + Days(int64_t(d / 5 * 7 + d % 5));
    const double p = double(1000 + (s * 7 + d * 13) % 900) / 100.0;
    return KRecord(day, p, p + 0.12, p - 0.08, p + 0.03, 100.0 * double(1000 + d % 50) * p,
                   100.0 * double(1000 + d % 50));
}

// The daily import of `stocks` stocks, over `rounds` paired rounds of one
// day each.
void dailyImport(ImportKDataToClickHousePluginInterface& importer, clickhouse::Client& ch,
                 const bench::Server& server, size_t stocks, int rounds) {
    const char* const market = "BD";
    const size_t history = 250;
    auto code = [](size_t s) { return fmt::format("D{:04d}", s); };
    for (const char* t : {"day_k", "week_k", "month_k", "quarter_k", "halfyear_k", "year_k"}) {
        ch.Execute(fmt::format("DROP TABLE IF EXISTS qvx_data.{}", t));
    }
    importer.setConfig(server.host, server.port, "default", "", "qvx_base");
    // A year of history per stock, stored with its derived rows (untimed).
    for (size_t s = 0; s < stocks; ++s) {
        KRecordList bars;
        for (size_t d = 0; d < history; ++d) bars.push_back(dayBar(s, d));
        importer.addKRecordList(market, code(s), bars, KQuery::DAY);
        importer.updateIndex(market, code(s), KQuery::DAY);
    }
    size_t day = history;
    std::vector<bench::Side> sides;
    sides.push_back({fmt::format("bulkferry, {} x (1 day bar + updateIndex)", stocks), [&] {
                         const size_t d = day++;
                         return bench::measureOwn([&] {
                             for (size_t s = 0; s < stocks; ++s) {
                                 importer.addKRecordList(market, code(s), {dayBar(s, d)},
                                                         KQuery::DAY);
                                 importer.updateIndex(market, code(s), KQuery::DAY);
                             }
                         });
                     }});
    bench::runPaired(sides, rounds);
    const uint64_t stored = clickhouse::SelectUInt64(
        ch, fmt::format("select count() from qvx_data.day_k where market='{}'", market));
    if (stored != stocks * day) {
        fmt::print(stderr, "the daily import stored {} day rows, not {}\n", stored, stocks * day);
        std::exit(1);
    }
    bench::printSides(fmt::format("Daily import of {} stocks (rows: stocks)", stocks), stocks,
                      sides);
    std::printf("  days imported: %s .. %s\n", dayBar(0, history).datetime.str().c_str(),
                dayBar(0, day - 1).datetime.str().c_str());
}

int run(int argc, char** argv) {
    const bench::Args args = bench::parseArgs(argc, argv, {1000000, 5000000});
    const int rounds = args.rounds;
    const std::vector<uint64_t>& sizes = args.sizes;
    const bench::Server server = bench::serverFromEnv();
    getQuanvexLogger()->set_level(spdlog::level::warn);
    bench::printMachine();
    std::printf("clickhouse-client start-up (whole process for SELECT 1, not counted): %.3f s\n",
                bench::clickhouseClientStartup(server));

    clickhouse::Client ch(bench::optionsFor(server));
    PluginManager plugins;
    auto* importer = plugins.getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
    if (!importer) {
        fmt::print(stderr, "cannot load bulkferry from {}\n", plugins.dir());
        return 1;
    }
    bench::DriverPeer python(server);
    const std::string dir = "/tmp/bench_bulkferry." + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());

    auto rowsIn = [&](const char* table) {
        return clickhouse::SelectUInt64(ch, fmt::format("select count() from qvx_data.{}", table));
    };
    // Empty tables, the importer's pool connected: nothing of an earlier run
    // (its background merges) is left to slow the next.
    auto freshTables = [&] {
        for (const char* t : {"min_k", "bench_min_k", "bench_drv_min_k"}) {
            ch.Execute(fmt::format("DROP TABLE IF EXISTS qvx_data.{}", t));
        }
        importer->setConfig(server.host, server.port, "default", "", "qvx_base");
        ch.Execute("CREATE TABLE qvx_data.bench_min_k AS qvx_data.min_k");
        ch.Execute("CREATE TABLE qvx_data.bench_drv_min_k AS qvx_data.min_k");
        importer->getLastDatetime(kMarket, kCode, KQuery::MIN);
    };

    for (const uint64_t n : sizes) {
        const KRecordList records = makeRecords(n);
        const double inputMb = double(n * sizeof(KRecord)) / (1 << 20);
        auto stored = [&](const char* table, const char* who) {
            if (rowsIn(table) != n) {
                fmt::print(stderr, "{} stored {} rows, not {}\n", who, rowsIn(table), n);
                std::exit(1);
            }
        };

        // The peers' input: the imported rows, exported in Native format and
        // fetched into numpy arrays.
        const std::string file = fmt::format("{}/min_k_{}.native", dir, n);
        freshTables();
        importer->addKRecordList(kMarket, kCode, records, KQuery::MIN);
        stored("min_k", "the import");
        const std::string select =
            fmt::format("SELECT {} FROM qvx_data.min_k ORDER BY date", kColumns);
        {
            const std::string exportCmd =
                fmt::format("{} --host {} --port {} --query \"{} FORMAT Native\" > {}",
                            std::getenv("QVX_CH_CLIENT_BIN") ? std::getenv("QVX_CH_CLIENT_BIN")
                                                             : "clickhouse-client",
                            server.host, server.port, select, file);
            if (std::system(exportCmd.c_str()) != 0) {
                fmt::print(stderr, "export failed: {}\n", exportCmd);
                return 1;
            }
        }
        if (python.available() && python.load("qvx_data", select) != n) {
            fmt::print(stderr, "the python peer fetched a wrong number of rows\n");
            return 1;
        }

        long residentBefore = 0;
        std::vector<bench::Side> sides;
        sides.push_back({"bulkferry addKRecordList", [&] {
                             residentBefore = std::max(residentBefore, bench::residentKb());
                             bench::Sample s = bench::measureOwn([&] {
                                 importer->addKRecordList(kMarket, kCode, records, KQuery::MIN);
                             });
                             stored("min_k", "bulkferry");
                             return s;
                         }});
        sides.push_back({"clickhouse-client Native file (--time)", [&] {
                             bench::Sample s = bench::runClickhouseClient(
                                 server, "qvx_data",
                                 {"--query", "INSERT INTO qvx_data.bench_min_k FORMAT Native"},
                                 file);
                             stored("bench_min_k", "clickhouse-client");
                             return s;
                         }});
        if (python.available()) {
            sides.push_back({"clickhouse-driver " + python.version() + ", numpy", [&] {
                                 bench::Sample s =
                                     python.insert("qvx_data", "bench_drv_min_k", kColumns);
                                 stored("bench_drv_min_k", "clickhouse-driver");
                                 return s;
                             }});
        }
        bench::runPaired(sides, rounds, [&](size_t) { freshTables(); });
        bench::printSides(fmt::format("Import of {} one-minute records", n), n, sides);
        long ourPeak = 0;
        for (const bench::Sample& s : sides[0].samples) ourPeak = std::max(ourPeak, s.peakKb);
        std::printf(
            "  input %.1f MB; our peak %.1f MB (%.1f MB before the import, input "
            "included), bound input + 64 MB = %.1f MB\n",
            inputMb, ourPeak / 1024.0, residentBefore / 1024.0, inputMb + 64);
        std::remove(file.c_str());
    }
    dailyImport(*importer, ch, server, 1000, rounds);
    bench::printMachine();
    std::system(("rm -rf " + dir).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_bulkferry failed: {}\n", e.what());
        return 1;
    }
}
