// Every curvepack indicator on one market taken by three roads: the
// in-memory fixture, the same market imported by bulkferry into the test
// server in one go and read through ledgerlink, and the same market imported
// a day at a time with updateIndex after each day, as a live user imports
// (common_clickhouse/testing/MarketRoad.h). On every context type from MIN5
// to MONTH the roads give bit-identical values, equal to plain loops over
// the fixture's raw bars, the last period included, and an incremental run
// equals the full one on every road.
//
// The loops match a finer bar to the context bar by stamps alone: the bar
// stamped after the previous context bar, up to this one (by day for day
// and coarser contexts), which holds for the importer's stamps.
#include "curvepack_fixture.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/StockManager.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace cp_test {
namespace {

using qvx::test::DailyImport;
using qvx::test::kAllRoads;
using qvx::test::MarketRoad;
using qvx::test::Road;
using qvx::test::roadName;

// Ten trading days over two months and three weeks, a Monday holiday and a
// half day; two stocks, ranked in a block of both.
MarketSpec roadSpec() {
    MarketSpec s{2, Datetime(2024, 1, 24), 10, true};
    s.holidays = {Datetime(2024, 1, 29)};
    s.halfDays = {Datetime(2024, 1, 31)};
    return s;
}

const std::vector<KQuery::KType> kContexts = {KQuery::MIN5,  KQuery::MIN15, KQuery::MIN30,
                                              KQuery::MIN60, KQuery::HOUR2, KQuery::DAY,
                                              KQuery::WEEK,  KQuery::MONTH};

bool intraday(const KQuery::KType& k) { return KQuery::getKTypeInSeconds(k) < 24 * 60 * 60; }

// What a stamp is compared by under a bar type: itself within the day, its
// day for day and coarser bars.
Datetime keyOf(const Datetime& d, const KQuery::KType& k) {
    return intraday(k) ? d : d.startOfDay();
}

// For every coarse bar, the positions of the finer bars it holds.
std::vector<std::vector<size_t>> members(const KRecordList& fine, const KRecordList& coarse,
                                         const KQuery::KType& coarseType) {
    std::vector<std::vector<size_t>> out(coarse.size());
    for (size_t p = 0, c = 0; p < fine.size(); ++p) {
        const Datetime key = keyOf(fine[p].datetime, coarseType);
        while (c < coarse.size() && keyOf(coarse[c].datetime, coarseType) < key) ++c;
        if (c < coarse.size()) out[c].push_back(p);
    }
    return out;
}

std::vector<std::vector<double>> pick(const std::vector<std::vector<size_t>>& groups,
                                      const std::vector<double>& x) {
    std::vector<std::vector<double>> out;
    for (const auto& g : groups) {
        out.emplace_back();
        for (size_t p : g) out.back().push_back(x[p]);
    }
    return out;
}

// The value at minute of day t within one group of finer bars (the rule of
// the sampling aggregation): the bar at t when its value is a number, else
// the last number before the first bar at or after t, else the first value.
double sampleAt(const KRecordList& fine, const std::vector<size_t>& g, const std::vector<double>& x,
                int t) {
    if (g.empty()) return NaN;
    double out = x[g.front()];
    for (size_t p : g) {
        const int m = minuteOf(fine[p].datetime);
        if (m == t && !std::isnan(x[p])) return x[p];
        if (m >= t) break;
        if (!std::isnan(x[p])) out = x[p];
    }
    return out;
}

std::vector<double> sampleWindow(const KRecordList& fine, const std::vector<size_t>& g,
                                 const std::vector<double>& x, int from, int to) {
    std::vector<double> out;
    for (size_t p : g) {
        const int m = minuteOf(fine[p].datetime);
        if (from <= m && m <= to) out.push_back(x[p]);
    }
    return out;
}

using Values = std::map<std::string, std::vector<double>>;

struct Case {
    std::string name;
    Parameter params;
};

// The aggregations on CLOSE of the minute bars; AGG_PROD on closes scaled
// near 1, so that its products stay finite.
std::vector<Case> aggregations() {
    std::vector<Case> out;
    for (const char* n :
         {"AGG_COUNT", "AGG_SUM", "AGG_MEAN", "AGG_MAX", "AGG_MIN", "AGG_MAD", "AGG_VAR", "AGG_STD",
          "AGG_MEDIAN", "AGG_QUANTILE", "AGG_VWAP", "AGG_PROD", "AGG_SAMPLE", "AGG_SAMPLE_MAX",
          "AGG_SAMPLE_MIN", "AGG_SAMPLE_MEAN"}) {
        out.push_back({n, Parameter()});
    }
    out.push_back({"AGG_SUM", params("ktype", "MIN5")});
    out.push_back({"AGG_SAMPLE", params("time", "14:55")});
    out.push_back({"AGG_SAMPLE_MAX", params("start_time", "10:00", "last_time", "14:00")});
    return out;
}

const std::vector<std::string> kGroups = {"GROUP_COUNT", "GROUP_SUM", "GROUP_MEAN",
                                          "GROUP_PROD",  "GROUP_MIN", "GROUP_MAX"};

std::string keyText(const std::string& name, const Parameter& p, const KQuery::KType& ctx) {
    return fmt::format("{} [{}] on {}", name, p.str(), ctx);
}

Indicator ratioRef(double scale) { return CLOSE() / CVAL(scale); }

// Every indicator of the tables on the stock as the stock manager holds it
// now; keys name the indicator, its parameters and the context.
// The fixed-start indicators recompute a context of the last kFixedTail
// bars from kFixedBack bars before it.
constexpr int64_t kFixedTail = 6, kFixedBack = 2;

Values runAll(const Stock& stock, const Stock& peer, const std::string& market, double scale) {
    Values out;
    const Block both("road", "both", StockList{stock, peer});
    auto whole = [&](const KQuery::KType& k) {
        return stock.getKData(KQueryByIndex(0, Null<int64_t>(), k));
    };
    for (const KQuery::KType& ctx : kContexts) {
        const KData all = whole(ctx);
        // All but the last three context bars, grown to all of them.
        const KData head = stock.getKData(KQueryByIndex(0, int64_t(all.size()) - 3, ctx));
        for (const Case& c : aggregations()) {
            const Indicator ref = c.name == "AGG_PROD" ? ratioRef(scale) : CLOSE();
            const std::string key = keyText(c.name, c.params, ctx);
            out[key] = values(plugin().getIndicator(c.name, ref(all), c.params));
            Indicator grown = plugin().getIndicator(c.name, ref(head), c.params);
            grown.setContext(all);
            out[key + " grown"] = values(grown);
        }
        // MA(CLOSE, 5) of the last bars recomputed from a fixed position,
        // and from one microsecond after a bar's stamp, which starts at the
        // next bar.
        const KData last = stock.getKData(KQueryByIndex(-kFixedTail, Null<int64_t>(), ctx));
        if (int64_t(all.size()) > kFixedTail + kFixedBack) {
            const Indicator ma = MA(CLOSE(), 5);
            out[keyText("FIXED_START_INDEX", Parameter(), ctx)] = values(
                plugin().getIndicator("FIXED_START_INDEX", params("index", -kFixedBack))(ma(last)));
            const size_t from = all.size() - size_t(kFixedTail + kFixedBack);
            const Datetime after = all[from - 1].datetime + Microseconds(1);
            out[keyText("FIXED_START_DATE", Parameter(), ctx)] = values(
                plugin().getIndicator("FIXED_START_DATE", params("start_date", after))(ma(last)));
        }
        // The stock's place by close in the block of both stocks.
        out[keyText("RANK", Parameter(), ctx)] = values(
            plugin().getIndicator("RANK", params("block", both, "market", market))(CLOSE())(all));

        // WITHKTYPE from every other type.
        for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
            if (k == ctx || k == KQuery::QUARTER || k == KQuery::HALFYEAR || k == KQuery::YEAR) {
                continue;
            }
            const Parameter p = params("ktype", k);
            const std::string key = keyText("WITHKTYPE", p, ctx);
            out[key] = values(plugin().getIndicator("WITHKTYPE", CLOSE()(all), p));
            // The same object given the whole context after a shorter one,
            // and after the other stock's.
            Indicator grown = plugin().getIndicator("WITHKTYPE", CLOSE()(head), p);
            grown.setContext(all);
            out[key + " grown"] = values(grown);
            Indicator moved = plugin().getIndicator(
                "WITHKTYPE", CLOSE()(peer.getKData(KQueryByIndex(0, Null<int64_t>(), ctx))), p);
            moved.setContext(all);
            out[key + " moved"] = values(moved);
        }
    }
    // The group indicators on minute and 5-minute contexts, grouped by every
    // coarser type.
    for (const KQuery::KType& ctx : {KQuery::MIN, KQuery::MIN5}) {
        const KData all = whole(ctx);
        const KData head = stock.getKData(KQueryByIndex(0, int64_t(all.size()) - 7, ctx));
        for (const KQuery::KType& k : {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2,
                                       KQuery::DAY, KQuery::WEEK}) {
            for (const std::string& name : kGroups) {
                const Parameter p = params("ktype", k);
                const Indicator ref = name == "GROUP_PROD" ? ratioRef(scale) : CLOSE();
                const std::string key = keyText(name, p, ctx);
                out[key] = values(plugin().getIndicator(name, ref(all), p));
                Indicator grown = plugin().getIndicator(name, ref(head), p);
                grown.setContext(all);
                out[key + " grown"] = values(grown);
            }
        }
    }
    return out;
}

// The fixture's bars that the plain loops read: its stock's minutes, their
// closes, and the closes over the scale (AGG_PROD's and GROUP_PROD's
// reference).
struct PlainBars {
    const Stock& stock;
    const Stock& peer;
    KRecordList minutes;
    std::vector<double> closes, ratios;

    PlainBars(const Stock& s, const Stock& p, double scale)
        : stock(s), peer(p), minutes(of(KQuery::MIN)), closes(closesOf(minutes)) {
        for (double c : closes) ratios.push_back(c / scale);
    }
    KRecordList of(const KQuery::KType& k) const {
        return stock.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
    }
};

// A context type's bars, and for each the positions of the minutes it holds.
struct PlainContext {
    KQuery::KType type;
    KRecordList bars;
    std::vector<std::vector<size_t>> minutes;
};

// The values of one indicator on a context by plain loops.
using Oracle = std::function<std::vector<double>(const PlainBars&, const PlainContext&)>;

// An oracle of one value per context bar from the minutes it holds.
Oracle perBar(std::function<double(const PlainBars&, const std::vector<size_t>&)> f) {
    return [f](const PlainBars& x, const PlainContext& c) {
        std::vector<double> out;
        for (const auto& g : c.minutes) out.push_back(f(x, g));
        return out;
    };
}

// A statistic of each bar's minutes' closes (or of their ratios).
Oracle statOf(std::function<double(const std::vector<double>&)> f, bool ratios = false) {
    return [f, ratios](const PlainBars& x, const PlainContext& c) {
        return each(pick(c.minutes, ratios ? x.ratios : x.closes), f);
    };
}

// The sampling rule's close at a minute of the day (hour, minute).
Oracle sampleAtMinute(int hour, int minute) {
    return perBar([t = hour * 60 + minute](const PlainBars& x, const std::vector<size_t>& g) {
        return sampleAt(x.minutes, g, x.closes, t);
    });
}

// A statistic of the closes of each bar's minutes from `from` to `to`
// (minutes of the day), both included.
Oracle sampleWindowStat(int from, int to, double (*f)(const std::vector<double>&)) {
    return perBar([=](const PlainBars& x, const std::vector<size_t>& g) {
        return f(sampleWindow(x.minutes, g, x.closes, from, to));
    });
}

// The mean of the closes weighted by the trade counts.
double vwapOf(const PlainBars& x, const std::vector<size_t>& g) {
    double amount = 0.0, volume = 0.0;
    for (size_t p : g) {
        amount += x.minutes[p].closePrice * x.minutes[p].transCount;
        volume += x.minutes[p].transCount;
    }
    return g.empty() ? NaN : amount / volume;
}

// The place by close among both stocks, ties to the first in code order (the
// stock is first), by date.
std::vector<double> rankAmongBoth(const PlainBars& x, const PlainContext& c) {
    const KRecordList theirs = x.peer.getKRecordList(KQueryByIndex(0, Null<int64_t>(), c.type));
    std::vector<double> place;
    for (const KRecord& mine : c.bars) {
        double p = 1.0;
        for (const KRecord& t : theirs) {
            if (t.datetime == mine.datetime && t.closePrice > mine.closePrice) p = 2.0;
        }
        place.push_back(p);
    }
    return place;
}

// The closes of the bars of type k laid on the context: the last finer value
// within each context bar, or the last coarser bar stamped at or before it.
std::vector<double> laidFrom(const PlainBars& x, const PlainContext& c, const KQuery::KType& k) {
    const KRecordList other = x.of(k);
    std::vector<double> laid(c.bars.size(), NaN);
    if (KQuery::getKTypeInSeconds(k) < KQuery::getKTypeInSeconds(c.type)) {
        const auto g = members(other, c.bars, c.type);
        for (size_t i = 0; i < c.bars.size(); ++i) {
            if (!g[i].empty()) laid[i] = other[g[i].back()].closePrice;
        }
    } else {
        for (size_t i = 0, j = 0; i < c.bars.size(); ++i) {
            while (j < other.size() && other[j].datetime <= c.bars[i].datetime) ++j;
            if (j > 0) laid[i] = other[j - 1].closePrice;
        }
    }
    return laid;
}

// The fixed start: a 5-bar mean of the closes from kFixedBack bars before the
// last kFixedTail on, over those last bars; nothing on a shorter context.
std::vector<double> fixedStartMa(const PlainContext& c) {
    const std::vector<double> cc = closesOf(c.bars);
    if (int64_t(cc.size()) <= kFixedTail + kFixedBack) return {};
    const size_t from = cc.size() - size_t(kFixedTail + kFixedBack);
    std::vector<double> ma;
    for (size_t i = cc.size() - size_t(kFixedTail); i < cc.size(); ++i) {
        double sum = 0.0;
        for (size_t j = i >= 4 ? i - 4 : 0; j <= i; ++j) sum += cc[j];
        ma.push_back(i >= from + 4 ? sum / 5.0 : NaN);
    }
    return ma;
}

// What a group indicator has seen of its period so far.
struct PeriodSoFar {
    double sum = 0, prod = 1, n = 0, max = -Inf, min = Inf;
    void add(double v) {
        sum += v;
        prod *= v;
        n += 1;
        max = std::max(max, v);
        min = std::min(min, v);
    }
};

// The group indicators: each bar's value from what its period has seen up
// to it; GROUP_PROD of the ratios.
const std::map<std::string, double (*)(const PeriodSoFar&)> kGroupOracles = {
    {"GROUP_COUNT", [](const PeriodSoFar& p) { return p.n; }},
    {"GROUP_SUM", [](const PeriodSoFar& p) { return p.sum; }},
    {"GROUP_MEAN", [](const PeriodSoFar& p) { return p.sum / p.n; }},
    {"GROUP_PROD", [](const PeriodSoFar& p) { return p.prod; }},
    {"GROUP_MIN", [](const PeriodSoFar& p) { return p.min; }},
    {"GROUP_MAX", [](const PeriodSoFar& p) { return p.max; }},
};

// The group indicator's values on the context's closes v, whose bars lie in
// the periods periodOf gives.
std::vector<double> groupRun(double (*f)(const PeriodSoFar&), const std::vector<double>& v,
                             const std::vector<size_t>& periodOf) {
    std::vector<double> run(v.size(), NaN);
    PeriodSoFar seen;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i == 0 || periodOf[i] != periodOf[i - 1]) seen = PeriodSoFar();
        seen.add(v[i]);
        run[i] = f(seen);
    }
    return run;
}

// The same tables by plain loops over the fixture's bars.
Values plainLoops(const Stock& fixtureStock, const Stock& peer, double scale) {
    const PlainBars x(fixtureStock, peer, scale);
    // By indicator name and parameters, on every context of kContexts; the
    // fixed start and WITHKTYPE, which need the context, follow them.
    const std::vector<std::tuple<std::string, Parameter, Oracle>> oracles = {
        {"AGG_COUNT", Parameter(), statOf(stat::count)},
        {"AGG_SUM", Parameter(), statOf(stat::sum)},
        {"AGG_MEAN", Parameter(), statOf(stat::mean)},
        {"AGG_MAX", Parameter(), statOf(stat::max)},
        {"AGG_MIN", Parameter(), statOf(stat::min)},
        {"AGG_MAD", Parameter(), statOf(stat::mad)},
        {"AGG_VAR", Parameter(), statOf([](const auto& v) { return stat::var(v, 1); })},
        {"AGG_STD", Parameter(), statOf(stat::stdev)},
        {"AGG_MEDIAN", Parameter(), statOf(stat::median)},
        {"AGG_QUANTILE", Parameter(),
         statOf([](const auto& v) { return stat::quantile(v, 0.25); })},
        {"AGG_PROD", Parameter(), statOf(stat::prod, true)},
        {"AGG_SUM", params("ktype", "MIN5"),
         [](const PlainBars& x, const PlainContext& c) {
             const KRecordList min5 = x.of(KQuery::MIN5);
             return each(pick(members(min5, c.bars, c.type), closesOf(min5)), stat::sum);
         }},
        {"AGG_VWAP", Parameter(), perBar(vwapOf)},
        {"AGG_SAMPLE", Parameter(), sampleAtMinute(9, 35)},
        {"AGG_SAMPLE", params("time", "14:55"), sampleAtMinute(14, 55)},
        {"AGG_SAMPLE_MAX", Parameter(), sampleWindowStat(9 * 60 + 30, 10 * 60, stat::max)},
        {"AGG_SAMPLE_MIN", Parameter(), sampleWindowStat(9 * 60 + 30, 10 * 60, stat::min)},
        {"AGG_SAMPLE_MEAN", Parameter(), sampleWindowStat(9 * 60 + 30, 10 * 60, stat::mean)},
        {"AGG_SAMPLE_MAX", params("start_time", "10:00", "last_time", "14:00"),
         sampleWindowStat(10 * 60, 14 * 60, stat::max)},
        {"RANK", Parameter(), rankAmongBoth},
    };
    Values out;
    for (const KQuery::KType& ctx : kContexts) {
        PlainContext c{ctx, x.of(ctx), {}};
        c.minutes = members(x.minutes, c.bars, ctx);
        for (const auto& [name, p, oracle] : oracles) out[keyText(name, p, ctx)] = oracle(x, c);
        const std::vector<double> ma = fixedStartMa(c);
        if (!ma.empty()) {
            out[keyText("FIXED_START_INDEX", Parameter(), ctx)] = ma;
            out[keyText("FIXED_START_DATE", Parameter(), ctx)] = ma;
        }
        // WITHKTYPE from every other type.
        for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
            if (k == ctx || k == KQuery::QUARTER || k == KQuery::HALFYEAR || k == KQuery::YEAR) {
                continue;
            }
            out[keyText("WITHKTYPE", params("ktype", k), ctx)] = laidFrom(x, c, k);
        }
    }
    // The group indicators on minute and 5-minute contexts, grouped by every
    // coarser type.
    for (const KQuery::KType& ctx : {KQuery::MIN, KQuery::MIN5}) {
        const KRecordList context = x.of(ctx);
        const std::vector<double> closes = closesOf(context);
        std::vector<double> ratios;
        for (double c : closes) ratios.push_back(c / scale);
        for (const KQuery::KType& k : {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2,
                                       KQuery::DAY, KQuery::WEEK}) {
            // The period of each context bar: the coarse bar that holds it.
            const auto g = members(context, x.of(k), k);
            std::vector<size_t> periodOf(context.size(), SIZE_MAX);
            for (size_t c = 0; c < g.size(); ++c) {
                for (size_t p : g[c]) periodOf[p] = c;
            }
            for (const auto& [name, f] : kGroupOracles) {
                out[keyText(name, params("ktype", k), ctx)] =
                    groupRun(f, name == "GROUP_PROD" ? ratios : closes, periodOf);
            }
        }
    }
    return out;
}

// The tables on every road and by plain loops.
struct Runs {
    std::map<Road, Values> got;
    Values expected;
};

Runs runEveryRoad() {
    Runs runs;
    MarketRoad road(roadSpec(), DailyImport::Whole);
    const Stock fixtureStock = road.fixture().stocks().at(0);
    const double scale =
        fixtureStock.getKRecordList(KQueryByIndex(0, 1, KQuery::MIN)).at(0).closePrice;
    // The rank indicator ranks on the host's pool.
    GlobalPoolScope pool(2);
    for (Road r : kAllRoads) {
        road.use(r);
        runs.got[r] = runAll(road.stock(0), road.stock(1), road.market(), scale);
    }
    runs.expected = plainLoops(fixtureStock, road.fixture().stocks().at(1), scale);
    return runs;
}

void expectLedgerlinkGivesTheFixturesValues(Runs& runs) {
    const Values& f = runs.got[Road::Fixture];
    for (Road r : {Road::Ledgerlink, Road::Daily}) {
        SCOPED_TRACE(roadName(r));
        const Values& l = runs.got[r];
        ASSERT_EQ(l.size(), f.size());
        for (const auto& [key, v] : f) {
            ASSERT_TRUE(l.count(key)) << key;
            EXPECT_FALSE(v.empty()) << key;
            EXPECT_TRUE(near(l.at(key), v)) << key;
        }
    }
}

void expectPlainLoopValues(Runs& runs) {
    for (Road r : kAllRoads) {
        SCOPED_TRACE(roadName(r));
        const Values& g = runs.got[r];
        size_t checked = 0;
        for (const auto& [key, want] : runs.expected) {
            ASSERT_TRUE(g.count(key)) << key;
            const std::vector<double>& v = g.at(key);
            EXPECT_TRUE(near(v, want, 1e-10)) << key;
            // The last bar by itself, so that a loss there is named.
            if (!v.empty() && !want.empty()) {
                EXPECT_TRUE(near({v.back()}, {want.back()}, 1e-10)) << key;
            }
            ++checked;
        }
        EXPECT_EQ(checked, runs.expected.size());
    }
}

void expectIncrementalEqualsFull(Runs& runs) {
    for (Road r : kAllRoads) {
        SCOPED_TRACE(roadName(r));
        const Values& g = runs.got[r];
        size_t grown = 0, moved = 0;
        for (const auto& [key, v] : g) {
            // " grown": made on a shorter context; " moved": on the other
            // stock's (WITHKTYPE); then given the whole context.
            for (const char* suffix : {" grown", " moved"}) {
                const size_t n = std::strlen(suffix);
                if (key.size() < n || key.compare(key.size() - n, n, suffix) != 0) continue;
                EXPECT_TRUE(near(v, g.at(key.substr(0, key.size() - n)))) << key;
                ++(suffix[1] == 'g' ? grown : moved);
            }
        }
        EXPECT_GT(grown, 0u);
        EXPECT_GT(moved, 0u);
    }
}

void expectTheLastFinerBarCounts(Runs& runs) {
    // The last 5-minute bar of the market holds five minute bars, 14:56 ..
    // 15:00, and the last hour and the last day of minute-grouped values
    // have their values, on every road.
    for (Road r : kAllRoads) {
        SCOPED_TRACE(roadName(r));
        const Values& g = runs.got[r];
        EXPECT_EQ(g.at(keyText("AGG_COUNT", Parameter(), KQuery::MIN5)).back(), 5.0);
        EXPECT_EQ(g.at(keyText("AGG_COUNT", Parameter(), KQuery::MIN60)).back(), 60.0);
        EXPECT_EQ(g.at(keyText("AGG_COUNT", Parameter(), KQuery::DAY)).back(), 240.0);
        const auto& count =
            g.at(keyText("GROUP_COUNT", params("ktype", KQuery::HOUR2), KQuery::MIN5));
        EXPECT_EQ(count.back(), 24.0);
    }
}

// One test, so that the market is imported and the tables are run once (a
// test program runs each test on its own).
TEST(CurvepackRoads, EveryRoadGivesThePlainLoopsValuesAndItsFullRuns) {
    QVX_REQUIRE_CLICKHOUSE();
    Runs runs = runEveryRoad();
    {
        SCOPED_TRACE("ledgerlink gives the fixture's values bit for bit");
        expectLedgerlinkGivesTheFixturesValues(runs);
    }
    {
        SCOPED_TRACE("every road equals the plain loops, the last period included");
        expectPlainLoopValues(runs);
    }
    {
        SCOPED_TRACE("an incremental run equals the full one");
        expectIncrementalEqualsFull(runs);
    }
    {
        SCOPED_TRACE("the last finer bar of the last context bar counts");
        expectTheLastFinerBarCounts(runs);
    }
}

}  // namespace
}  // namespace cp_test
