// One formula evaluated from many pool threads at once gives what serial
// calls give. Run under ThreadSanitizer as well (build-tsan).

#include "indicator_fixture.h"

#include "quanvex/utilities/thread/algorithm.h"

using namespace qvx;
using namespace qvx_test;

namespace {

TEST(IndicatorThreads, OneFormulaOnManyThreadsEqualsSerialCalls) {
    StockManager::instance().reset();
    const KRecordList days = dayBars(Datetime(2023, 1, 2), 300, [](size_t i) {
        return 3000.0 + std::sin(double(i) / 9.0) * 50.0;
    });
    Stock sh = addMarketSH(days);
    std::vector<KData> inputs;
    for (size_t s = 0; s < 16; ++s) {
        KRecordList bars = dayBars(days[0].datetime, 300, [s](size_t i) {
            return 10.0 + double(s) + std::cos(double(i * (s + 1)) / 13.0);
        });
        bars.erase(bars.begin() + 40 + s, bars.begin() + 45 + s);  // suspended for a week
        inputs.push_back(
            addDayStock("SZ", fmt::format("{:06d}", s), bars).getKData(KQueryByIndex(0)));
    }
    const DatetimeList calendar = datesOf(days);
    // Operators, binary nodes, an indicator parameter, a formula on its own
    // stock and given values, in one tree.
    const Indicator formula = ALIGN(calendar, true)(
        MA(CLOSE(), 5) / STDEV(ROCP(CLOSE(), 1), 10) + MA(VOL(), CVAL(3.0)) +
        CONTEXT(CLOSE()(sh.getKData(KQueryByIndex(0)))) + PRICELIST(PriceList(300, 1.0), calendar));

    std::vector<std::vector<double>> serial;
    for (const auto& k : inputs) serial.push_back(values(formula(k)));

    init_global_steal_thread_pool(8);
    std::vector<std::vector<double>> pooled(inputs.size() * 8);
    global_parallel_for_index_void_single(0, pooled.size(), [&](size_t i) {
        pooled[i] = values(formula(inputs[i % inputs.size()]));
    });
    release_global_steal_thread_pool();

    for (size_t i = 0; i < pooled.size(); ++i) {
        ASSERT_TRUE(sameValues(pooled[i], serial[i % inputs.size()])) << i;
    }
    EXPECT_EQ(serial[0].size(), 300u);
    EXPECT_EQ(serial[3][41], serial[3][41]);  // a value, not NaN
    EXPECT_TRUE(std::isnan(serial[3][44]));   // the suspended week
    EXPECT_EQ(formula.size(), 300u);          // the shared formula itself is untouched
    StockManager::instance().reset();
}

}  // namespace
