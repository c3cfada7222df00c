// Minute bars at the edges of intraday bars: stamped at 30 seconds past
// their minute, an opening-auction bar at 09:25 and one at 09:30:59. Each
// belongs to the bar that the host's stamp rule gives it, whatever the
// context's first and last bar, so an aggregation gives a bar the same value
// in every context that holds it, and an increment what a full calculation
// gives.
#include "curvepack_fixture.h"

#include "quanvex/KLinePeriods.h"

#include <map>

namespace cp_test {
namespace {

const std::vector<KQuery::KType> kIntraday{KQuery::MIN5, KQuery::MIN15, KQuery::MIN30,
                                           KQuery::MIN60, KQuery::HOUR2};

// Three days of such minute bars, and the coarser bars made of them by the
// stamp rule. Closes vary, two are NaN.
const Stock& edgeStock() {
    static const Stock s = [] {
        Stock stock("SH", "600130", "edges");
        KRecordList minutes;
        size_t i = 0;
        for (int d : {8, 9, 10}) {
            const Datetime day(2024, 1, d);
            DatetimeList stamps{day + Minutes(9 * 60 + 25),
                                day + Minutes(9 * 60 + 30) + Seconds(59)};
            for (const Datetime& t : minuteStamps(day, false)) stamps.push_back(t + Seconds(30));
            for (const Datetime& t : stamps) {
                ++i;
                const double close = i % 97 == 50 ? NaN : 10.0 + double(i % 23) * 0.25;
                minutes.push_back(
                    KRecord(t, 10.0, 12.0, 9.0, close, close * 10.0, double(1 + i % 9)));
            }
        }
        stock.setKRecordList(KQuery::MIN, minutes);
        for (const KQuery::KType& k : kIntraday) {
            std::map<Datetime, KRecord> bars;
            for (const KRecord& r : minutes) {
                const Datetime stamp = getBarDatetime(k, r.datetime);
                auto [it, fresh] = bars.emplace(stamp, r);
                it->second.datetime = stamp;
                if (!fresh) it->second.closePrice = r.closePrice;
            }
            KRecordList list;
            for (const auto& kv : bars) list.push_back(kv.second);
            stock.setKRecordList(k, list);
        }
        return stock;
    }();
    return s;
}

KData edges(const KQuery::KType& k, int64_t start = 0, int64_t end = Null<int64_t>()) {
    return edgeStock().getKData(KQueryByIndex(start, end, k));
}

const std::vector<std::string> kLeaves{
    "AGG_COUNT",  "AGG_MAD",        "AGG_MAX",         "AGG_MEAN",
    "AGG_MEDIAN", "AGG_MIN",        "AGG_PROD",        "AGG_QUANTILE",
    "AGG_SAMPLE", "AGG_SAMPLE_MAX", "AGG_SAMPLE_MEAN", "AGG_SAMPLE_MIN",
    "AGG_STD",    "AGG_SUM",        "AGG_VAR",         "AGG_VWAP"};

Parameter leafParams(const std::string& name, int unit = 1) {
    Parameter p = params("ktype", std::string("MIN"), "unit", unit);
    // Times of day at the edges: the first bar's and the last one's.
    if (name == "AGG_SAMPLE") p.set("time", std::string("9:30"));
    if (name.rfind("AGG_SAMPLE_", 0) == 0) {
        p.set("start_time", std::string("9:25"));
        p.set("last_time", std::string("15:00"));
    }
    return p;
}

Indicator leaf(const std::string& name, const KData& ctx, int unit = 1) {
    return plugin().getIndicator(name, CLOSE()(ctx), leafParams(name, unit));
}

// The number of minute bars of each bar (opens are never NaN).
std::vector<double> barCounts(const KData& ctx) {
    return values(plugin().getIndicator("AGG_COUNT", OPEN()(ctx), params("ktype", "MIN")));
}

TEST(IntradayEdges, TheMarketHasBarsAtTheEdges) {
    // The first MIN5 bar of a day holds 09:25, 09:30:59 and 09:31:30 ..
    // 09:35:30; the last one 14:56:30 .. 15:00:30.
    const std::vector<double> count = barCounts(edges(KQuery::MIN5));
    ASSERT_EQ(count.size(), 144u);
    EXPECT_EQ(count[0], 7.0);
    EXPECT_EQ(count[47], 5.0);
    EXPECT_EQ(count[48], 7.0);
    // A context of the day's last bar alone, and of its first bar alone.
    EXPECT_EQ(barCounts(edges(KQuery::MIN5, 47, 48)), std::vector<double>{5.0});
    EXPECT_EQ(barCounts(edges(KQuery::MIN5, 48, 49)), std::vector<double>{7.0});
    // A HOUR2 bar of the afternoon: 13:01:30 .. 15:00:30.
    EXPECT_EQ(barCounts(edges(KQuery::HOUR2, 1, 2)), std::vector<double>{120.0});
    EXPECT_EQ(barCounts(edges(KQuery::HOUR2, 0, 1)), std::vector<double>{122.0});
}

TEST(IntradayEdges, ABarHasOneValueWhateverTheContextsStartAndEnd) {
    for (const KQuery::KType& k : kIntraday) {
        const KData all = edges(k);
        const size_t n = all.size();
        const size_t perDay = n / 3;
        // Single bars, whole days, and spans that start or end inside a day.
        std::vector<std::pair<size_t, size_t>> spans;
        for (size_t i = 0; i < n; ++i) spans.push_back({i, i + 1});
        for (size_t d = 0; d < 3; ++d) spans.push_back({d * perDay, (d + 1) * perDay});
        spans.push_back({1, n});
        spans.push_back({0, n - 1});
        spans.push_back({perDay - 1, perDay + 1});
        spans.push_back({perDay / 2, n - perDay / 2});
        for (const std::string& name : kLeaves) {
            SCOPED_TRACE(k + " " + name);
            const std::vector<double> full = values(leaf(name, all));
            ASSERT_EQ(full.size(), n);
            for (const auto& [from, to] : spans) {
                const std::vector<double> part = values(
                    leaf(name, edges(k, static_cast<int64_t>(from), static_cast<int64_t>(to))));
                EXPECT_TRUE(
                    near(part, std::vector<double>(full.begin() + from, full.begin() + to), 1e-12))
                    << from << ".." << to;
            }
        }
    }
}

TEST(IntradayEdges, AnIncrementGivesWhatAFullCalculationGives) {
    for (const KQuery::KType& k : kIntraday) {
        const KData all = edges(k);
        const size_t n = all.size();
        const size_t perDay = n / 3;
        for (int unit : {1, 3}) {
            for (const std::string& name : kLeaves) {
                SCOPED_TRACE(k + " " + name + " unit " + std::to_string(unit));
                const std::vector<double> full = values(leaf(name, all, unit));
                for (size_t first : {size_t(3), perDay - 1, perDay, perDay + 1, n - 1}) {
                    Indicator grown = leaf(name, edges(k, 0, static_cast<int64_t>(first)), unit);
                    grown.setContext(all);
                    EXPECT_TRUE(near(values(grown), full, 1e-12)) << first;
                }
            }
        }
    }
}

}  // namespace
}  // namespace cp_test
