// A sample trading run for the analytics: a small trade manager driven over
// a generated market by a moving-average rule, so the export program of the
// tests and the demo read the same account.
//
// The rule, per stock and trading day from the tenth on: with the close above
// the mean of the last ten closes and nothing held, buy whole lots for up to
// the initial cash divided by the number of stocks; with the close below the
// mean, sell everything held. Trades happen at the day's close.
#pragma once

#include "quanvex/KData.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/trade/TradeManager.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace qvx {
namespace sample {

struct SampleRun {
    MarketFixture market;
    std::shared_ptr<TradeManager> tm;
    Datetime lastDay;  // the market's last trading day
};

// The rule over the stocks' day bars of the trading days (every stock has a
// bar on every day), from a trade manager opened on the first day.
inline std::shared_ptr<TradeManager> tradeByRule(const StockList& stocks,
                                                 const DatetimeList& dates) {
    constexpr size_t kWindow = 10;
    constexpr double kInitCash = 1000000.0;

    auto tm = std::make_shared<TradeManager>(dates.front(), kInitCash);
    std::vector<KData> bars;
    for (const Stock& s : stocks) bars.push_back(s.getKData(KQueryByIndex(0)));

    const double budget = kInitCash / static_cast<double>(stocks.size());
    for (size_t i = kWindow - 1; i < dates.size(); ++i) {
        for (size_t s = 0; s < bars.size(); ++s) {
            const KData& k = bars[s];
            double sum = 0.0;
            for (size_t j = i + 1 - kWindow; j <= i; ++j) sum += k[j].closePrice;
            const double close = k[i].closePrice;
            const Stock& stock = stocks[s];
            const bool held = !tm->getPosition(dates[i], stock).takeDatetime.isNull();
            if (!held && close * kWindow > sum) {
                // Leave room for the commission.
                const double money = std::min(budget, tm->currentCash()) * 0.99;
                const double lots = std::floor(money / (close * 100.0));
                if (lots >= 1.0) tm->buy(dates[i], stock, lots * 100.0);
            } else if (held && close * kWindow < sum) {
                tm->sell(dates[i], stock);
            }
        }
    }
    return tm;
}

// The spec of the sample market.
inline MarketSpec sampleSpec(size_t stocks = 5, size_t days = 500, uint64_t seed = 7) {
    MarketSpec spec;
    spec.stocks = stocks;
    spec.firstDay = Datetime(2020, 1, 2);
    spec.days = days;
    spec.seed = seed;
    return spec;
}

// Builds the market (resetting the StockManager) and trades over it.
inline SampleRun runSample(size_t stocks = 5, size_t days = 500, uint64_t seed = 7) {
    SampleRun run;
    run.market = MarketFixture::build(sampleSpec(stocks, days, seed));
    const DatetimeList& dates = run.market.tradingDays();
    run.lastDay = dates.back();
    run.tm = tradeByRule(run.market.stocks(), dates);
    return run;
}

}  // namespace sample
}  // namespace qvx
