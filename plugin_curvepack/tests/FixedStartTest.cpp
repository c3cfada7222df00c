// The fixed-start indicators: the input recomputed from a fixed date or
// K-line position, kept at the input's own dates.
#include "curvepack_fixture.h"

namespace cp_test {
namespace {

// 130 day bars with closes 1, 2, 4, 7, 11, ... (each one more than the
// step before), so a moving average shows where it started.
const Stock& dayStock() {
    static const Stock s = [] {
        Stock stock("SH", "600110", "days");
        KRecordList days;
        Datetime d(2023, 1, 2);
        double c = 1.0;
        for (int i = 0; i < 130; ++i, d = d + Days(1)) {
            while (d.dayOfWeek() == 0 || d.dayOfWeek() == 6) d = d + Days(1);
            days.push_back(bar(d, c, 1.0));
            c += double(i + 1);
        }
        stock.setKRecordList(KQuery::DAY, days);
        return stock;
    }();
    return s;
}

KData days(int64_t start, int64_t end) {
    return dayStock().getKData(KQueryByIndex(start, end, KQuery::DAY));
}

// The input applied to ctx through the fixed-start indicator.
Indicator fixedStart(const std::string& name, const Parameter& p, const Indicator& input,
                     const KData& ctx) {
    return plugin().getIndicator(name, p)(input(ctx));
}

// The last n values of ind.
std::vector<double> tail(const Indicator& ind, size_t n) {
    const std::vector<double> v = values(ind);
    return std::vector<double>(v.end() - n, v.end());
}

TEST(FixedStart, ByIndex) {
    const Indicator ma = MA(CLOSE(), 10);
    const KData ctx = days(100, 130);
    struct Case {
        int64_t index;
        int64_t from;  // where the recomputation starts
    };
    for (const Case& c :
         {Case{0, 0}, Case{50, 50}, Case{200, 100}, Case{-5, 95}, Case{-500, 0}, Case{100, 100}}) {
        SCOPED_TRACE(c.index);
        Indicator ind = fixedStart("FIXED_START_INDEX", params("index", c.index), ma, ctx);
        ASSERT_EQ(ind.size(), 30u);
        EXPECT_TRUE(near(values(ind), tail(ma(days(c.from, 130)), 30)));
        EXPECT_EQ(ind.getDatetimeList(), ctx.getDatetimeList());
    }
    // -5 from position 3 starts at 0.
    EXPECT_TRUE(
        near(values(fixedStart("FIXED_START_INDEX", params("index", int64_t(-5)), ma, days(3, 20))),
             tail(ma(days(0, 20)), 17)));
    // The default recomputes from the first bar of the whole history; the
    // input alone would leave its first nine positions without a value.
    Indicator whole = fixedStart("FIXED_START_INDEX", Parameter(), ma, ctx);
    EXPECT_EQ(whole.discard(), 0u);
    EXPECT_EQ(ma(ctx).discard(), 9u);
}

TEST(FixedStart, ByDate) {
    const Indicator ma = MA(CLOSE(), 10);
    const KData ctx = days(100, 130);
    const DatetimeList all = days(0, 130).getDatetimeList();
    EXPECT_TRUE(near(values(fixedStart("FIXED_START_DATE", Parameter(), ma, ctx)),
                     tail(ma(days(0, 130)), 30)));
    EXPECT_TRUE(near(values(fixedStart("FIXED_START_DATE", params("start_date", all[95]), ma, ctx)),
                     tail(ma(days(95, 130)), 30)));
    // A start after the context's first bar: the context's own start.
    EXPECT_TRUE(
        near(values(fixedStart("FIXED_START_DATE", params("start_date", all[120]), ma, ctx)),
             values(ma(ctx))));
}

TEST(FixedStart, NothingToRecompute) {
    // The input has no value: nothing is written and the discard is its size.
    Indicator none = fixedStart("FIXED_START_INDEX", Parameter(), MA(CLOSE(), 1000), days(0, 30));
    EXPECT_EQ(none.size(), 30u);
    EXPECT_EQ(none.discard(), 30u);
    // No context anywhere: the input's values as they are.
    const Indicator list = PRICELIST({NaN, 1.0, 2.0, 3.0}, 1);
    Indicator copy = plugin().getIndicator("FIXED_START_DATE", Parameter())(list);
    EXPECT_TRUE(near(values(copy), {NaN, 1.0, 2.0, 3.0}));
    EXPECT_EQ(copy.discard(), 1u);
}

}  // namespace
}  // namespace cp_test
