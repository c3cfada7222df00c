// The cost of bringing stored factors current when nothing is new: two MA
// factors of DAY saved through the ledgerlink plug-in for a market whose day
// bars bulkferry imported, then updateAllFactorsValues(DAY) timed over a few
// rounds with no bar added or corrected (the purge, the comparison of the
// stored values with the values the bars give, no row written). It has no
// peer: run it on two builds in one sitting to compare them.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_factor_update [stocks [days [rounds]]]
#include "bench_common.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <clickhouse/client.h>
#include <clickhouse/scalar.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qvx;

int run(int argc, char** argv) {
    const bench::StockDays args =
        bench::stockDaysArgs(argc, argv, "bench_factor_update", {300, 1000, 7});
    const bench::Server server = bench::serverFromEnv();
    clickhouse::Client admin(bench::optionsFor(server));
    const std::string db = fmt::format("qvx_bench_update_{}", ::getpid());
    admin.Execute(fmt::format("DROP DATABASE IF EXISTS {}", db));
    admin.Execute(fmt::format("CREATE DATABASE {}", db));

    getQuanvexLogger()->set_level(spdlog::level::warn);
    init_global_steal_thread_pool(0);
    // A market key of this run's own: qvx_data is shared.
    MarketSpec spec{args.stocks, Datetime(2015, 1, 5), args.days};
    spec.market = fmt::format("U{:03}", ::getpid() % 1000);
    const MarketFixture market = MarketFixture::build(spec);

    PluginManager manager;
    auto* plugin = manager.getPlugin<DataDriverPluginInterface>("ledgerlink");
    auto* importer = manager.getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
    if (!plugin || !importer) {
        std::fprintf(stderr, "libledgerlink.so or libbulkferry.so not found in %s\n",
                     manager.dir().c_str());
        return 1;
    }
    importer->setConfig(server.host, server.port, "default", "", db);
    StockList all = market.stocks();
    all.push_back(market.index());
    for (const auto& table : {"day_k", "week_k", "month_k", "quarter_k", "halfyear_k", "year_k"}) {
        admin.Execute(
            fmt::format("ALTER TABLE qvx_data.{} DELETE WHERE market='{}'", table, spec.market));
    }
    for (const Stock& s : all) {
        importer->addKRecordList(s.market(), s.code(),
                                 s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY)),
                                 KQuery::DAY);
    }

    Parameter settings;
    settings.set<std::string>("host", server.host);
    settings.set<std::string>("port", std::to_string(server.port));
    settings.set<std::string>("db", db);
    StockManager::instance().setBaseInfoDriverParameter(settings);
    plugin->getBaseInfoDriver();  // makes the factor store over the settings

    const double saveTime = bench::seconds([&] {
        plugin->saveFactor(Factor("BENCHMA5", MA(CLOSE(), 5), KQuery::DAY, "", "", true), false);
        plugin->saveFactor(Factor("BENCHMA20", MA(CLOSE(), 20), KQuery::DAY, "", "", true), false);
    });
    const std::string rowsSql = fmt::format("SELECT count() FROM {}.factor_day", db);
    const uint64_t stored = clickhouse::SelectUInt64(admin, rowsSql);
    if (stored != all.size() * args.days) {
        std::fprintf(stderr, "%llu rows stored, %zu expected\n", (unsigned long long)stored,
                     all.size() * args.days);
        return 1;
    }

    std::vector<double> times;
    for (int r = 0; r < args.rounds; ++r) {
        times.push_back(bench::seconds([&] { plugin->updateAllFactorsValues(KQuery::DAY); }));
        if (clickhouse::SelectUInt64(admin, rowsSql) != stored) {
            std::fprintf(stderr, "the update changed the row count\n");
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    bench::printMachine();
    std::printf("saving two factors for %zu stocks (and the index) over %zu days: %.3f s\n",
                args.stocks, args.days, saveTime);
    std::printf("host pool: %zu workers\n", global_steal_thread_pool->worker_num());
    std::printf("update with nothing new, %d rounds: min %.3f s, median %.3f s\n", args.rounds,
                times.front(), times[times.size() / 2]);

    admin.Execute(fmt::format("DROP DATABASE IF EXISTS {}", db));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_factor_update failed: %s\n", e.what());
        return 1;
    }
}
