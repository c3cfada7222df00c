// Loading one stored factor through the ledgerlink plug-in against
// clickhouse-client: 2,000 stocks over 2,500 trading days (5,000,000 values)
// loaded by getValues into one indicator per stock (the stored values read,
// then each stock's indicator bound to its K data on the host's pool), and
// the same SELECT that the load sends run by clickhouse-client --format Null.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_factor_load [stocks] [days] [rounds]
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
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace qvx;

const char* const kFactor = "BENCHMA";

uint64_t count(clickhouse::Client& ch, const std::string& sql) {
    uint64_t n = 0;
    ch.Select(sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) return;
        if (auto c = b[0]->As<clickhouse::ColumnUInt64>()) n = c->At(0);
    });
    return n;
}

uint64_t utcSeconds(const Datetime& d) { return uint64_t(d.timestampUTC() / 1000000); }

int run(int argc, char** argv) {
    const size_t nStocks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const size_t nDays = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2500;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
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
    const uint64_t stored = count(admin, fmt::format("SELECT count() FROM {}.factor_day", db));
    if (stored != (nStocks + 1) * nDays) {
        std::fprintf(stderr, "%llu rows stored, %zu expected\n", (unsigned long long)stored,
                     (nStocks + 1) * nDays);
        return 1;
    }

    // The statement the load sends for these stocks (one, up to 2,000
    // stocks): over the dates of the market's trading calendar.
    const KQuery query = KQueryByIndex(0);
    const DatetimeList calendar = StockManager::instance().getTradingCalendar(query, "SH");
    std::string in;
    for (const Stock& s : stocks) {
        in += fmt::format("{}('{}', '{}')", in.empty() ? "" : ", ", s.market(), s.code());
    }
    const std::string sql = fmt::format(
        "SELECT CAST(market AS String), code, toUInt64(date), `{}` FROM `factor_day` WHERE "
        "(market, code) IN ({}) AND date>={} AND date<={} ORDER BY market, code, date",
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

    bench::printMachine();
    std::printf("clickhouse-client start-up (whole process for SELECT 1, not counted): %.3f s\n",
                bench::clickhouseClientStartup(server));
    std::printf("saving %s for %zu stocks (and the index) over %zu days: %.3f s\n", kFactor,
                nStocks, nDays, saveTime);
    std::printf("host pool: %zu workers\n", global_steal_thread_pool->worker_num());
    bench::runPaired(sides, rounds);
    bench::printSides(fmt::format("load of one stored factor, {} stocks x {} days", nStocks, nDays),
                      uint64_t(nStocks * nDays), sides);
    double ours = 1e9, peer = 1e9;
    for (const bench::Sample& x : sides[0].samples) ours = std::min(ours, x.seconds);
    for (const bench::Sample& x : sides[1].samples) peer = std::min(peer, x.seconds);
    std::printf("  goal <= 1.50: %s\n", ours / peer <= 1.5 ? "met" : "missed");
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
