// qvx_analytics_demo: a short analytics summary of a trade manager run over a
// generated market, from the yieldsheet plug-in loaded by name.
//
//   qvx_analytics_demo      no server needed: the market lives in memory
//
// Five stocks trade for two years by a ten-day moving-average rule (see
// plugin_yieldsheet/sample/YieldsheetSampleRun.h). The program prints the
// account, the maximum drawdown, the extended figures and the last monthly
// returns, and "analytics OK" when the plug-in answered.
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/YieldsheetPluginInterface.h"

#include "YieldsheetSampleRun.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

using namespace qvx;

int run() {
    getQuanvexLogger()->set_level(spdlog::level::warn);
    PluginManager plugins;
    auto* yieldsheet = plugins.getPlugin<YieldsheetPluginInterface>("yieldsheet");
    if (!yieldsheet) {
        fmt::print("cannot load the yieldsheet plug-in from {}\n", plugins.dir());
        return 1;
    }

    const sample::SampleRun r = sample::runSample();
    const TradeManagerPtr tm = r.tm;
    const FundsEntry last = tm->getFundsEntryList({r.lastDay}).front();
    fmt::print(
        "Trade manager over {} stocks, {} .. {}: {} trades, {} closed and {} open positions\n",
        r.market.stocks().size(), tm->firstDatetime().str().substr(0, 10),
        r.lastDay.str().substr(0, 10), tm->getTradeList().size() - 1,
        tm->getHistoryPositionList().size(), tm->getPositionList().size());
    fmt::print("Account value {:.2f} (cash {:.2f}, shares {:.2f}) from {:.2f}\n",
               last.accountValue(), last.cash, last.market_value, last.base_cash);

    fmt::print("\nMaximum drawdown          {:8.2f} %\n",
               yieldsheet->getMaxPullBack(tm, r.lastDay, KQuery::DAY));
    const Performance p = yieldsheet->getExtPerformance(tm, r.lastDay, KQuery::DAY);
    for (const char* key : {"Account Avg Annual Return %", "Sharpe Ratio", "Avg Per-Trade Return %",
                            "Std Per-Trade Return %"}) {
        fmt::print("{:<26}{:8.2f}\n", key, p.get(key));
    }

    const ProfitPercentList monthly = yieldsheet->getProfitPercentMonthly(tm, r.lastDay);
    fmt::print("\nLast monthly returns:\n");
    for (size_t i = monthly.size() - std::min<size_t>(6, monthly.size()); i < monthly.size(); ++i) {
        fmt::print("  {}  {:7.2f} %\n", monthly[i].first.str().substr(0, 10), monthly[i].second);
    }
    fmt::print("Yearly returns:\n");
    for (const auto& [date, ret] : yieldsheet->getProfitPercentYearly(tm, r.lastDay)) {
        fmt::print("  {}  {:7.2f} %\n", date.str().substr(0, 10), ret);
    }

    const PositionExtInfoList open =
        yieldsheet->getPositionExtInfoList(tm, r.lastDay, KQuery::DAY, 0);
    fmt::print("Open positions:\n");
    for (const PositionExtInfo& e : open) {
        fmt::print("  {}  {:>6.0f} shares since {}  profit {:10.2f}  close pull-back {:6.2f} %\n",
                   e.position.stock.market_code(), e.position.number,
                   e.position.takeDatetime.str().substr(0, 10), e.profit, e.closePullBack * 100);
    }
    StockManager::instance().reset();

    if (monthly.empty() || open.size() != tm->getPositionList().size()) {
        fmt::print("\nanalytics FAILED\n");
        return 1;
    }
    fmt::print("\nanalytics OK\n");
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        fmt::print("qvx_analytics_demo failed: {}\n", e.what());
        return 1;
    }
}
