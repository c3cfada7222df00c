// Import speed of bulkferry against clickhouse-client.
//
//   bench_bulkferry [records=1000000] [rounds=3]
//
// Needs QVX_CH_HOST and QVX_CH_PORT (scripts/with-clickhouse.sh sets them) and
// clickhouse-client on PATH (or QVX_CH_CLIENT_BIN). The same one-minute rows
// go once through ImportKDataToClickHouse::addKRecordList into qvx_data.min_k
// and once through "clickhouse-client --query 'INSERT ... FORMAT Native' <
// file" into a copy of that table; the Native file is exported from the
// imported rows beforehand. Each round starts with both tables empty and the
// order alternates between rounds. The peer's time includes starting the
// client process, which is printed separately.
#include "quanvex/KQuery.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <clickhouse/client.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qvx;
using Clock = std::chrono::steady_clock;

const char* const kMarket = "BN";
const char* const kCode = "BENCH1";

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint64_t count(clickhouse::Client& ch, const std::string& sql) {
    uint64_t n = 0;
    ch.Select(sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) return;
        if (auto c = b[0]->As<clickhouse::ColumnUInt64>()) n = c->At(0);
    });
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run(int argc, char** argv) {
    const char* hostEnv = std::getenv("QVX_CH_HOST");
    const char* portEnv = std::getenv("QVX_CH_PORT");
    if (!hostEnv || !portEnv) {
        fmt::print(stderr, "run under scripts/with-clickhouse.sh (QVX_CH_HOST/QVX_CH_PORT unset)\n");
        return 2;
    }
    const std::string host = hostEnv;
    const int port = std::atoi(portEnv);
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string client = std::getenv("QVX_CH_CLIENT_BIN") ? std::getenv("QVX_CH_CLIENT_BIN")
                                                                : "clickhouse-client";
    const std::string clientArgs = fmt::format("{} --host {} --port {}", client, host, port);
    getQuanvexLogger()->set_level(spdlog::level::warn);

    clickhouse::ClientOptions options;
    options.SetHost(host).SetPort(static_cast<uint16_t>(port));
    clickhouse::Client ch(options);

    PluginManager plugins;
    auto* importer = plugins.getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
    if (!importer) {
        fmt::print(stderr, "cannot load bulkferry from {}\n", plugins.dir());
        return 1;
    }

    KRecordList records;
    records.reserve(n);
    const Datetime start(2015, 1, 5, 9, 31);
    for (size_t i = 0; i < n; ++i) {
        const double p = (10000 + int64_t(i % 2000)) / 1000.0;
        records.emplace_back(start + Minutes(int64_t(i)), p, p + 0.05, p - 0.05, p + 0.01,
                             123456.0 + double(i % 1000), 1000.0 + double(i % 777));
    }

    auto freshTables = [&] {
        ch.Execute("DROP TABLE IF EXISTS qvx_data.min_k");
        ch.Execute("DROP TABLE IF EXISTS qvx_data.bench_min_k");
        importer->setConfig(host, port, "default", "", "qvx_base");
        ch.Execute("CREATE TABLE qvx_data.bench_min_k AS qvx_data.min_k");
    };
    auto rowsIn = [&](const char* table) {
        return count(ch, fmt::format("select count() from qvx_data.{}", table));
    };

    // The peer's input: the imported rows, exported in Native format.
    const std::string dir = "/tmp/bench_bulkferry." + std::to_string(getpid());
    const std::string file = dir + "/min_k.native";
    std::system(("mkdir -p " + dir).c_str());
    freshTables();
    importer->addKRecordList(kMarket, kCode, records, KQuery::MIN);
    if (rowsIn("min_k") != n) {
        fmt::print(stderr, "the import wrote {} rows, not {}\n", rowsIn("min_k"), n);
        return 1;
    }
    const std::string exportCmd = fmt::format(
      "{} --query \"SELECT market, code, date, open, high, low, close, amount, volume FROM "
      "qvx_data.min_k ORDER BY date FORMAT Native\" > {}",
      clientArgs, file);
    if (std::system(exportCmd.c_str()) != 0) {
        fmt::print(stderr, "export failed: {}\n", exportCmd);
        return 1;
    }
    const std::string insertCmd = fmt::format(
      "{} --query \"INSERT INTO qvx_data.bench_min_k FORMAT Native\" < {}", clientArgs, file);

    auto t0 = Clock::now();
    std::system((clientArgs + " --query \"SELECT 1\" > /dev/null").c_str());
    const double clientStart = secondsSince(t0);

    fmt::print("{} one-minute records, {} rounds\n", n, rounds);
    fmt::print("{:>6} {:>14} {:>20} {:>8}\n", "round", "bulkferry s", "clickhouse-client s", "ratio");
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) {
        freshTables();
        auto timeOurs = [&] {
            const auto t = Clock::now();
            importer->addKRecordList(kMarket, kCode, records, KQuery::MIN);
            ours.push_back(secondsSince(t));
        };
        auto timePeer = [&] {
            const auto t = Clock::now();
            const int rc = std::system(insertCmd.c_str());
            peer.push_back(secondsSince(t));
            if (rc != 0) fmt::print(stderr, "clickhouse-client exited {}\n", rc);
        };
        if (r % 2 == 0) {
            timeOurs();
            timePeer();
        } else {
            timePeer();
            timeOurs();
        }
        if (rowsIn("min_k") != n || rowsIn("bench_min_k") != n) {
            fmt::print(stderr, "round {}: {} and {} rows stored, {} expected\n", r, rowsIn("min_k"),
                       rowsIn("bench_min_k"), n);
            return 1;
        }
        fmt::print("{:>6} {:>14.3f} {:>20.3f} {:>8.2f}\n", r + 1, ours.back(), peer.back(),
                   ours.back() / peer.back());
    }
    const double a = median(ours), b = median(peer);
    fmt::print("median {:>13.3f} {:>20.3f} {:>8.2f}   (goal <= 1.20)\n", a, b, a / b);
    fmt::print("bulkferry {:.0f} records/s; clickhouse-client {:.0f} rows/s, of which {:.3f} s "
               "is starting the client\n",
               double(n) / a, double(n) / b, clientStart);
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
