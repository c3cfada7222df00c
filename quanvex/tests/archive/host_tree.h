// A small fixed market and an indicator list that holds every indicator class
// of the host and a value of every parameter type, calculated on it: the
// subject of the round trips and of the golden archives.
#pragma once

#include "archive_test_util.h"

#include "../indicator_fixture.h"

#include "quanvex/indicator/IndicatorFunctions.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

namespace qvx_test {

using namespace qvx;

// Market "SH" with SH600000 (a) and SH600001 (b) over ten day bars.
class TwoStockMarket : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        bars = dayBars(Datetime(2020, 1, 2), 10, [](size_t i) { return 10.0 + double(i); });
        addMarketSH(bars);
        a = addDayStock("SH", "600000", bars);
        b = addDayStock("SH", "600001", bars);
    }
    KRecordList bars;
    Stock a, b;
};

// SH index, SH600000 and SH600001 with 12 day bars from 2020-01-02, weights,
// finance reports and bond rates; fixed values, so archives of it are fixed.
inline void buildArchiveMarket() {
    StockManager::instance().reset();
    const KRecordList bars =
        dayBars(Datetime(2020, 1, 2), 12, [](size_t i) { return 10.0 + 0.25 * double(i); });
    addMarketSH(bars);
    Stock a = addDayStock("SH", "600000", bars);
    addDayStock("SH", "600001",
                dayBars(Datetime(2020, 1, 2), 12, [](size_t i) { return 20.0 - 0.5 * double(i); }));
    a.setWeightList({StockWeight(Datetime(2020, 1, 3), 0, 0, 0, 0, 0, 100000, 50000, 0)});
    HistoryFinanceInfo report;
    report.fileDate = Datetime(2020, 1, 8);
    report.reportDate = Datetime(2019, 9, 30);
    report.values = {0.75f, 0, 0, 6.0f};
    a.setHistoryFinance({report});
    StockManager::instance().setZhBond10List({ZhBond10(Datetime(2020, 1, 6), 3.125)});
}

// A value of every parameter type the archives know.
inline Parameter everyParameterType() {
    Block block("region", "east");
    block.add(getStock("SH600001"));
    block.add(getStock("SH600000"));
    Parameter p;
    p.set<bool>("p_bool", true);
    p.set<int>("p_int", -7);
    p.set<int64_t>("p_int64", int64_t(1) << 40);
    p.set<double>("p_double", 0.1);
    p.set<double>("p_nan", -std::numeric_limits<double>::quiet_NaN());
    p.set<std::string>("p_string", "a <b> & \"c\"");
    p.set<Datetime>("p_datetime", Datetime(2020, 1, 2, 9, 31, 5, 7, 8));
    p.set<Stock>("p_stock", getStock("SH600000"));
    p.set<Block>("p_block", block);
    p.set<KQuery>("p_query_index", KQueryByIndex(-3, Null<int64_t>(), KQuery::MIN5));
    p.set<KQuery>("p_query_date", KQueryByDate(Datetime(2020, 1, 3), Datetime(2020, 1, 10)));
    p.set<KData>("p_kdata", getStock("SH600001").getKData(KQueryByIndex(-4)));
    p.set<KData>("p_kdata_null", KData());
    p.set<PriceList>("p_price_list", PriceList{1.5, -0.25, std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(), 1e-7});
    p.set<DatetimeList>("p_date_list", DatetimeList{Datetime(2020, 1, 2), Datetime()});
    return p;
}

// Every host indicator class, calculated; the list ends with a handle that
// shares the first one's implementation and an empty handle.
inline IndicatorList hostTree() {
    const KData k = getStock("SH600000").getKData(KQueryByIndex(-8));
    const KData other =
        getStock("SH600001").getKData(KQueryByDate(Datetime(2020, 1, 6), Datetime(2020, 1, 20)));
    const DatetimeList dates = k.getDatetimeList();
    IndicatorList list;
    list.push_back(MA(CLOSE(), 3)(k));
    list.push_back(KDATA(k));
    list.push_back(((CLOSE() + OPEN()) / VOL())(k));
    list.push_back(ALIGN(DatetimeList(dates.begin() + 2, dates.end()), false)(CLOSE(other)));
    list.push_back(SLICE(1, 5, 0)(KDATA(k)));
    list.push_back(CVAL(2.5, 1)(k));
    list.push_back(MA(CLOSE(), CVAL(2))(k));
    list.push_back(MDD(CLOSE(), 0)(k));
    list.push_back(ROCP(CLOSE(), 2)(k));
    list.push_back(STDEV(CLOSE(), 3)(k));
    list.push_back(ZHBOND10(dates, 4.5));
    list.push_back(FINANCE(0)(k));
    list.push_back(HSL(k));
    list.push_back(CONTEXT(CLOSE(other))(k));
    Indicator values = PRICELIST({1.5, -0.25, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 2.0000004, -0.0, 1e-7},
                                 dates, 1);
    values.getImp()->setParameter(everyParameterType());
    list.push_back(values);
    list.push_back(list.front());
    list.push_back(Indicator());
    return list;
}

// The value an archive brings back: the six-decimal text read again.
inline double archived(double v) {
    return qvx::serialization::resultValueFromText(qvx::serialization::resultValueText(v));
}

// Parameters as an archive brings them back: both integer kinds as int64_t.
inline Parameter archived(const Parameter& p) {
    Parameter out;
    for (const auto& [name, value] : p) {
        if (detail::sameType(value.type(), typeid(int))) {
            out.map()[name] = int64_t(boost::any_cast<int>(value));
        } else {
            out.map()[name] = value;
        }
    }
    return out;
}

// Parameters equal by name, type and value, NaN equal to NaN.
inline ::testing::AssertionResult sameParams(const Parameter& got, const Parameter& want) {
    if (got.getNameList() != want.getNameList()) return ::testing::AssertionFailure() << "names";
    for (const auto& [name, value] : want) {
        const boost::any& g = got.map().at(name);
        if (!detail::sameType(g.type(), value.type())) {
            return ::testing::AssertionFailure() << name << ": type " << got.type(name);
        }
        if (detail::sameType(value.type(), typeid(double))) {
            const double a = boost::any_cast<double>(g), b = boost::any_cast<double>(value);
            if (!(a == b ||
                  (std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b)))) {
                return ::testing::AssertionFailure() << name << ": " << a << " " << b;
            }
        } else if (detail::sameType(value.type(), typeid(PriceList))) {
            auto same =
                sameValues(boost::any_cast<PriceList>(g), boost::any_cast<PriceList>(value));
            if (!same) return ::testing::AssertionFailure() << name << ": " << same.message();
        } else {
            Parameter x, y;
            x.map()[name] = g;
            y.map()[name] = value;
            if (x != y) return ::testing::AssertionFailure() << name << ": " << x << " " << y;
        }
    }
    return ::testing::AssertionSuccess();
}

// Whether a loaded node is the node as its archive carries it: class, name,
// parameters, discard, results, contexts, flags and kind, and the same for
// its children and indicator parameters.
inline ::testing::AssertionResult sameNode(const IndicatorImp& got, const IndicatorImp& want) {
    auto fail = [&](const std::string& what) {
        return ::testing::AssertionFailure() << want.name() << ": " << what;
    };
    if (typeid(got) != typeid(want)) return fail("class");
    if (got.name() != want.name()) return fail("name");
    if (auto same = sameParams(got.getParameter(), archived(want.getParameter())); !same) {
        return fail("parameters: " + std::string(same.message()));
    }
    if (got.discard() != want.discard()) return fail("discard");
    if (got.getResultNumber() != want.getResultNumber()) return fail("result number");
    if (got.size() != want.size()) return fail("size");
    for (size_t r = 0; r < want.getResultNumber(); ++r) {
        std::vector<double> w = want.getResultAsPriceList(r);
        for (double& v : w) v = archived(v);
        auto same = sameValues(got.getResultAsPriceList(r), w);
        if (!same) return fail("result " + std::to_string(r) + ": " + same.message());
    }
    if (got.getContext() != want.getContext()) return fail("context");
    if (got.getContext().size() != want.getContext().size()) return fail("context bars");
    if (got.getOldContext() != want.getOldContext()) return fail("old context");
    if (got.getOpType() != want.getOpType()) return fail("kind");
    if (got.formula() != want.formula()) return fail("formula");
    const IndicatorImpPtr* gc[] = {&got.getLeftNode(), &got.getRightNode(), &got.getThreeNode()};
    const IndicatorImpPtr* wc[] = {&want.getLeftNode(), &want.getRightNode(), &want.getThreeNode()};
    for (int i = 0; i < 3; ++i) {
        if (bool(*gc[i]) != bool(*wc[i])) return fail("child " + std::to_string(i));
        if (*wc[i]) {
            auto same = sameNode(**gc[i], **wc[i]);
            if (!same) return same;
        }
    }
    if (got.getIndParams().size() != want.getIndParams().size()) return fail("ind params");
    for (const auto& [name, node] : want.getIndParams()) {
        auto same = sameNode(*got.getIndParams().at(name), *node);
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

// The golden archive of `tree` in kind k at path (written anew when
// QVX_WRITE_GOLDEN is set, after a deliberate change of format): it must
// load into a list like `tree` (same for each item; an empty handle stays
// empty), the loaded list must be written again byte for byte, and `tree`
// must be written today as the file holds it. Returns the loaded list.
inline IndicatorList checkGoldenFile(
    ArchiveKind k, const IndicatorList& tree, const std::string& path,
    const std::function<::testing::AssertionResult(const Indicator&, const Indicator&)>& same) {
    const std::string fresh = saveArchive(k, tree, "tree");
    if (std::getenv("QVX_WRITE_GOLDEN")) writeFile(path, fresh);
    const std::string golden = readFile(path);
    IndicatorList got;
    if (golden.empty()) {
        ADD_FAILURE() << "no " << path;
        return got;
    }
    loadArchive(k, golden, got, "tree");
    if (got.size() != tree.size()) {
        ADD_FAILURE() << "the golden list has " << got.size() << " items";
        return got;
    }
    for (size_t i = 0; i < tree.size(); ++i) {
        if (tree[i].empty()) {
            EXPECT_TRUE(got[i].empty()) << i;
        } else {
            EXPECT_TRUE(same(got[i], tree[i])) << i;
        }
    }
    EXPECT_TRUE(saveArchive(k, got, "tree") == golden) << "a loaded tree is written again";
    EXPECT_TRUE(fresh == golden) << "the tree is written as the golden file holds it";
    return got;
}

// A chain of n sums, each of the last one and CLOSE: nodes n + 1 deep (the
// handle's node, then each sum's left node), whose innermost CLOSE has its
// (null) node pointers at n + 2.
inline Indicator sumChain(size_t n) {
    Indicator x = CLOSE();
    for (size_t i = 0; i < n; ++i) x = x + CLOSE();
    return x;
}

// The text archive of sumChain(n) as the writer would make it, for any n,
// from the pieces of the archive of a chain of 3: the lines of the sums
// (their object ids counting from 0), the innermost CLOSE, and the CLOSE of
// each sum's right side (two ids each, the leaf's and its base's).
inline std::string sumChainText(size_t n) {
    const std::string three = saveArchive(ArchiveKind::Text, sumChain(3));
    std::vector<std::string> lines;
    for (size_t from = 0, nl; (nl = three.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(three.substr(from, nl - from));
    auto body = [&](size_t line) { return lines.at(line).substr(lines.at(line).find(' ')); };
    std::string out = lines.at(0) + "\n";
    for (size_t i = 0; i < n; ++i) {
        const std::string& tail = body(i + 1 == n ? 3 : 2);
        // The first sum's line declares the classes of its items.
        out += i == 0 ? lines.at(1).substr(0, lines.at(1).rfind(" 2 2")) +
                            tail.substr(tail.rfind(i + 1 == n ? " 2 7 " : " 2 2"))
                      : std::to_string(i) + tail;
        out += "\n";
    }
    out += std::to_string(n) + "\n" + std::to_string(n + 1) + body(5) + "\n";
    for (size_t j = 0; j < n; ++j) {
        const size_t id = n + 2 + 2 * j;
        out +=
            std::to_string(id) + "\n" + std::to_string(id + 1) + body(j + 1 == n ? 11 : 7) + "\n";
    }
    return out;
}

}  // namespace qvx_test
