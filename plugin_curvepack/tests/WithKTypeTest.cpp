// The K-type conversion indicator: a reference computed on finer or coarser
// bars of the same stock and laid onto the context's bars.
#include "curvepack_fixture.h"

namespace cp_test {
namespace {

Indicator withKType(const Indicator& ref, const KData& ctx, const Parameter& p) {
    return plugin().getIndicator("WITHKTYPE", ref(ctx), p);
}

TEST(WithKType, FinerValuesGoToTheEndOfEachDay) {
    // A daily context queried by index: every day, the last one included,
    // takes the close of its last 5-minute bar.
    for (int64_t days : {3, 12}) {
        SCOPED_TRACE(days);
        const KData ctx = kdata(KQuery::DAY, 0, days);
        const std::vector<double> v = values(withKType(CLOSE(), ctx, params("ktype", "MIN5")));
        ASSERT_EQ(v.size(), size_t(days));
        for (int64_t i = 0; i < days; ++i) {
            double last = NaN;
            for (const KRecord& r : market().min5) {
                if (sameDay(r.datetime, market().days[i])) last = r.closePrice;
            }
            EXPECT_TRUE(near({v[i]}, {last})) << i;
        }
    }
    // The text of the indicator.
    Indicator ind = withKType(MA(CLOSE(), 3), kdata(KQuery::DAY), params("ktype", "WEEK"));
    EXPECT_EQ(ind.formula(), "WITHKTYPE(" + MA(CLOSE(), 3).formula() + ")[ktype=WEEK]");
}

TEST(WithKType, CoarserValuesAreFoundByDate) {
    // 5-minute bars queried by index take the close of their own day.
    const KData ctx = kdata(KQuery::MIN5, 100, 150);
    const std::vector<double> v = values(withKType(CLOSE(), ctx, params("ktype", "DAY")));
    ASSERT_EQ(v.size(), 50u);
    for (size_t i = 0; i < ctx.size(); ++i) {
        for (size_t d = 0; d < market().days.size(); ++d) {
            if (sameDay(ctx[i].datetime, market().days[d])) {
                EXPECT_EQ(v[i], market().daysK[d].closePrice) << i;
            }
        }
    }
    // With fill_null only the first bar after a day's stamp takes its value:
    // the context covers two days (01-10 from 09:55, 01-11).
    const std::vector<double> filled =
        values(withKType(CLOSE(), ctx, params("ktype", "DAY", "fill_null", true)));
    EXPECT_EQ(std::count_if(filled.begin(), filled.end(), [](double x) { return !std::isnan(x); }),
              2);

    // Days take the last week bar stamped at or before them: none in the
    // first week before its Friday.
    const std::vector<double> w =
        values(withKType(CLOSE(), kdata(KQuery::DAY), params("ktype", "WEEK")));
    EXPECT_TRUE(near(w, {NaN, NaN, NaN, NaN, 1, 1, 1, 1, 1, 2, 2, 2}));
}

TEST(WithKType, TheSameKTypeAlignsTheReference) {
    const KData days = kdata(KQuery::DAY);
    Indicator ind = withKType(MA(CLOSE(), 3), days, params("ktype", "DAY"));
    EXPECT_TRUE(near(values(ind), values(MA(CLOSE(), 3)(days))));
    EXPECT_EQ(ind.discard(), 2u);
}

TEST(WithKType, NothingToLay) {
    // A reference without a value.
    Indicator none = withKType(MA(CLOSE(), 100000), kdata(KQuery::DAY), params("ktype", "MIN"));
    EXPECT_EQ(none.size(), 12u);
    EXPECT_EQ(none.discard(), 12u);
    // Made by name, without a reference: no value at any bar, no error.
    Indicator byName = plugin().getIndicator("IWithKType", Parameter());
    Indicator bound = byName(kdata(KQuery::DAY));
    EXPECT_EQ(bound.size(), 12u);
    EXPECT_EQ(bound.discard(), 12u);
    // An empty context.
    const KData empty = market().stock.getKData(
        KQueryByDate(Datetime(2030, 1, 1), Datetime(2030, 2, 1), KQuery::DAY));
    Indicator onEmpty = withKType(CLOSE(), empty, params("ktype", "MIN"));
    EXPECT_EQ(onEmpty.size(), 0u);
    EXPECT_EQ(onEmpty.discard(), 0u);
}

// The market's stock again under another code, every price shifted, so a
// value taken from the wrong stock shows.
const Stock& shiftedStock() {
    static const Stock s = [] {
        Stock stock("SH", "600101", "shifted");
        auto shifted = [](KRecordList bars) {
            for (KRecord& r : bars) {
                r.openPrice += 7.0;
                r.highPrice += 7.0;
                r.lowPrice += 7.0;
                r.closePrice += 7.0;
            }
            return bars;
        };
        stock.setKRecordList(KQuery::MIN, shifted(market().minutes));
        stock.setKRecordList(KQuery::MIN5, shifted(market().min5));
        stock.setKRecordList(KQuery::MIN60, shifted(market().min60));
        stock.setKRecordList(KQuery::DAY, shifted(market().daysK));
        stock.setKRecordList(KQuery::WEEK, shifted(market().weeks));
        return stock;
    }();
    return s;
}

TEST(WithKType, ANewContextIsCalculatedAsAFreshIndicatorWould) {
    // Every pair of K types of these tests: the object given a longer, a
    // shorter and a later context of the same stock, then another stock's,
    // equals one made for that context.
    struct Case {
        KQuery::KType context;
        std::string ktype;
        int64_t from, to, longer, later;
    };
    const Case cases[] = {
        {KQuery::DAY, "MIN5", 0, 5, 6, 3},         {KQuery::DAY, "MIN", 0, 5, 8, 4},
        {KQuery::DAY, "WEEK", 0, 5, 12, 6},        {KQuery::DAY, "DAY", 0, 5, 9, 2},
        {KQuery::MIN5, "DAY", 100, 150, 170, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context + " " + c.ktype);
        const Parameter p = params("ktype", c.ktype);
        const Indicator ref = MA(CLOSE(), 2);
        Indicator reused = withKType(ref, kdata(c.context, c.from, c.to), p);
        const std::vector<KData> next{
            kdata(c.context, c.from, c.longer), kdata(c.context, c.from + 1, c.to),
            kdata(c.context, c.later, c.later + (c.to - c.from)),
            shiftedStock().getKData(KQueryByIndex(c.from, c.longer, c.context)),
            kdata(c.context, c.from, c.to)};
        for (size_t i = 0; i < next.size(); ++i) {
            reused.setContext(next[i]);
            const Indicator fresh = withKType(ref, next[i], p);
            ASSERT_EQ(reused.size(), next[i].size()) << i;
            EXPECT_TRUE(near(values(reused), values(fresh))) << i;
            EXPECT_EQ(reused.discard(), fresh.discard()) << i;
        }
    }
    // The example of a daily context given one day more: the values of the
    // first five days stay where they were.
    Indicator w = withKType(CLOSE(), kdata(KQuery::DAY, 0, 5), params("ktype", "MIN5"));
    const std::vector<double> five = values(w);
    w.setContext(kdata(KQuery::DAY, 0, 6));
    const std::vector<double> six = values(w);
    ASSERT_EQ(six.size(), 6u);
    EXPECT_TRUE(near(std::vector<double>(six.begin(), six.begin() + 5), five));
}

TEST(WithKType, LikenessAndNodes) {
    const KData days = kdata(KQuery::DAY);
    Indicator a = withKType(CLOSE(), days, params("ktype", "WEEK"));
    Indicator b = withKType(CLOSE(), days, params("ktype", "WEEK"));
    Indicator c = withKType(OPEN(), days, params("ktype", "WEEK"));
    EXPECT_TRUE(a.getImp()->alike(*b.getImp()));
    EXPECT_FALSE(a.getImp()->alike(*c.getImp()));
    EXPECT_FALSE(a.getImp()->alike(*plugin().getIndicator("IWithKType", Parameter()).getImp()));
    std::vector<IndicatorImpPtr> nodes;
    a.getImp()->getSeparateKTypeLeafSubNodes(nodes);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->name(), CLOSE().name());
}

}  // namespace
}  // namespace cp_test
