// Minute bars at the edges of intraday bars: stamped at 30 seconds past
// their minute, an opening-auction bar at 09:25 and one at 09:30:59. Each
// belongs to the bar that the host's stamp rule gives it, whatever the
// context's first and last bar, so an aggregation gives a bar the same value
// in every context that holds it, and an increment what a full calculation
// gives.
//
// On both roads of common_clickhouse/testing/MarketRoad.h: the bars in
// memory, and the same bars stored by the importer's addKRecordList into the
// test server (whose DateTime keeps the seconds) and read back through a
// ledgerlink K-data driver, which must give the in-memory values bit for bit.
#include "curvepack_fixture.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/KLinePeriods.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

namespace cp_test {
namespace {

using qvx::test::MarketRoad;
using qvx::test::Road;
using qvx::test::roadName;

const std::vector<KQuery::KType> kIntraday{KQuery::MIN5, KQuery::MIN15, KQuery::MIN30,
                                           KQuery::MIN60, KQuery::HOUR2};

using BarLists = std::vector<std::pair<KQuery::KType, KRecordList>>;

// Three days of such minute bars, then the coarser bars made of them by the
// stamp rule. Closes vary; some minutes have no amount, where the reference
// of the aggregations is NaN (a stored price cannot be).
const BarLists& edgeBars() {
    static const BarLists lists = [] {
        KRecordList minutes;
        size_t i = 0;
        for (int d : {8, 9, 10}) {
            const Datetime day(2024, 1, d);
            DatetimeList stamps{day + Minutes(9 * 60 + 25),
                                day + Minutes(9 * 60 + 30) + Seconds(59)};
            for (const Datetime& t : minuteStamps(day, false)) stamps.push_back(t + Seconds(30));
            for (const Datetime& t : stamps) {
                ++i;
                const double close = 10.0 + double(i % 23) * 0.25;
                const double amount = i % 97 == 50 ? 0.0 : close * 10.0;
                minutes.push_back(KRecord(t, 10.0, 12.0, 9.0, close, amount, double(1 + i % 9)));
            }
        }
        BarLists out{{KQuery::MIN, minutes}};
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
            out.emplace_back(k, list);
        }
        return out;
    }();
    return lists;
}

const Stock& memoryStock() {
    static const Stock s = [] {
        Stock stock("SH", "600130", "edges");
        for (const auto& [k, list] : edgeBars()) stock.setKRecordList(k, list);
        return stock;
    }();
    return s;
}

// The closes, NaN where a minute has no amount (0 / 0).
Indicator reference() { return CLOSE() / (AMO() / AMO()); }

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
    return plugin().getIndicator(name, reference()(ctx), leafParams(name, unit));
}

// The number of minute bars of each bar (opens are never NaN).
std::vector<double> barCounts(const KData& ctx) {
    return values(plugin().getIndicator("AGG_COUNT", OPEN()(ctx), params("ktype", "MIN")));
}

// The road of the test: its stock, the in-memory one or the stored one read
// through ledgerlink. The stored bars are imported once per program, on
// first need, and their road goes with the suite.
class IntradayEdges : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        if (GetParam() == Road::Ledgerlink) QVX_REQUIRE_CLICKHOUSE();
    }
    static void TearDownTestSuite() {
        s_stored = Stock();
        s_road.reset();
    }

    static const Stock& stock() {
        if (GetParam() == Road::Fixture) return memoryStock();
        if (!s_road) {
            // A market of the road's own key, with no stock of the spec's;
            // kept only once the bars are stored.
            auto road = std::make_unique<MarketRoad>(MarketSpec{0, Datetime(2024, 1, 8), 1, false});
            road->importBars("600130", edgeBars());
            s_stored = road->driverStock("600130", "edges");
            s_road = std::move(road);
        }
        return s_stored;
    }
    static KData edges(const KQuery::KType& k, int64_t start = 0, int64_t end = Null<int64_t>()) {
        return stock().getKData(KQueryByIndex(start, end, k));
    }
    // A leaf on the whole market of k; on the stored road it must give the
    // in-memory road's values bit for bit.
    static std::vector<double> fullValues(const std::string& name, const KQuery::KType& k,
                                          int unit = 1) {
        const std::vector<double> full = values(leaf(name, edges(k), unit));
        if (GetParam() == Road::Ledgerlink) {
            EXPECT_TRUE(
                near(full,
                     values(leaf(name, memoryStock().getKData(KQueryByIndex(0, Null<int64_t>(), k)),
                                 unit))))
                << "the stored bars' values and the in-memory ones";
        }
        return full;
    }

private:
    static std::unique_ptr<MarketRoad> s_road;
    static Stock s_stored;
};

std::unique_ptr<MarketRoad> IntradayEdges::s_road;
Stock IntradayEdges::s_stored;

TEST_P(IntradayEdges, TheRoadGivesTheBarsAsBuilt) {
    // The seconds of the stamps included: 09:30:59 and :30 past each minute.
    for (const auto& [k, want] : edgeBars()) {
        SCOPED_TRACE(k);
        const KRecordList got = stock().getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].datetime, want[i].datetime) << i;
            EXPECT_TRUE(got[i] == want[i]) << i << " " << got[i].datetime.str();
        }
    }
    const KRecordList minutes = stock().getKRecordList(KQueryByIndex(0, 3, KQuery::MIN));
    ASSERT_EQ(minutes.size(), 3u);
    EXPECT_EQ(minutes[0].datetime, Datetime(2024, 1, 8, 9, 25));
    EXPECT_EQ(minutes[1].datetime, Datetime(2024, 1, 8, 9, 30, 59));
    EXPECT_EQ(minutes[2].datetime, Datetime(2024, 1, 8, 9, 31, 30));
}

TEST_P(IntradayEdges, TheMarketHasBarsAtTheEdges) {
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
    // The reference is NaN on the minutes without an amount, which are
    // not counted.
    const KRecordList& minutes = edgeBars().front().second;
    const auto unpriced = std::count_if(minutes.begin(), minutes.end(),
                                        [](const KRecord& r) { return r.transAmount == 0.0; });
    ASSERT_GT(unpriced, 0);
    const std::vector<double> seen = values(leaf("AGG_COUNT", edges(KQuery::HOUR2)));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), 0.0), double(minutes.size() - unpriced));
}

TEST_P(IntradayEdges, ABarHasOneValueWhateverTheContextsStartAndEnd) {
    for (const KQuery::KType& k : kIntraday) {
        const size_t n = edges(k).size();
        const size_t perDay = n / 3;
        // Single bars, whole days, and spans that start or end inside a day.
        // Every bar alone in memory; on the stored road, whose reads take a
        // round trip each, the bars at the edges of the days: the first two
        // (the auction minutes are in the first) and the last.
        std::set<std::pair<size_t, size_t>> spans;
        for (size_t i = 0; i < n; ++i) {
            const size_t inDay = i % perDay;
            if (GetParam() == Road::Fixture || inDay < 2 || inDay == perDay - 1) {
                spans.insert({i, i + 1});
            }
        }
        for (size_t d = 0; d < 3; ++d) spans.insert({d * perDay, (d + 1) * perDay});
        spans.insert({1, n});
        spans.insert({0, n - 1});
        spans.insert({perDay - 1, perDay + 1});
        spans.insert({perDay / 2, n - perDay / 2});
        std::map<std::string, std::vector<double>> full;
        for (const std::string& name : kLeaves) {
            SCOPED_TRACE(k + " " + name);
            full[name] = fullValues(name, k);
            ASSERT_EQ(full[name].size(), n);
        }
        for (const auto& [from, to] : spans) {
            const KData part = edges(k, static_cast<int64_t>(from), static_cast<int64_t>(to));
            for (const std::string& name : kLeaves) {
                SCOPED_TRACE(k + " " + name);
                const std::vector<double>& all = full[name];
                EXPECT_TRUE(near(values(leaf(name, part)),
                                 std::vector<double>(all.begin() + from, all.begin() + to), 1e-12))
                    << from << ".." << to;
            }
        }
    }
}

TEST_P(IntradayEdges, AnIncrementGivesWhatAFullCalculationGives) {
    for (const KQuery::KType& k : kIntraday) {
        const KData all = edges(k);
        const size_t n = all.size();
        const size_t perDay = n / 3;
        // Units of 3 minutes in memory only: the unit changes what is
        // computed of the minutes read, not the reads.
        const std::vector<int> units =
            GetParam() == Road::Fixture ? std::vector<int>{1, 3} : std::vector<int>{1};
        std::map<std::pair<std::string, int>, std::vector<double>> full;
        for (int unit : units) {
            for (const std::string& name : kLeaves) {
                SCOPED_TRACE(k + " " + name + " unit " + std::to_string(unit));
                full[{name, unit}] = fullValues(name, k, unit);
            }
        }
        for (size_t first : {size_t(3), perDay - 1, perDay, perDay + 1, n - 1}) {
            const KData head = edges(k, 0, static_cast<int64_t>(first));
            for (int unit : units) {
                for (const std::string& name : kLeaves) {
                    SCOPED_TRACE(k + " " + name + " unit " + std::to_string(unit));
                    Indicator grown = leaf(name, head, unit);
                    grown.setContext(all);
                    EXPECT_TRUE(near(values(grown), full.at({name, unit}), 1e-12)) << first;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, IntradayEdges, ::testing::ValuesIn(qvx::test::kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(roadName(info.param));
                         });

}  // namespace
}  // namespace cp_test
