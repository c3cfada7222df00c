// The cost of bringing stored factors current when nothing is new: two MA
// factors of DAY saved through the ledgerlink plug-in for a market whose day
// bars bulkferry imported, then updateAllFactorsValues(DAY) timed over a few
// rounds with no bar added or corrected (the purge, the comparison of the
// stored values with the values the bars give, no row written). It has no
// peer: run it on two builds in one sitting to compare them.
//
// With --other-market ROWS the same rounds run again once another market's
// ROWS day bars (4,000 stocks) stand in qvx_data.day_k beside the market's,
// and both are printed side by side: the update reads only the rows of its
// own market, so they should cost it next to nothing.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_factor_update [stocks [days [rounds]]]
//       [--other-market ROWS]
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

// Takes "--other-market ROWS" out of the arguments: ROWS, or 0 without it.
uint64_t otherMarketRows(int& argc, char** argv) {
    uint64_t rows = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--other-market") {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const char* text = i + 1 < argc ? argv[++i] : "";
        rows = std::strtoull(text, &end, 10);
        if (end == text || *end != '\0' || text[0] == '-' || rows == 0) {
            std::fprintf(stderr,
                         "bench_factor_update: not a row count after --other-market: '%s'\n", text);
            std::exit(2);
        }
    }
    argc = kept;
    return rows;
}

// Waits until the server runs no merge and no mutation, so that a timed
// round does not share it with one.
void waitForQuietServer(clickhouse::Client& admin) {
    while (clickhouse::SelectUInt64(admin, "SELECT count() FROM system.merges") != 0 ||
           clickhouse::SelectUInt64(
               admin, "SELECT count() FROM system.mutations WHERE is_done = 0") != 0) {
        ::usleep(50 * 1000);
    }
}

int run(int argc, char** argv) {
    const uint64_t other = otherMarketRows(argc, argv);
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

    // The rounds' times, sorted; empty when an update changed the row count.
    auto rounds = [&] {
        std::vector<double> times;
        waitForQuietServer(admin);
        for (int r = 0; r < args.rounds; ++r) {
            times.push_back(bench::seconds([&] { plugin->updateAllFactorsValues(KQuery::DAY); }));
            if (clickhouse::SelectUInt64(admin, rowsSql) != stored) {
                std::fprintf(stderr, "the update changed the row count\n");
                return std::vector<double>();
            }
        }
        std::sort(times.begin(), times.end());
        return times;
    };
    const std::vector<double> times = rounds();
    if (times.empty()) return 1;

    // Another market's bars beside the market's, 4,000 stocks of a day bar
    // each from 2000 on, made by the server.
    const std::string otherMarket = fmt::format("V{:03}", ::getpid() % 1000);
    std::vector<double> besideOther;
    if (other != 0) {
        admin.Execute(
            fmt::format("ALTER TABLE qvx_data.day_k DELETE WHERE market='{}'", otherMarket));
        admin.Execute(fmt::format(
            "INSERT INTO qvx_data.day_k (market, code, date, open, high, low, close, amount, "
            "volume) SELECT '{}', toString(100000 + number % 4000), toDateTime(946857600 + "
            "intDiv(number, 4000) * 86400), 10000, 10100, 9900, 10000, 1000, 100 FROM "
            "numbers({})",
            otherMarket, other));
        besideOther = rounds();
        admin.Execute(
            fmt::format("ALTER TABLE qvx_data.day_k DELETE WHERE market='{}'", otherMarket));
        waitForQuietServer(admin);
        if (besideOther.empty()) return 1;
    }

    bench::printMachine();
    std::printf("saving two factors for %zu stocks (and the index) over %zu days: %.3f s\n",
                args.stocks, args.days, saveTime);
    std::printf("host pool: %zu workers\n", global_steal_thread_pool->worker_num());
    std::printf("update with nothing new, %d rounds: min %.3f s, median %.3f s\n", args.rounds,
                times.front(), times[times.size() / 2]);
    if (other != 0) {
        std::printf(
            "the same beside another market's %llu day bars: min %.3f s, median %.3f s "
            "(%.2fx of the minimum without them)\n",
            static_cast<unsigned long long>(other), besideOther.front(),
            besideOther[besideOther.size() / 2], besideOther.front() / times.front());
    }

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
