// Loading one stored factor through the ledgerlink plug-in against
// clickhouse-client and python clickhouse-driver: 2,000 stocks over 2,500
// trading days (5,000,000 values) loaded by getValues into one indicator per
// stock (the stored values read, then each stock's indicator bound to its K
// data on the host's pool), and the same SELECT that the load sends run by
// clickhouse-client --format Null and read columnar into numpy arrays by
// clickhouse-driver, in paired, alternating rounds.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_factor_load [stocks [days [rounds]]]
//
// The factor is saved through the plug-in first (the value table seeded, the
// values computed on the pool and swapped in); its time is printed as well.
#include "bench_common.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"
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

namespace {

using namespace qvx;

const char* const kFactor = "BENCHMA";

uint64_t utcSeconds(const Datetime& d) { return uint64_t(d.timestampUTC() / 1000000); }

int run(int argc, char** argv) {
    const bench::StockDays args =
        bench::stockDaysArgs(argc, argv, "bench_factor_load", {2000, 2500, 7});
    const size_t nStocks = args.stocks, nDays = args.days;
    const int rounds = args.rounds;
    const bench::Server server = bench::serverFromEnv();

    clickhouse::Client admin(bench::optionsFor(server));
    const std::string db = fmt::format("qvx_bench_factor_{}", ::getpid());
    admin.Execute(fmt::format("DROP DATABASE IF EXISTS {}", db));
    admin.Execute(fmt::format("CREATE DATABASE {}", db));

    // The save's progress is logged per stock and batch: keep the output to
    // the figures.
    getQuanvexLogger()->set_level(spdlog::level::warn);
    init_global_steal_thread_pool(0);
    const MarketFixture market = MarketFixture::build({nStocks, Datetime(2010, 1, 4), nDays});
    const StockList& stocks = market.stocks();
    Parameter settings;
    settings.set<std::string>("host", server.host);
    settings.set<std::string>("port", std::to_string(server.port));
    settings.set<std::string>("db", db);
    StockManager::instance().setBaseInfoDriverParameter(settings);

    PluginManager manager;
    auto* plugin = manager.getPlugin<DataDriverPluginInterface>("ledgerlink");
    if (!plugin) {
        std::fprintf(stderr, "libledgerlink.so not found in %s\n", manager.dir().c_str());
        return 1;
    }
    plugin->getBaseInfoDriver();  // makes the factor store over the settings

    const Factor factor(kFactor, MA(CLOSE(), 5), KQuery::DAY, "", "", true);
    const double saveTime = bench::seconds([&] { plugin->saveFactor(factor, false); });
    // Every stock the host knows (the index stock too) has a row per bar.
    const uint64_t stored =
        clickhouse::SelectUInt64(admin, fmt::format("SELECT count() FROM {}.factor_day", db));
    if (stored != (nStocks + 1) * nDays) {
        std::fprintf(stderr, "%llu rows stored, %zu expected\n", (unsigned long long)stored,
                     (nStocks + 1) * nDays);
        return 1;
    }

    // The statement the load sends for these stocks (one, up to 2,000
    // stocks): over the dates of the market's trading calendar, in no order
    // (the load puts each stock's dates in order itself).
    const KQuery query = KQueryByIndex(0);
    const DatetimeList calendar = StockManager::instance().getTradingCalendar(query, "SH");
    std::string in;
    for (const Stock& s : stocks) {
        in += fmt::format("{}('{}', '{}')", in.empty() ? "" : ", ", s.market(), s.code());
    }
    const std::string sql = fmt::format(
        "SELECT CAST(market AS String), code, toUInt64(date), `{}` FROM `factor_day` WHERE "
        "(market, code) IN ({}) AND date>={} AND date<={}",
        kFactor, in, utcSeconds(calendar.front()), utcSeconds(calendar.back()));

    std::vector<bench::Side> sides;
    sides.push_back(
        {"ledgerlink getValues", [&] {
             std::vector<Indicator> values;
             const bench::Sample s = bench::measureOwn([&] {
                 values = plugin->getValues(factor, stocks, query, false, false, false, {});
             });
             if (values.size() != stocks.size() || values.back().size() != nDays ||
                 values.front().getContext().size() != nDays) {
                 std::fprintf(stderr, "load gave %zu indicators, not %zu of %zu values\n",
                              values.size(), stocks.size(), nDays);
                 std::exit(1);
             }
             return s;
         }});
    sides.push_back(
        {"clickhouse-client --format Null (--time)", [&] {
             return bench::runClickhouseClient(server, db, {"--format", "Null", "--query", sql});
         }});
    bench::DriverPeer python(server);
    if (python.available()) {
        sides.push_back({"clickhouse-driver " + python.version() + ", numpy", [&] {
                             uint64_t got = 0;
                             const bench::Sample sample = python.read(db, sql, &got);
                             if (got != nStocks * nDays) {
                                 std::fprintf(stderr, "clickhouse-driver read %llu rows, not %zu\n",
                                              (unsigned long long)got, nStocks * nDays);
                                 std::exit(1);
                             }
                             return sample;
                         }});
    }

    bench::printMachine();
    std::printf("clickhouse-client start-up (whole process for SELECT 1, not counted): %.3f s\n",
                bench::clickhouseClientStartup(server));
    std::printf("saving %s for %zu stocks (and the index) over %zu days: %.3f s\n", kFactor,
                nStocks, nDays, saveTime);
    std::printf("host pool: %zu workers\n", global_steal_thread_pool->worker_num());
    bench::runPaired(sides, rounds);
    bench::printSides(fmt::format("load of one stored factor, {} stocks x {} days", nStocks, nDays),
                      uint64_t(nStocks * nDays), sides);
    bench::printMachine();

    admin.Execute(fmt::format("DROP DATABASE IF EXISTS {}", db));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_factor_load failed: %s\n", e.what());
        return 1;
    }
}
