// Small in-memory markets for the indicator tests: stocks with day bars of
// known prices in the stock manager, no server needed.
#pragma once

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace qvx_test {

using namespace qvx;

// Day bars on consecutive weekdays from `first`; bar i closes at close(i),
// opens 0.5 lower, highs 1 higher, lows 1 lower, trades 1000 * (i + 1).
inline KRecordList dayBars(const Datetime& first, size_t n,
                           const std::function<double(size_t)>& close) {
    KRecordList out;
    Datetime d = first;
    for (size_t i = 0; i < n; ++i) {
        while (d.dayOfWeek() == 0 || d.dayOfWeek() == 6) d = d + Days(1);
        const double c = close(i);
        out.emplace_back(d, c - 0.5, c + 1.0, c - 1.0, c, c * 1000.0 * double(i + 1),
                         1000.0 * double(i + 1));
        d = d + Days(1);
    }
    return out;
}

inline Stock addDayStock(const std::string& market, const std::string& code,
                         const KRecordList& bars) {
    Stock s(market, code, code);
    s.setKRecordList(KQuery::DAY, bars);
    StockManager::instance().addStock(s);
    return s;
}

// Market "SH" with the index stock SH000001 over the same bars.
inline Stock addMarketSH(const KRecordList& bars) {
    StockManager::instance().addMarketInfo(MarketInfo("SH", "Shanghai", "", "000001", Datetime(),
                                                      TimeDelta(), TimeDelta(), TimeDelta(),
                                                      TimeDelta()));
    return addDayStock("SH", "000001", bars);
}

inline DatetimeList datesOf(const KRecordList& bars) {
    DatetimeList out;
    for (const auto& b : bars) out.push_back(b.datetime);
    return out;
}

inline std::vector<double> values(const Indicator& ind, size_t r = 0) {
    const double* x = ind.data(r);
    return x ? std::vector<double>(x, x + ind.size()) : std::vector<double>();
}

// Element-wise equality in which NaN equals NaN.
inline ::testing::AssertionResult sameValues(const std::vector<double>& a,
                                             const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
            return ::testing::AssertionFailure()
                   << "position " << i << ": " << a[i] << " and " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

class MarketTest : public ::testing::Test {
protected:
    void SetUp() override { StockManager::instance().reset(); }
    void TearDown() override { StockManager::instance().reset(); }
};

}  // namespace qvx_test
