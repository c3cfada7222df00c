// The host's indicator engine and K-data services on both roads of one
// market (common_clickhouse/testing/MarketRoad.h): the in-memory fixture and
// the same market imported by bulkferry and read through ledgerlink. Every
// entry of the table — bars by index and by date windows ending one
// microsecond after a bar, index ranges, K-type conversions of whole and
// tail contexts, indicators on their own and another stock's bars, ALIGN to
// the calendar and its result as values, incremental runs — must give the
// same dates and bit-identical values on both roads.
//
// Where the roads differ on purpose nothing is compared: the market's
// lastDate (the importer writes its own, 1990-12-19), and the index range of
// an empty window, which the in-memory search and the driver's count answer
// in their own ways.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

using namespace qvx;
using qvx::test::kRoads;
using qvx::test::MarketRoad;
using qvx::test::Road;
using qvx::test::roadName;

namespace {

// The dates and the values of every result of one entry.
struct Seen {
    DatetimeList dates;
    std::vector<std::vector<double>> values;
    bool operator==(const Seen& o) const {
        if (dates != o.dates || values.size() != o.values.size()) return false;
        for (size_t r = 0; r < values.size(); ++r) {
            if (values[r].size() != o.values[r].size()) return false;
            // Bit for bit, so that NaN equals NaN.
            if (!values[r].empty() && std::memcmp(values[r].data(), o.values[r].data(),
                                                  values[r].size() * sizeof(double)) != 0) {
                return false;
            }
        }
        return true;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.dates.size() << " dates";
    if (!s.dates.empty()) os << " " << s.dates.front().str() << " .. " << s.dates.back().str();
    for (const auto& v : s.values) {
        os << " | " << v.size() << " values";
        if (!v.empty()) os << ", last " << v.back();
    }
    return os;
}

Seen seen(const Indicator& ind) {
    Seen s;
    s.dates = ind.getDatetimeList();
    for (size_t r = 0; r < ind.getResultNumber(); ++r) {
        const double* x = ind.data(r);
        s.values.push_back(x ? std::vector<double>(x, x + ind.size()) : std::vector<double>());
    }
    return s;
}

Seen seen(const KData& k) {
    Seen s = seen(KDATA()(k));
    EXPECT_EQ(s.dates, k.getDatetimeList());
    return s;
}

KQuery whole(const KQuery::KType& k) { return KQueryByIndex(0, Null<int64_t>(), k); }

using Table = std::map<std::string, Seen>;

Table runTable(const MarketRoad& road) {
    Table t;
    const Stock stock = road.stock(0);
    const Stock index = road.index();
    StockManager& sm = StockManager::instance();
    const std::vector<KQuery::KType> types = MarketFixture::kTypes(true);
    for (const KQuery::KType& k : types) {
        const KData all = stock.getKData(whole(k));
        const KData tail = stock.getKData(KQueryByIndex(-7, Null<int64_t>(), k));
        t["bars " + k] = seen(all);
        t["index bars " + k] = seen(index.getKData(whole(k)));
        t["tail " + k] = seen(tail);

        // Date windows from a bar up to another bar plus one microsecond,
        // and their index ranges.
        const DatetimeList d = all.getDatetimeList();
        for (size_t i = 0; i < d.size(); i += std::max<size_t>(1, d.size() / 5)) {
            for (size_t j : {i, std::min(d.size() - 1, i + 3), d.size() - 1}) {
                const KQuery q = KQueryByDate(d[i], d[j] + Microseconds(1), k);
                const std::string key =
                    fmt::format("window {} {} .. {}", k, d[i].str(), d[j].str());
                t[key] = seen(stock.getKData(q));
                size_t start = 0, end = 0;
                const bool found = stock.getIndexRange(q, start, end);
                t[key + " range"] = Seen{{}, {{double(found), double(start), double(end)}}};
            }
        }

        // The value of the stock at the stamps of its bars: their closes.
        Seen value{{}, {{}}}, close{{}, {{}}};
        for (size_t i = 0; i < d.size(); i += std::max<size_t>(1, d.size() / 9)) {
            value.dates.push_back(d[i]);
            value.values[0].push_back(stock.getMarketValue(d[i], k));
            close.dates.push_back(d[i]);
            close.values[0].push_back(all[i].closePrice);
        }
        t["market value " + k] = value;
        t["closes at the market value dates " + k] = close;

        // The other K types of whole and tail contexts: whole periods, the
        // last one included.
        for (const KQuery::KType& other : types) {
            if (other == k) continue;
            t[fmt::format("{} of whole {}", other, k)] = seen(all.getKData(other));
            t[fmt::format("{} of tail {}", other, k)] = seen(tail.getKData(other));
        }

        // Indicators of the stock's own bars.
        t["MA " + k] = seen(MA(CLOSE(), 5)(all));
        t["STDEV " + k] = seen(STDEV(CLOSE(), 10)(all));
        t["ROCP " + k] = seen(ROCP(CLOSE(), 3)(all));
        t["MDD " + k] = seen(MDD(CLOSE())(all));
        t["SLICE " + k] = seen(SLICE(2, -2)(CLOSE())(all));
        t["MA of VOL " + k] = seen(MA(VOL(), CVAL(4))(all));

        // The index's closes on the stock's bars (CONTEXT of another stock).
        t["CONTEXT index " + k] = seen(CONTEXT(CLOSE()(index.getKData(whole(k))))(all));
        t["CONTEXT index tail " + k] =
            seen(CONTEXT(CLOSE()(index.getKData(KQueryByIndex(-7, Null<int64_t>(), k))))(tail));

        // ALIGN to the market's calendar of the context, and its result 0.
        const DatetimeList calendar = sm.getTradingCalendar(whole(k), road.market());
        t["calendar " + k] = Seen{calendar, {}};
        const Indicator aligned = ALIGN(calendar, true)(CLOSE())(tail);
        t["ALIGN " + k] = seen(aligned);
        t["ALIGN value " + k] = seen(aligned.getResult(0));

        // An incremental run grown to the whole series.
        Indicator grown = MA(CLOSE(), 5)(stock.getKData(KQueryByIndex(0, 3, k)));
        grown.setContext(all);
        t["MA grown " + k] = seen(grown);
    }
    return t;
}

}  // namespace

TEST(EngineRoads, TheTableGivesTheSameOnBothRoads) {
    QVX_REQUIRE_CLICKHOUSE();
    MarketSpec spec{2, Datetime(2024, 1, 24), 10, true};
    spec.holidays = {Datetime(2024, 1, 29)};
    spec.halfDays = {Datetime(2024, 1, 31)};
    MarketRoad road(spec);
    std::map<Road, Table> got;
    for (Road r : kRoads) {
        road.use(r);
        got[r] = runTable(road);
    }
    const Table& f = got[Road::Fixture];
    const Table& l = got[Road::Ledgerlink];
    ASSERT_EQ(l.size(), f.size());
    size_t nonEmpty = 0;
    for (const auto& [key, want] : f) {
        ASSERT_TRUE(l.count(key)) << key;
        EXPECT_EQ(l.at(key), want) << key;
        nonEmpty += !want.dates.empty() || !want.values.empty();
    }
    EXPECT_GT(nonEmpty, f.size() * 9 / 10);

    // The incremental run equals the full one, and a window up to a bar
    // plus one microsecond holds that bar.
    for (Road r : kRoads) {
        SCOPED_TRACE(roadName(r));
        for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
            EXPECT_EQ(got[r].at("MA grown " + k), got[r].at("MA " + k)) << k;
            const Seen& bars = got[r].at("bars " + k);
            const Seen& last = got[r].at(fmt::format(
                "window {} {} .. {}", k, bars.dates.front().str(), bars.dates.back().str()));
            EXPECT_EQ(last.dates, bars.dates) << k;
            EXPECT_EQ(got[r].at("market value " + k),
                      got[r].at("closes at the market value dates " + k))
                << k;
        }
    }
}
