// The yieldsheet plug-in object, its entry point createPlugin, and the
// drawdown and extended performance of a trade manager's account value.
#include "YieldsheetPlugin.h"

#include "Checks.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <cmath>
#include <limits>

namespace qvx {

namespace {

// Returned exactly as stored: the host receives the doubled braces.
const char* const kInfo =
    R"({{"name":"yieldsheet","version": 1.0,"description":"","author":"quanvex.dev"}})";

const char* const kMaxDrawdown = "Max Drawdown %";
const char* const kSharpe = "Sharpe Ratio";
const char* const kAvgTrade = "Avg Per-Trade Return %";
const char* const kStdTrade = "Std Per-Trade Return %";

const double kSqrt252 = 15.874507866387544;

// The account value of every trading day of market "SH" from tm's first date
// to datetime (Null: tm's last date) inclusive, and those days.
struct AccountSeries {
    DatetimeList dates;
    PriceList values;
};

AccountSeries accountSeries(const TradeManagerPtr& tm, const Datetime& datetime,
                            const KQuery::KType& ktype) {
    const Datetime end = (datetime.isNull() ? tm->lastDatetime() : datetime) + Seconds(1);
    const KQuery query = KQueryByDate(tm->firstDatetime(), end, ktype, KQuery::NO_RECOVER);
    AccountSeries s;
    s.dates = StockManager::instance().getTradingCalendar(query, "SH");
    const FundsEntryList funds = tm->getFundsEntryList(s.dates, ktype);
    s.values.resize(funds.size());
    for (size_t i = 0; i < funds.size(); ++i) {
        const FundsEntry& f = funds[i];
        s.values[i] = f.cash + f.market_value + f.borrow_asset - f.short_market_value;
    }
    return s;
}

// Sets the mean and the sample standard deviation of the returns in % of
// the closed positions on their money (bought plus costs); positions that
// cost nothing are left out, and fewer than two returns give NaN for both.
void setPerTradeReturns(Performance& result, const PositionRecordList& closed) {
    std::vector<double> returns;
    double sum = 0.0;
    for (const PositionRecord& p : closed) {
        const double cost = p.buyMoney + p.totalCost;
        if (cost == 0.0) continue;
        const double r = p.totalProfit() * 100.0 / cost;
        returns.push_back(r);
        sum += r;
    }
    if (returns.size() < 2) {
        result.setValue(kAvgTrade, Null<double>());
        result.setValue(kStdTrade, Null<double>());
        return;
    }
    const double n = static_cast<double>(returns.size());
    const double mean = sum / n;
    result.setValue(kAvgTrade, mean);
    double squares = 0.0;
    for (double r : returns) squares += (r - mean) * (r - mean);
    result.setValue(kStdTrade, std::sqrt(squares / (n - 1.0)));
}

}  // namespace

std::string YieldsheetPlugin::info() const noexcept { return kInfo; }

double YieldsheetPlugin::getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                                        const KQuery::KType& ktype) {
    if (!checkTradeManager(tm, QVX_HERE)) return 0.0;
    const AccountSeries s = accountSeries(tm, datetime, ktype);
    if (s.values.empty()) return 0.0;
    return MDD(PRICELIST(s.values, 0), 0).back(0);
}

Performance YieldsheetPlugin::getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                                const KQuery::KType& ktype) {
    Performance result;
    result.addKey(kMaxDrawdown, "最大回撤百分比");
    result.addKey(kSharpe, "夏普比率");
    result.addKey(kAvgTrade, "单笔交易盈亏百分比均值");
    result.addKey(kStdTrade, "单笔交易盈亏百分比标准差");
    result.setValue(kStdTrade, Null<double>());
    if (!checkTradeManager(tm, QVX_HERE)) return result;

    // The host's own figures get the date as it came, Null included.
    result.statistics(tm, datetime);

    const AccountSeries s = accountSeries(tm, datetime, ktype);
    if (s.values.empty()) return result;

    const Indicator prices = PRICELIST(s.values, 0);
    const Indicator drawdown = MDD(prices, 0);
    result.setValue(kMaxDrawdown, drawdown.empty() ? 0.0 : drawdown.back(0));

    // Spread of the ten-day returns over the whole series, annualised.
    const Indicator bond = ZHBOND10(s.dates, 4.0);
    const Indicator spread = STDEV(ROCP(prices, 10), 0);
    const double volatility = spread.get(spread.size() - 1, 0) * kSqrt252;
    const double sharpe =
        volatility == 0.0
            ? 0.0
            : (result.get("Account Avg Annual Return %") - bond.get(bond.size() - 1, 0)) * 0.01 /
                  volatility;
    result.setValue(kSharpe, sharpe);

    const PositionRecordList closed = tm->getHistoryPositionList();
    if (closed.size() < 2) {
        result.setValue(kStdTrade, Null<double>());
        return result;
    }
    setPerTradeReturns(result, closed);
    return result;
}

}  // namespace qvx

QVX_DEFINE_CREATE_PLUGIN(qvx::YieldsheetPlugin)
