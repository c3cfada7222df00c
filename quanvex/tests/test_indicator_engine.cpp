// Tests of the indicator engine: the parameter sequence, contexts, full and
// incremental calculation, clones, buffers and the structural queries.

#include "indicator_fixture.h"

#include "quanvex/indicator/IndicatorData.h"
#include "quanvex/indicator/imp/IPriceList.h"

#include <sstream>

using namespace qvx;
using namespace qvx_test;

namespace {

// A leaf with the running sum of the context's closes, which records the
// checks it is asked for and its incremental steps.
class Probe : public IndicatorImp {
public:
    explicit Probe(size_t min_start = 0) : IndicatorImp("PROBE", 1), m_min_start(min_start) {
        m_need_context = true;
        setParam<int>("n", 1);
    }

    mutable std::vector<std::string> checked;
    size_t increments = 0;
    bool rejectSelf = false;

    bool paramChanged() const { return m_param_changed; }
    void setDiscard(size_t d) { m_discard = d; }
    void setSelfCompare() { m_need_self_alike_compare = true; }
    using IndicatorImp::_readyBuffer;
    using IndicatorImp::_set;
    using IndicatorImp::updateDiscard;

    bool supportIncrementCalculate() const override { return true; }
    size_t min_increment_start() const override { return m_min_start; }
    bool selfAlike(const IndicatorImp& other) const noexcept override { return !rejectSelf; }

protected:
    void _checkParam(const std::string& name) const override {
        if (name != "n") return;
        checked.push_back(name + "=" + std::to_string(getParam<int>(name)));
        if (getParam<int>("n") < 0) QVX_THROW("n must not be negative");
    }
    void _calculate(const Indicator&) override {
        _readyBuffer(m_context.size(), 1);
        sum(0);
    }
    void _increment_calculate(const Indicator&, size_t start) override {
        ++increments;
        sum(start);
    }
    IndicatorImpPtr _clone() override { return std::make_shared<Probe>(m_min_start); }

private:
    void sum(size_t from) {
        double* out = m_pBuffer[0]->data();
        for (size_t i = from; i < m_context.size(); ++i) {
            out[i] = (i ? out[i - 1] : 0.0) + m_context[i].closePrice;
        }
        m_discard = 0;
    }
    size_t m_min_start;
};

std::shared_ptr<Probe> probe(size_t min_start = 0) { return std::make_shared<Probe>(min_start); }

// A leaf that reads more than its context's bars: each close plus the value
// of an outside series at the same position, which a test changes under
// unchanged bars. Calculated in full every time.
class Outside : public IndicatorImp {
public:
    explicit Outside(std::shared_ptr<std::vector<double>> shift)
        : IndicatorImp("OUTSIDE", 1), m_shift(std::move(shift)) {
        m_need_context = true;
        m_reads_other_bars = true;
    }

protected:
    void _calculate(const Indicator&) override {
        _readyBuffer(m_context.size(), 1);
        for (size_t i = 0; i < m_context.size(); ++i) {
            _set(m_context[i].closePrice + (*m_shift)[i], i);
        }
        m_discard = 0;
    }
    IndicatorImpPtr _clone() override { return std::make_shared<Outside>(m_shift); }

private:
    std::shared_ptr<std::vector<double>> m_shift;
};

// An operator with the running sum of its input, which counts its
// incremental steps and keeps the start of the last one.
class RunningSum : public IndicatorImp {
public:
    RunningSum() : IndicatorImp("RUNNING_SUM", 1) {}

    size_t increments = 0;
    size_t lastStart = 0;

    bool supportIncrementCalculate() const override { return true; }

protected:
    void _calculate(const Indicator& in) override { sum(in, 0); }
    void _increment_calculate(const Indicator& in, size_t start) override {
        ++increments;
        lastStart = start;
        sum(in, start);
    }
    IndicatorImpPtr _clone() override { return std::make_shared<RunningSum>(); }

private:
    void sum(const Indicator& in, size_t from) {
        double* out = m_pBuffer[0]->data();
        for (size_t i = from; i < in.size(); ++i) {
            const double x = in[i];
            out[i] = (i ? out[i - 1] : 0.0) + (std::isnan(x) ? 0.0 : x);
        }
        m_discard = 0;
    }
};

// RUNNING_SUM of ind, made without a context.
Indicator runningSum(const Indicator& ind) {
    return Indicator(std::make_shared<RunningSum>())(ind);
}

RunningSum& runningSumOf(const Indicator& ind) { return static_cast<RunningSum&>(*ind.getImp()); }

class IndicatorEngine : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        bars = dayBars(Datetime(2020, 1, 1), 3000, [](size_t i) {
            return 10.0 + std::sin(double(i) * 0.1) * 3.0 + double(i % 7) * 0.01;
        });
        stock = addDayStock("SZ", "000001", bars);
    }
    KData first(size_t n) { return stock.getKData(KQueryByIndex(0, int64_t(n))); }

    KRecordList bars;
    Stock stock;
};

TEST_F(IndicatorEngine, ParameterSequenceStoresTheValueBeforeTheCheckThrows) {
    auto p = probe();
    p->checked.clear();
    p->setParam<int>("n", 3);
    EXPECT_EQ(p->checked, std::vector<std::string>{"n=3"});  // the check sees the new value
    EXPECT_TRUE(p->paramChanged());

    EXPECT_THROW(p->setParam<int>("n", -2), qvx::exception);
    EXPECT_EQ(p->getParam<int>("n"), -2);
    // A refused type changes nothing and reaches no check.
    p->checked.clear();
    EXPECT_THROW(p->setParam<std::string>("n", "x"), std::logic_error);
    EXPECT_TRUE(p->checked.empty());
    EXPECT_EQ(p->getParam<int>("n"), -2);
}

TEST_F(IndicatorEngine, SetParameterAddsAbsentKeysThroughTheSequence) {
    Parameter given;
    given.set<int>("n", 4);
    given.set<bool>("parallel", true);
    given.set<std::string>("ktype", "MIN");
    auto p = probe();
    p->checked.clear();
    p->setParameter(given);
    EXPECT_EQ(p->getParam<int>("n"), 4);
    EXPECT_TRUE(p->getParam<bool>("parallel"));
    EXPECT_EQ(p->getParam<std::string>("ktype"), "MIN");
    EXPECT_EQ(p->checked, std::vector<std::string>{"n=4"});

    Parameter without;
    without.set<int>("n", 2);
    auto q = probe();
    q->setParameter(without);
    EXPECT_FALSE(q->haveParam("parallel"));

    Parameter wrong;
    wrong.set<bool>("n", true);
    EXPECT_THROW(q->setParameter(wrong), std::logic_error);
    EXPECT_EQ(q->getParam<int>("n"), 2);
}

TEST_F(IndicatorEngine, OperatorCalculatesItsInputInItsOwnContext) {
    const KData k = first(20);
    Indicator ma = MA(3)(CLOSE());
    Indicator bound = ma(k);
    ASSERT_EQ(bound.size(), 20u);
    EXPECT_EQ(bound.discard(), 2u);
    EXPECT_DOUBLE_EQ(bound[2], (bars[0].closePrice + bars[1].closePrice + bars[2].closePrice) / 3);
    EXPECT_TRUE(bound.getImp()->getRightNode()->getContext() == k);
    EXPECT_EQ(bound.getDatetimeList(), k.getDatetimeList());
    EXPECT_EQ(ma.size(), 0u);  // the formula itself stays unbound

    // An operator without a context keeps its input's.
    Indicator own = MA(3)(CLOSE()(k));
    EXPECT_TRUE(own.getContext() == KData());
    EXPECT_TRUE(sameValues(values(own), values(bound)));
    EXPECT_EQ(own.getDatetimeList(), k.getDatetimeList());
    // ... until it is bound: the context reaches the input.
    Indicator rebound = own(first(10));
    EXPECT_EQ(rebound.size(), 10u);
}

// MA leaves its results unfilled before it writes them: the positions before
// its first full window are NaN even where its buffer held values before, and
// a series shorter than the window is NaN throughout.
TEST_F(IndicatorEngine, MaIsNaNBeforeItsFirstWindowWhateverItsBufferHeld) {
    const KData k = first(20);
    Indicator ma = MA(3)(CLOSE())(k);
    EXPECT_EQ(ma.discard(), 2u);
    ASSERT_FALSE(std::isnan(ma[2]));
    // A longer window, calculated anew over the buffer that holds the values
    // of the shorter one.
    ma.setParam<int>("n", 10);
    ma.getImp()->setContext(k);
    const std::vector<double> got = values(ma), want = values(MA(CLOSE(), 10)(k));
    ASSERT_EQ(got.size(), 20u);
    EXPECT_TRUE(sameValues(got, want));
    EXPECT_EQ(ma.discard(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(got[i])) << i;
    // An input with a discard of its own moves the first window on.
    EXPECT_EQ(MA(3)(MA(4)(CLOSE()))(k).discard(), 5u);
    const Indicator shorter = MA(CLOSE(), 30)(k);
    EXPECT_EQ(shorter.discard(), 20u);
    for (double v : values(shorter)) EXPECT_TRUE(std::isnan(v));
}

TEST_F(IndicatorEngine, IncrementalCalculationEqualsTheFullOne) {
    // The probe's running sum: counted increments, equal values.
    Indicator full(probe());
    full.setContext(first(200));
    Indicator inc(probe());
    inc.setContext(first(150));
    inc.setContext(first(200));
    auto* p = static_cast<Probe*>(inc.getImp().get());
    EXPECT_EQ(p->increments, 1u);
    EXPECT_TRUE(sameValues(values(inc), values(full)));
    EXPECT_TRUE(inc.getImp()->getOldContext() == first(150));

    // MA over long series, extended in steps that cross the points where its
    // running sum is summed afresh, with and without NaN and infinities among
    // the closes: bitwise the full values.
    KRecordList odd = bars;
    for (size_t i = 0; i < odd.size(); i += 97) odd[i + 3].closePrice = NaN;
    odd[1500].closePrice = std::numeric_limits<double>::infinity();
    odd[1502].closePrice = -std::numeric_limits<double>::infinity();
    Stock spiky = addDayStock("SZ", "000002", odd);
    for (const Stock& s : {stock, spiky}) {
        auto prefix = [&](size_t n) { return s.getKData(KQueryByIndex(0, int64_t(n))); };
        const Indicator full_ma = MA(CLOSE(), 7)(prefix(3000));
        const std::vector<double> whole = values(full_ma);
        Indicator grown = MA(CLOSE(), 7)(prefix(5));
        for (size_t n : {6, 100, 1023, 1024, 1030, 1503, 2047, 2100, 2999, 3000}) {
            grown.setContext(prefix(n));
            std::vector<double> expect(whole.begin(), whole.begin() + n);
            ASSERT_TRUE(sameValues(values(grown), expect)) << s.code() << " " << n;
        }
        EXPECT_EQ(grown.discard(), full_ma.discard());
    }
    EXPECT_EQ(MA(CLOSE(), 7)(first(3000)).discard(), 6u);
}

TEST_F(IndicatorEngine, IncrementalKeepsTheOldValuesAndFallsBackWhenItCannotApply) {
    // Proof that only new positions are written: plant marks in the old ones.
    Indicator inc = MA(CLOSE(), 5)(first(150));
    auto marks = probe();
    marks->_readyBuffer(150, 1);
    for (size_t i = 0; i < 150; ++i) marks->_set(777.0, i);
    marks->swap(inc.getImp().get(), 0, 0);
    inc.setContext(first(200));
    EXPECT_EQ(inc[0], 777.0);
    EXPECT_EQ(inc[149], 777.0);
    EXPECT_DOUBLE_EQ(inc[150], MA(CLOSE(), 5)(first(200))[150]);

    // Changed history: not a prefix, so a full calculation.
    Indicator p(probe());
    p.setContext(first(150));
    KRecordList changed(bars.begin(), bars.begin() + 200);
    changed[10].closePrice += 100.0;
    Stock other("SZ", "000001");
    other.setKRecordList(KQuery::DAY, changed);
    p.setContext(other.getKData(KQueryByIndex(0, 200)));
    EXPECT_EQ(static_cast<Probe*>(p.getImp().get())->increments, 0u);
    EXPECT_NEAR(p[199] - Indicator(probe())(first(200))[199], 100.0, 1e-9);

    // Fewer old bars than min_increment_start: a full calculation.
    Indicator q(probe(151));
    q.setContext(first(150));
    q.setContext(first(200));
    EXPECT_EQ(static_cast<Probe*>(q.getImp().get())->increments, 0u);
    EXPECT_TRUE(sameValues(values(q), values(Indicator(probe())(first(200)))));
}

TEST_F(IndicatorEngine, AnEarlierValueChangedBelowReachesEveryNodeAbove) {
    // Kept formulas whose node one to three levels down changed a value
    // before the new bars, through operators with and without a step of
    // their own and binary ones; each equals a fresh one, bit for bit.
    auto shift = std::make_shared<std::vector<double>>(3000, 0.0);
    const Indicator outside(std::make_shared<Outside>(shift));
    const std::vector<std::pair<std::string, Indicator>> formulas = {
        {"SUM(OUTSIDE)", runningSum(outside)},
        {"SUM(MA(OUTSIDE))", runningSum(MA(outside, 3))},
        {"SUM(MA(MA(OUTSIDE)))", runningSum(MA(MA(outside, 3), 2))},
        {"MA(SUM(MA(OUTSIDE)))", MA(runningSum(MA(outside, 3)), 2)},
        {"SUM(OUTSIDE + CLOSE)", runningSum(outside + CLOSE())},
        {"SUM(CLOSE / OUTSIDE)", runningSum(CLOSE() / outside)},
        {"SUM(ROCP(OUTSIDE, 1))", runningSum(ROCP(outside, 1))},
        {"MA(MA(ROCP(OUTSIDE, 1) + CLOSE))", MA(MA(ROCP(outside, 1) + CLOSE(), 2), 2)},
        {"SUM(MA(OUTSIDE, CVAL(3)))", runningSum(MA(outside, CVAL(3.0)))},
    };
    for (const auto& [name, formula] : formulas) {
        std::fill(shift->begin(), shift->end(), 0.0);
        Indicator kept = formula.clone();
        kept.setContext(first(100));
        const std::vector<double> before = values(formula(first(110)));
        // An earlier outside value changes, and new bars come.
        (*shift)[40] = 5.0;
        kept.setContext(first(110));
        const std::vector<double> now = values(formula(first(110)));
        EXPECT_FALSE(sameValues(before, now)) << name << ": the change moves no value";
        EXPECT_TRUE(sameValues(values(kept), now)) << name;
    }
}

TEST_F(IndicatorEngine, AStepThatChangedNoEarlierValueStaysIncrementalAbove) {
    // A full calculation whose inputs kept their earlier values leaves the
    // node above to continue from the new bars.
    Indicator kept = runningSum(MA(ROCP(CLOSE(), 1) + CLOSE(), 2) / CLOSE());
    kept.setContext(first(100));
    kept.setContext(first(110));
    EXPECT_EQ(runningSumOf(kept).increments, 1u);
    EXPECT_EQ(runningSumOf(kept).lastStart, 100u);
    EXPECT_EQ(kept.getImp()->changedFrom(), 100u);
    EXPECT_TRUE(sameValues(values(kept), values(kept.clone()(first(110)))));

    // Below it, a node that reads other bars: calculated again from the start.
    auto shift = std::make_shared<std::vector<double>>(3000, 0.0);
    Indicator over = runningSum(MA(Indicator(std::make_shared<Outside>(shift)), 2) + CLOSE());
    over.setContext(first(100));
    over.setContext(first(110));
    EXPECT_EQ(runningSumOf(over).increments, 0u);
    EXPECT_EQ(over.getImp()->changedFrom(), 0u);
}

TEST_F(IndicatorEngine, ClonesAreDeepAndKeepOriginIdsWhileCopiesShare) {
    Indicator a = MA(5)(CLOSE());
    Indicator copy = a;
    EXPECT_EQ(copy.getImp(), a.getImp());
    Indicator c = a.clone();
    EXPECT_NE(c.getImp(), a.getImp());
    EXPECT_NE(c.getImp()->getRightNode(), a.getImp()->getRightNode());
    EXPECT_EQ(c.getImp()->originId(), a.getImp()->originId());
    EXPECT_EQ(c.getImp()->getRightNode()->originId(), a.getImp()->getRightNode()->originId());

    c.setContext(first(30));
    EXPECT_EQ(c.size(), 30u);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a(first(10)).getImp()->originId(), a.getImp()->originId());

    Indicator again = MA(5)(CLOSE());
    EXPECT_NE(again.getImp()->originId(), a.getImp()->originId());

    // The clone carries values, parameters, contexts and the node kind.
    Indicator bound = a(first(30));
    Indicator twin = bound.clone();
    EXPECT_TRUE(sameValues(values(twin), values(bound)));
    EXPECT_EQ(twin.getParam<int>("n"), 5);
    EXPECT_TRUE(twin.getContext() == bound.getContext());
    EXPECT_EQ(twin.getImp()->getOpType(), IndicatorImp::OP);
    EXPECT_EQ(twin.discard(), bound.discard());
}

TEST_F(IndicatorEngine, ReadyBufferFillsNaNFromSlotZeroAndRefusesMoreThanSix) {
    auto p = probe();
    p->setDiscard(4);
    p->_readyBuffer(3, 2);
    EXPECT_EQ(p->getResultNumber(), 2u);
    EXPECT_EQ(p->size(), 3u);
    EXPECT_TRUE(std::isnan(p->get(2, 1)));
    EXPECT_EQ(p->data(2), nullptr);
    EXPECT_EQ(p->discard(), 4u);  // untouched
    p->_readyBuffer(0, 6);
    EXPECT_EQ(p->getResultNumber(), 6u);
    EXPECT_THROW(p->_readyBuffer(1, 7), qvx::exception);
    EXPECT_EQ(p->getResultNumber(), 6u);
    EXPECT_THROW(p->_set(1.0, 0, 0), qvx::exception);  // no position 0 of length 0
}

TEST_F(IndicatorEngine, UpdateDiscardMayFallOnlyWhenForced) {
    auto p = probe();
    p->_readyBuffer(5, 1);
    for (size_t i = 1; i < 5; ++i) p->_set(double(i), i);
    p->setDiscard(3);
    p->updateDiscard(false);
    EXPECT_EQ(p->discard(), 3u);
    p->updateDiscard(true);
    EXPECT_EQ(p->discard(), 1u);
    p->_set(NaN, 1);
    p->_set(NaN, 2);
    p->updateDiscard(false);
    EXPECT_EQ(p->discard(), 3u);
}

TEST_F(IndicatorEngine, SwapExchangesValuesAndLengths) {
    auto a = probe(), b = probe();
    a->_readyBuffer(2, 1);
    a->_set(1.0, 0);
    b->_readyBuffer(4, 2);
    b->_set(9.0, 3, 1);
    a->swap(b.get(), 0, 1);
    EXPECT_EQ(a->size(), 4u);
    EXPECT_EQ(a->get(3), 9.0);
    EXPECT_EQ(b->getResultAsPriceList(1).size(), 2u);
    EXPECT_EQ(b->get(0, 1), 1.0);
    EXPECT_THROW(a->swap(b.get(), 1, 0), qvx::exception);  // a has no result 1
}

TEST_F(IndicatorEngine, StructureQueries) {
    Indicator tree = CLOSE() / MA(5)(CLOSE());
    std::vector<IndicatorImpPtr> nodes;
    tree.getImp()->getAllSubNodes(nodes);
    ASSERT_EQ(nodes.size(), 4u);  // the root and its subtree
    EXPECT_EQ(nodes[0], tree.getImp());
    EXPECT_EQ(nodes[2]->name(), "MA");
    EXPECT_EQ(tree.formula(), "(CLOSE() / MA(CLOSE()))");

    EXPECT_TRUE(MA(5)(CLOSE()).getImp()->alike(*MA(5)(CLOSE()).getImp()));
    EXPECT_FALSE(MA(5)(CLOSE()).getImp()->alike(*MA(6)(CLOSE()).getImp()));
    EXPECT_FALSE(MA(5)(CLOSE()).getImp()->alike(*MA(5)(OPEN()).getImp()));
    EXPECT_TRUE(tree.getImp()->alike(*(CLOSE() / MA(5)(CLOSE())).getImp()));
    auto x = probe(), y = probe();
    x->setSelfCompare();
    x->rejectSelf = true;
    EXPECT_TRUE(y->alike(*x));  // y does not ask
    EXPECT_FALSE(x->alike(*y));

    Indicator ten = PRICELIST({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_NE(ten.str().find("values0: [1, 2, 3, ..., 8, 9, 10]"), std::string::npos);
    EXPECT_EQ(ten.str().rfind("Indicator{\n  name: PRICELIST\n  size: 10\n  discard: 0", 0), 0u);
    EXPECT_NE(PRICELIST({1, 2, 3, 4, 5, 6}).str().find("[1, 2, 3, 4, 5, 6]"), std::string::npos);
}

TEST_F(IndicatorEngine, DatetimeListFollowsTheContextOrTheValuesOwnDates) {
    const KData k = first(5);
    EXPECT_EQ(CLOSE()(k).getDatetimeList(), k.getDatetimeList());
    const DatetimeList d = datesOf(KRecordList(bars.begin(), bars.begin() + 3));
    EXPECT_EQ(PRICELIST({1, 2, 3}, d).getDatetimeList(), d);
    EXPECT_TRUE(PRICELIST({1, 2, 3}).getDatetimeList().empty());
    EXPECT_TRUE(CLOSE().getDatetimeList().empty());
    EXPECT_TRUE(Indicator().getDatetimeList().empty());
    EXPECT_EQ(ALIGN(d)(CLOSE()(k)).getDatetimeList(), d);
    const DatetimeList kd = k.getDatetimeList();
    EXPECT_EQ(SLICE(1, 3)(CLOSE()(k)).getDatetimeList(),
              DatetimeList(kd.begin() + 1, kd.begin() + 3));
}

TEST_F(IndicatorEngine, AddAndDivideAreTailAlignedAndPropagateNaN) {
    Indicator sum = PRICELIST({1, 2, 3}) + PRICELIST({10, 20});
    EXPECT_TRUE(sameValues(values(sum), {NaN, 12, 23}));
    EXPECT_EQ(sum.discard(), 1u);
    Indicator q = PRICELIST({1, NaN, 3, 4}) / PRICELIST({2, 2, 0, 4});
    EXPECT_TRUE(sameValues(values(q), {0.5, NaN, std::numeric_limits<double>::infinity(), 1}));
    EXPECT_EQ(q.discard(), 0u);
    EXPECT_THROW(PRICELIST({1}) + Indicator(), qvx::exception);

    // A context-free quotient binds both sides.
    Indicator ratio = CLOSE() / OPEN();
    Indicator bound = ratio(first(3));
    EXPECT_DOUBLE_EQ(bound[2], bars[2].closePrice / bars[2].openPrice);
    // One result meets every result of the other side.
    Indicator wide = KDATA()(first(3)) + CVAL(1.0)(first(3));
    EXPECT_EQ(wide.getResultNumber(), 6u);
    EXPECT_DOUBLE_EQ(wide.get(1, 3), bars[1].closePrice + 1.0);
}

TEST_F(IndicatorEngine, LoadedValuesStandWhenBoundToTheirStockAndQuery) {
    const KQuery query = KQueryByIndex(0, 8);
    const KData k = stock.getKData(query);
    const DatetimeList all = k.getDatetimeList();
    // Stored values for the bars 2, 3 and 5, unlike what the formula gives.
    Indicator formula = MA(CLOSE(), 2);
    Indicator loaded = formula.clone();
    setIndicatorData(loaded, stock, query, {all[2], all[3], all[5]}, {100, NaN, 300});
    EXPECT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded.getDatetimeList(), (DatetimeList{all[2], all[3], all[5]}));

    Indicator bound = loaded(k);
    Indicator computed = formula(k);
    ASSERT_EQ(bound.size(), 8u);
    EXPECT_EQ(bound[2], 100.0);
    EXPECT_TRUE(std::isnan(bound[3]));
    EXPECT_EQ(bound[5], 300.0);
    EXPECT_EQ(bound[4], computed[4]);  // a date without a stored value is calculated
    EXPECT_EQ(bound[7], computed[7]);
    EXPECT_EQ(bound.discard(), 1u);
    // Aligned after binding, as the factor store does.
    Indicator aligned = ALIGN(all, true)(loaded)(k);
    EXPECT_EQ(aligned[5], 300.0);
    // Another query is a new calculation.
    EXPECT_EQ(loaded(first(6))[5], computed[5]);

    // A price list keeps its values when bound, by date.
    Indicator list;
    setIndicatorData(list, stock, query, {all[1], all[6]}, {1.5, 6.5});
    EXPECT_NE(dynamic_cast<IPriceList*>(list.getImp().get()), nullptr);
    EXPECT_TRUE(sameValues(values(list(k)), {NaN, 1.5, NaN, NaN, NaN, NaN, 6.5, NaN}));
}

TEST_F(IndicatorEngine, CalculateRunsOnlyWhatIsPending) {
    Indicator x(probe());
    x.setContext(first(10));
    auto* p = static_cast<Probe*>(x.getImp().get());
    const double before = x[9];
    x.getImp()->calculate();  // nothing pending: the values stand
    EXPECT_EQ(x[9], before);
    p->setParam<int>("n", 2);  // a changed parameter makes it pending again
    EXPECT_EQ(x.getImp()->calculate().size(), 10u);
}

}  // namespace
