// yieldsheet_export: runs the sample trading run and writes, as JSON on
// standard output, the daily funds of its trade manager and what the
// yieldsheet plug-in (loaded by name) reports for it, so that pytest can
// recompute the drawdown and the returns on its own.
//
//   yieldsheet_export [stocks days seed]
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/YieldsheetPluginInterface.h"

#include "YieldsheetSampleRun.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using namespace qvx;

// JSON has no NaN: null stands for it.
std::string number(double v) { return std::isfinite(v) ? fmt::format("{:.17g}", v) : "null"; }

// Builds a JSON array of [date, value] pairs in list order. An empty list gives "[]", and a value
// that is not finite becomes null while its date stays.
std::string returns(const ProfitPercentList& list) {
    std::string out = "[";
    for (const auto& [date, r] : list) {
        // The opening bracket makes the size 1 before the first pair, so a larger size means that
        // a comma is due.
        if (out.size() > 1) out += ",";
        out += fmt::format("[\"{}\",{}]", date.str(), number(r));
    }
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        getQuanvexLogger()->set_level(spdlog::level::err);
        // The arguments are positional: a seed can be given only after stocks and days. strtoul
        // yields 0 for text that is no number, so such an argument becomes 0 and not the default.
        const size_t stocks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
        const size_t days = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
        const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 7;
        const sample::SampleRun run = sample::runSample(stocks, days, seed);

        PluginManager plugins;
        // Checked before the first byte of JSON is printed, so a plug-in that does not load leaves
        // standard output without a partial document.
        auto* plugin = plugins.getPlugin<YieldsheetPluginInterface>("yieldsheet");
        if (!plugin) {
            fmt::print(stderr, "cannot load the yieldsheet plug-in from {}\n", plugins.dir());
            return 1;
        }

        const DatetimeList& dates = run.market.tradingDays();
        const FundsEntryList funds = run.tm->getFundsEntryList(dates, KQuery::DAY);
        // fmt reads a doubled brace as one literal brace. The document is printed piece by piece,
        // so an exception further down leaves it cut short, and only exit code 1 tells the reader.
        fmt::print("{{\"funds\":[");
        for (size_t i = 0; i < funds.size(); ++i) {
            const FundsEntry& f = funds[i];
            // Each row pairs funds[i] with dates[i], which relies on one entry per requested date,
            // in the same order. The columns have no keys, so their order is part of the format.
            // The 17 significant digits let a reader recover the exact double.
            fmt::print("{}[\"{}\",{},{},{},{},{},{},{}]", i ? "," : "", dates[i].str(),
                       number(f.cash), number(f.market_value), number(f.short_market_value),
                       number(f.base_cash), number(f.base_asset), number(f.borrow_cash),
                       number(f.borrow_asset));
        }
        fmt::print("],\"first\":\"{}\",\"last\":\"{}\"", run.tm->firstDatetime().str(),
                   run.lastDay.str());
        // buyMoney, totalCost and totalProfit of every closed position.
        fmt::print(",\"closed\":[");
        const PositionRecordList closed = run.tm->getHistoryPositionList();
        for (size_t i = 0; i < closed.size(); ++i) {
            const PositionRecord& p = closed[i];
            fmt::print("{}[{},{},{}]", i ? "," : "", number(p.buyMoney), number(p.totalCost),
                       number(p.totalProfit()));
        }
        fmt::print("]");
        fmt::print(",\"max_pull_back\":{}",
                   number(plugin->getMaxPullBack(run.tm, run.lastDay, KQuery::DAY)));
        fmt::print(",\"monthly\":{}",
                   returns(plugin->getProfitPercentMonthly(run.tm, run.lastDay)));
        fmt::print(",\"yearly\":{}", returns(plugin->getProfitPercentYearly(run.tm, run.lastDay)));
        const Performance perf = plugin->getExtPerformance(run.tm, run.lastDay, KQuery::DAY);
        fmt::print(",\"performance\":{{");
        const auto names = perf.names();
        for (size_t i = 0; i < names.size(); ++i) {
            fmt::print("{}\"{}\":{}", i ? "," : "", names[i], number(perf.get(names[i])));
        }
        // Prints two closing braces, one for "performance" and one for the whole document.
        fmt::print("}}}}\n");
        // Comes after the last figure is written; run and plugins are still in scope and are
        // destroyed only on return.
        StockManager::instance().reset();
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "yieldsheet_export failed: {}\n", e.what());
        return 1;
    }
}
