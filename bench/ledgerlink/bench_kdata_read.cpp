// The ledgerlink K-data driver against clickhouse-client: 1,000,000
// one-minute rows of one stock read through the driver into a KRecordList,
// and the same SELECT run by clickhouse-client --format Null.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_kdata_read [rows]
#include "bench_common.h"

#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const bench::Server server = bench::serverFromEnv();
    bench::BenchTable table(server, "kdata", rows);

    qvx::PluginManager manager;
    auto* plugin = manager.getPlugin<qvx::DataDriverPluginInterface>("ledgerlink");
    if (!plugin) {
        std::fprintf(stderr, "libledgerlink.so not found in %s\n", manager.dir().c_str());
        return 1;
    }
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

    auto ours = [&] {
        qvx::KRecordList records = driver->getKRecordList("SH", "600000", query);
        if (records.size() != rows) {
            std::fprintf(stderr, "read %zu records, expected %llu\n", records.size(),
                         static_cast<unsigned long long>(rows));
            std::exit(1);
        }
    };
    auto peer = [&] { return bench::timePeer(server, table.db(), sql); };

    bench::compare(server, fmt::format("K-line read of {} one-minute rows of one stock", rows).c_str(),
                   "ledgerlink driver, KRecordList", ours, peer);
    // The driver's code lives in the plug-in: release it before unloading.
    driver.reset();
    manager.unload("ledgerlink");
    return 0;
}
