// The host's indicator classes and the functions that make them.
#include "quanvex/indicator/IndicatorFunctions.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/imp/BuiltinIndicators.h"
#include "quanvex/indicator/imp/IContext.h"
#include "quanvex/indicator/imp/IPriceList.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qvx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lays n values dated src_dates on dst_dates (see IAlign).
void alignByDate(const DatetimeList& src_dates, const double* src, const DatetimeList& dst_dates,
                 bool fill_null, double* out) {
    size_t i = 0;  // the first source position dated after the current date
    // Both date lists must ascend, because i only moves forward over the whole run. With source
    // dates 1 and 3 and target dates 1, 2 and 3, i becomes 1, 1 and 2.
    for (size_t j = 0; j < dst_dates.size(); ++j) {
        const size_t before = i;
        while (i < src_dates.size() && src_dates[i] <= dst_dates[j]) ++i;
        // Before the first source date there is nothing to lay down. With fill_null, a date that
        // brought no new source value is skipped too, so date 2 of that example stays as out held
        // it; without fill_null it repeats the value of date 1.
        if (i == 0 || (fill_null && i == before)) continue;
        out[j] = src[i - 1];
    }
}

// Lays n values on m positions from the tail.
void alignByPosition(const double* src, size_t n, size_t m, double* out) {
    // The last values meet the last positions. Three values on five positions land on 2 to 4, and
    // five values on three positions lose their first two.
    const size_t count = std::min(n, m);
    std::copy(src + (n - count), src + n, out + (m - count));
}

}  // namespace

// ---- PRICELIST -------------------------------------------------------------------

IPriceList::IPriceList() : IndicatorImp("PRICELIST", 1) {
    setParam<PriceList>("data", PriceList());
    setParam<DatetimeList>("align_date_list", DatetimeList());
    setParam<int>("discard", 0);
}

IndicatorImpPtr IPriceList::_clone() { return std::make_shared<IPriceList>(); }

// Without a context the values are laid out as they are. With one, the result has a position for
// each bar and the values are placed by date or from the tail.
void IPriceList::_calculate(const Indicator&) {
    PriceList values = getParam<PriceList>("data");
    const DatetimeList dates = getParam<DatetimeList>("align_date_list");
    // A negative setting is raised to 0 before the cast, which would otherwise turn it into a huge
    // count; the fill below is also limited to the length of the list.
    const size_t missing = static_cast<size_t>(std::max(0, getParam<int>("discard")));
    std::fill(values.begin(), values.begin() + std::min(missing, values.size()), kNaN);
    if (!hasContext()) {
        _readyBuffer(values.size(), 1);
        std::copy(values.begin(), values.end(), m_pBuffer[0]->data());
    } else {
        _readyBuffer(m_context.size(), 1);
        // Dates are usable only when there is exactly one for each value; otherwise the values are
        // matched from the tail.
        if (!dates.empty() && dates.size() == values.size()) {
            alignByDate(dates, values.data(), m_context.getDatetimeList(), true,
                        m_pBuffer[0]->data());
        } else {
            alignByPosition(values.data(), values.size(), m_context.size(), m_pBuffer[0]->data());
        }
    }
    updateDiscard(true);
}

// Makes a finished indicator out of one result of src: values, dates, name, context and discard
// are taken over and the buffer is filled here, without a run of _calculate.
Indicator IPriceList::fromResult(const IndicatorImp& src, size_t r) {
    auto p = std::make_shared<IPriceList>();
    PriceList values = src.getResultAsPriceList(r);
    DatetimeList dates = src.getDatetimeList();
    // Dates that do not pair up with the values are dropped, so that a later calculation on
    // another context aligns by position.
    if (dates.size() != values.size()) dates.clear();
    p->name(src.name());
    p->setParam<PriceList>("data", values);
    p->setParam<DatetimeList>("align_date_list", dates);
    p->m_context = src.getContext();
    p->_readyBuffer(values.size(), 1);
    std::copy(values.begin(), values.end(), p->m_pBuffer[0]->data());
    p->m_discard = std::min(src.discard(), values.size());
    // Given values: binding the result to the same stock and query keeps them.
    p->m_need_calculate = false;
    return Indicator(p);
}

// Calculates at once and without a context, so the returned indicator already holds the values at
// their own positions. The discard count is capped at the number of values.
Indicator PRICELIST(const PriceList& values, const DatetimeList& dates, size_t discard) {
    auto p = std::make_shared<IPriceList>();
    p->setParam<PriceList>("data", values);
    p->setParam<DatetimeList>("align_date_list", dates);
    p->setParam<int>("discard", static_cast<int>(std::min<size_t>(discard, values.size())));
    return p->calculate();
}

Indicator PRICELIST(const PriceList& values, size_t discard) {
    return PRICELIST(values, DatetimeList(), discard);
}

Indicator PRICELIST() { return Indicator(std::make_shared<IPriceList>()); }

// ---- ALIGN -----------------------------------------------------------------------

IAlign::IAlign() : IndicatorImp("ALIGN", 1) {
    setParam<DatetimeList>("align_date_list", DatetimeList());
    setParam<bool>("fill_null", true);
}

IndicatorImpPtr IAlign::_clone() { return std::make_shared<IAlign>(); }

// Puts each result of the input on the wanted dates. An input without values still yields a buffer
// of the full target length, with nothing laid on it.
void IAlign::_calculate(const Indicator& data) {
    const DatetimeList dates = alignDates();
    const bool fill_null = getParam<bool>("fill_null");
    const size_t results = std::max<size_t>(1, data.getResultNumber());
    _readyBuffer(dates.size(), results);
    if (!data.empty() && data.size() > 0) {
        const DatetimeList src_dates = data.getDatetimeList();
        // As in PRICELIST, date matching needs one date for each value; an undated input is
        // matched from the tail.
        const bool dated = !src_dates.empty() && src_dates.size() == data.size();
        for (size_t r = 0; r < results; ++r) {
            double* out = m_pBuffer[r]->data();
            if (dated) {
                alignByDate(src_dates, data.data(r), dates, fill_null, out);
            } else {
                alignByPosition(data.data(r), data.size(), dates.size(), out);
            }
        }
    }
    updateDiscard(true);
}

Indicator ALIGN(const DatetimeList& dates, bool fill_null) {
    auto p = std::make_shared<IAlign>();
    p->setParam<DatetimeList>("align_date_list", dates);
    p->setParam<bool>("fill_null", fill_null);
    return Indicator(p);
}

// ---- SLICE -----------------------------------------------------------------------

ISlice::ISlice() : IndicatorImp("SLICE", 1) {
    setParam<int64_t>("start", 0);
    // The null end means up to the end of the input, whatever its length, and result_index -1
    // means that all results are kept.
    setParam<int64_t>("end", Null<int64_t>());
    setParam<int>("result_index", -1);
}

IndicatorImpPtr ISlice::_clone() { return std::make_shared<ISlice>(); }

// Only the general limits can be tested here, since the input is not known yet; _calculate checks
// the index against the results the input really has.
void ISlice::_checkParam(const std::string& name) const {
    if (name == "result_index") {
        const int r = getParam<int>("result_index");
        QVX_CHECK(r >= -1 && r < static_cast<int>(MAX_RESULT_NUM), "Invalid result_index {}!", r);
    }
}

// Turns the start and end parameters into a half-open range inside n positions. Negative values
// count from the end: with n = 10, a start of -3 and a null end give 7 to 10.
void ISlice::range(size_t n, size_t& first, size_t& last) const {
    const int64_t total = static_cast<int64_t>(n);
    int64_t s = getParam<int64_t>("start");
    int64_t e = getParam<int64_t>("end");
    if (s < 0) s += total;
    // The null marker has to be recognised before the sign test, so that it is not taken for an
    // offset from the end.
    if (e == Null<int64_t>())
        e = total;
    else if (e < 0)
        e += total;
    s = std::clamp<int64_t>(s, 0, total);
    // The lower bound is the clamped start, so a reversed range comes out empty: start 8 and end 2
    // give 8 to 8. This also keeps last - first from wrapping in the callers.
    e = std::clamp<int64_t>(e, s, total);
    first = static_cast<size_t>(s);
    last = static_cast<size_t>(e);
}

// Cuts the dates with the same range as _calculate cuts the values, so the two stay in step. Dates
// that do not match the length of the input cannot be paired, and an empty list is returned.
DatetimeList ISlice::sliceDates(const DatetimeList& input_dates) const {
    const size_t n = m_right ? m_right->size() : 0;
    if (input_dates.size() != n) return {};
    size_t first = 0, last = 0;
    range(n, first, last);
    return DatetimeList(input_dates.begin() + static_cast<std::ptrdiff_t>(first),
                        input_dates.begin() + static_cast<std::ptrdiff_t>(last));
}

void ISlice::_calculate(const Indicator& data) {
    size_t first = 0, last = 0;
    range(data.size(), first, last);
    const int index = getParam<int>("result_index");
    const size_t in_results = std::max<size_t>(1, data.getResultNumber());
    // The index -1 passes this check and selects all results; any other index leaves a single
    // result.
    QVX_CHECK(index < static_cast<int>(in_results), "the input has no result {}!", index);
    const size_t results = index < 0 ? in_results : 1;
    _readyBuffer(last - first, results);
    for (size_t r = 0; r < results && !data.empty() && data.size() > 0; ++r) {
        const double* src = data.data(index < 0 ? r : static_cast<size_t>(index));
        if (src) std::copy(src + first, src + last, m_pBuffer[r]->data());
    }
    // The part of the input's discard that falls inside the slice carries over. With an input
    // discard of 5, the slice 3 to 10 has 2 discarded positions, the slice 0 to 3 has all 3, and a
    // slice from 7 has none.
    m_discard = data.discard() > first ? std::min(data.discard() - first, last - first) : 0;
    updateDiscard(false);
}

Indicator SLICE(int64_t start, int64_t end, int result_index) {
    auto p = std::make_shared<ISlice>();
    p->setParam<int64_t>("start", start);
    p->setParam<int64_t>("end", end);
    p->setParam<int>("result_index", result_index);
    return Indicator(p);
}

// ---- CVAL ------------------------------------------------------------------------

ICval::ICval() : IndicatorImp("CVAL", 1) {
    setParam<double>("value", 0.0);
    setParam<int>("discard", 0);
}

IndicatorImpPtr ICval::_clone() { return std::make_shared<ICval>(); }

void ICval::_calculate(const Indicator& data) {
    // A leaf has no input to take its length from, so it follows the context; otherwise there is
    // one value for each input position.
    const size_t n = isLeaf() ? m_context.size() : data.size();
    _readyBuffer(n, 1);
    // The setting is raised to at least 0 before the cast and then limited to n, so the fill below
    // never starts past the end.
    const size_t missing = std::min(n, static_cast<size_t>(std::max(0, getParam<int>("discard"))));
    std::fill(m_pBuffer[0]->data() + missing, m_pBuffer[0]->data() + n, getParam<double>("value"));
    m_discard = missing;
}

Indicator CVAL(double value, size_t discard) {
    auto p = std::make_shared<ICval>();
    p->setParam<double>("value", value);
    p->setParam<int>("discard", static_cast<int>(discard));
    return Indicator(p);
}

// ---- get_quantile ----------------------------------------------------------------

double get_quantile(const std::vector<double>& sorted, double quantile) {
    // The values must be in ascending order. The quantile is a fractional position between
    // neighbours: for 1, 2, 4, 8 and 0.5 the position is 1.5, which gives 2 + (4 - 2) * 0.5 = 3.
    if (sorted.empty()) return kNaN;
    const double pos = std::clamp(quantile, 0.0, 1.0) * static_cast<double>(sorted.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    // At quantile 1 the position is the last element, and the upper neighbour must not run past
    // it.
    const size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

// ---- K-data parts ----------------------------------------------------------------

namespace {
// The order must match kFields, because the index of a name found here selects the field there.
const char* const kParts[] = {"OPEN", "HIGH", "LOW", "CLOSE", "AMO", "VOL"};

// The K-record field of each part, in the order of kParts.
double KRecord::*const kFields[] = {&KRecord::openPrice,   &KRecord::highPrice,
                                    &KRecord::lowPrice,    &KRecord::closePrice,
                                    &KRecord::transAmount, &KRecord::transCount};

Indicator kpart(const std::string& name) { return Indicator(std::make_shared<IKData>(name)); }
}  // namespace

// The part also serves as the indicator's name and fixes the number of results, six for KDATA and
// one otherwise.
IKData::IKData(const std::string& kpart) : IndicatorImp(kpart, kpart == "KDATA" ? 6 : 1) {
    m_need_context = true;
    setParam<std::string>("kpart", kpart);
}

// The part has to go through the constructor, since the name and the number of results depend on
// it.
IndicatorImpPtr IKData::_clone() {
    return std::make_shared<IKData>(getParam<std::string>("kpart"));
}

void IKData::_checkParam(const std::string& name) const {
    if (name != "kpart") return;
    const std::string p = getParam<std::string>("kpart");
    QVX_CHECK(
        p == "KDATA" || std::find(std::begin(kParts), std::end(kParts), p) != std::end(kParts),
        "Invalid kpart {}!", p);
}

// Copies bar fields into the results from the given position to the end; the full calculation
// passes 0 and the incremental one its start position.
void IKData::fill(size_t from) {
    const std::string p = getParam<std::string>("kpart");
    // For KDATA the search finds nothing and this is one past the last part; it is then not used,
    // because the field is chosen by the result number instead.
    const size_t single = static_cast<size_t>(std::find(std::begin(kParts), std::end(kParts), p) -
                                              std::begin(kParts));
    const KRecord* bars = m_context.data();
    const size_t n = m_context.size();
    for (size_t r = 0; r < m_result_num; ++r) {
        double KRecord::*const field = kFields[p == "KDATA" ? r : single];
        double* out = m_pBuffer[r]->data();
        for (size_t i = from; i < n; ++i) out[i] = bars[i].*field;
    }
    m_discard = 0;
}

void IKData::_calculate(const Indicator&) {
    // The buffers are readied with no positions and sized afterwards, so that no time goes into
    // values that fill would replace at once.
    _readyBuffer(0, getParam<std::string>("kpart") == "KDATA" ? 6 : 1);
    // fill writes every position.
    for (size_t r = 0; r < m_result_num; ++r) m_pBuffer[r]->resizeForOverwrite(m_context.size());
    fill(0);
}

// Positions before start_pos are not touched and must already hold their values.
void IKData::_increment_calculate(const Indicator&, size_t start_pos) { fill(start_pos); }

Indicator KDATA() { return kpart("KDATA"); }
Indicator CLOSE() { return kpart("CLOSE"); }
Indicator OPEN() { return kpart("OPEN"); }
Indicator HIGH() { return kpart("HIGH"); }
Indicator LOW() { return kpart("LOW"); }
Indicator AMO() { return kpart("AMO"); }
Indicator VOL() { return kpart("VOL"); }
// The forms that take a KData make the unbound indicator first and bind a clone of it through the
// call operator.
Indicator KDATA(const KData& k) { return KDATA()(k); }
Indicator CLOSE(const KData& k) { return CLOSE()(k); }
Indicator OPEN(const KData& k) { return OPEN()(k); }
Indicator HIGH(const KData& k) { return HIGH()(k); }
Indicator LOW(const KData& k) { return LOW()(k); }
Indicator AMO(const KData& k) { return AMO()(k); }
Indicator VOL(const KData& k) { return VOL()(k); }

// ---- MA --------------------------------------------------------------------------

namespace {

// The non-finite values of a window, counted by kind: a window with a NaN, or
// with both infinities, has a NaN mean, else one infinity gives its sign.
struct NonFinite {
    // The counts are unsigned, and removing a value adds -1, which wraps to a plain decrement.
    // That works as long as each value removed was added before.
    size_t nan = 0, pinf = 0, ninf = 0;

    void add(double v, int by) {
        if (std::isnan(v))
            nan += by;
        else if (std::isinf(v))
            (v > 0 ? pinf : ninf) += by;
    }
    bool any() const { return nan || pinf || ninf; }
    // Meaningful only while any() is true: with all counts at zero it would answer negative
    // infinity.
    double mean() const {
        if (nan || (pinf && ninf)) return std::numeric_limits<double>::quiet_NaN();
        return pinf ? std::numeric_limits<double>::infinity()
                    : -std::numeric_limits<double>::infinity();
    }
};

// A NaN or infinity that entered the running sum could not be subtracted out again, so zero takes
// its place and NonFinite keeps track of it.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

IMa::IMa() : IndicatorImp("MA", 1) {
    setParam<int>("n", 22);
    // With this set the results arrive unfilled, so _calculate has to write the leading NaN values
    // itself.
    m_writes_every_position = true;
}

IndicatorImpPtr IMa::_clone() { return std::make_shared<IMa>(); }

void IMa::_checkParam(const std::string& name) const {
    if (name == "n") QVX_CHECK(getParam<int>("n") >= 1, "Invalid n {}!", getParam<int>("n"));
}

// Shared by the full and the incremental calculation. It writes only from the given position on,
// but may start summing earlier to reach the same running sum as a full run.
void IMa::run(const Indicator& data, size_t from) {
    const size_t total = data.size();
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    // With an input discard of 2 and n = 5 this is position 6, whose window covers 2 to 6. The
    // parameter check keeps n at 1 or more, so the subtraction does not wrap.
    const size_t first = data.discard() + n - 1;  // the first full window
    // There is no full window at all, so the whole result is discarded.
    if (data.empty() || first >= total) {
        m_discard = total;
        return;
    }
    const double* x = data.data(0);
    double* out = m_pBuffer[0]->data();
    const double scale = 1.0 / static_cast<double>(n);
    // Positions before from are recomputed only to bring the sum forward; their stored values
    // stay.
    auto put = [&](size_t p, double v) {
        if (p >= from) out[p] = v;
    };

    // The running sum holds the finite values of the window; the others are
    // counted apart. It is made afresh at the start of every block of
    // kResumPeriod positions counted from `first`, and within a block it moves
    // four positions at a time with one addition on the running sum, so that
    // a long series neither drifts nor waits on one addition per position.
    // Every position's arithmetic depends only on its place in its block: an
    // incremental run that starts at the block holding `from` repeats the full
    // run exactly.
    const size_t skip = from <= first ? 0 : (from - first) / kResumPeriod * kResumPeriod;
    // skip is a whole number of blocks. If from lies two blocks and seven positions after first,
    // the work starts at first plus two blocks, and the seven positions are summed without being
    // written.
    for (size_t block = first + skip; block < total; block += kResumPeriod) {
        double sum = 0.0;
        NonFinite bad;
        // block is at least n - 1 here, so the start of the window cannot wrap below zero.
        for (size_t i = block + 1 - n; i <= block; ++i) {
            sum += finite(x[i]);
            bad.add(x[i], 1);
        }
        put(block, bad.any() ? bad.mean() : sum * scale);

        const size_t end = std::min(total, block + kResumPeriod);
        for (size_t p = block + 1; p < end; p += 4) {
            const size_t m = std::min<size_t>(4, end - p);
            // The short road needs a window free of non-finite values, since it does not update
            // the counts when one of them leaves.
            if (m == 4 && !bad.any()) {
                // Each difference is the change of the sum for one step: the value that enters
                // less the one that leaves n positions back.
                const double d0 = x[p] - x[p - n], d1 = x[p + 1] - x[p + 1 - n];
                const double d2 = x[p + 2] - x[p + 2 - n], d3 = x[p + 3] - x[p + 3 - n];
                const double d01 = d0 + d1, d0123 = d01 + (d2 + d3);
                // One test covers all eight inputs, because a NaN or infinity among them cannot
                // cancel to a finite total. An overflow of the differences also ends up on the
                // longer road.
                if (std::isfinite(d0123)) {
                    if (p >= from) {
                        out[p] = (sum + d0) * scale;
                        out[p + 1] = (sum + d01) * scale;
                        out[p + 2] = (sum + (d01 + d2)) * scale;
                        out[p + 3] = (sum + d0123) * scale;
                    } else {
                        // Position p itself is known to lie before from and needs no write; the
                        // other three are checked one by one.
                        put(p + 1, (sum + d01) * scale);
                        put(p + 2, (sum + (d01 + d2)) * scale);
                        put(p + 3, (sum + d0123) * scale);
                    }
                    // The sum moves on even when nothing was written, since later positions of the
                    // block build on it.
                    sum += d0123;
                    continue;
                }
            }
            // The same arithmetic over the finite values only.
            double d[4] = {0.0, 0.0, 0.0, 0.0};
            NonFinite at[4];
            for (size_t j = 0; j < m; ++j) {
                d[j] = finite(x[p + j]) - finite(x[p + j - n]);
                bad.add(x[p + j], 1);
                bad.add(x[p + j - n], -1);
                // Each position needs the counts of its own window. If a NaN enters at the third
                // of the four, the first two still get ordinary means.
                at[j] = bad;
            }
            const double d01 = d[0] + d[1];
            // The additions are grouped as on the short road, so both give the same result for
            // finite values, down to the rounding.
            const double v[4] = {sum + d[0], sum + d01, sum + (d01 + d[2]),
                                 sum + (d01 + (d[2] + d[3]))};
            for (size_t j = 0; j < m; ++j) put(p + j, at[j].any() ? at[j].mean() : v[j] * scale);
            // In a last group of fewer than four, the unused differences are zero, so v[3] is
            // still the sum of the last window.
            sum = v[3];
        }
    }
    m_discard = first;
    updateDiscard(false);
}

void IMa::_calculate(const Indicator& data) {
    // The results come unfilled (m_writes_every_position): run writes every
    // position from the first full window on, the ones before are NaN.
    const size_t total = data.size();
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    // Limited to the length of the data, so that a series shorter than the window is filled with
    // NaN throughout and not beyond its end.
    const size_t first = std::min(total, data.discard() + n - 1);
    std::fill(m_pBuffer[0]->data(), m_pBuffer[0]->data() + first, kNaN);
    run(data, 0);
}

// Results before start_pos are kept; run picks up the block that holds start_pos.
void IMa::_increment_calculate(const Indicator& data, size_t start_pos) { run(data, start_pos); }

// One position with its own window length, for an n that varies along the series. The window is
// summed directly, as neighbouring positions may have different lengths and share no running sum.
void IMa::_dyn_run_one_step(const Indicator& ind, size_t curPos, size_t step) {
    // Too few values after the discard leave the position unwritten. With a discard of 2 and a
    // step of 3, the first position served is 4, with the window 2 to 4.
    if (curPos + 1 < ind.discard() + step) return;
    const double* x = ind.data(0);
    double sum = 0.0;
    for (size_t i = curPos + 1 - step; i <= curPos; ++i) sum += x[i];
    m_pBuffer[0]->data()[curPos] = sum / static_cast<double>(step);
}

Indicator MA(int n) {
    auto p = std::make_shared<IMa>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator MA(const Indicator& ind, int n) { return MA(n)(ind); }

// Here n is itself an indicator, so the window length comes from its values instead of one fixed
// number.
Indicator MA(const Indicator& ind, const Indicator& n) {
    auto p = std::make_shared<IMa>();
    p->setIndParam("n", n);
    return Indicator(p)(ind);
}

// ---- MDD -------------------------------------------------------------------------

IMdd::IMdd() : IndicatorImp("MDD", 1) { setParam<int>("n", 0); }

IndicatorImpPtr IMdd::_clone() { return std::make_shared<IMdd>(); }

// Zero is allowed and stands for a window that reaches back to the first valid position.
void IMdd::_checkParam(const std::string& name) const {
    if (name == "n") QVX_CHECK(getParam<int>("n") >= 0, "Invalid n {}!", getParam<int>("n"));
}

// Gives the largest fall from an earlier peak, as a positive percentage. Results start right at
// the input's discard, with shorter windows until n positions are available.
void IMdd::_calculate(const Indicator& data) {
    const size_t total = data.size();
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    m_discard = std::min(data.discard(), total);
    if (data.empty()) return;
    const double* x = data.data(0);
    double* out = m_pBuffer[0]->data();
    // The maximum drawdown over [from, to].
    auto scan = [x](size_t from, size_t to, double& peak, double& mdd) {
        // The peak and the drawdown belong to the caller: kept between calls they extend a running
        // result, reset to NaN they start a new window.
        for (size_t i = from; i <= to; ++i) {
            const double v = x[i];
            if (std::isnan(v)) continue;
            // The peak is raised before the fall is measured, so a new high counts as a fall of 0.
            // For 100, 120, 90 the peak is 120 and the drawdown (120 - 90) / 120 * 100 = 25.
            if (std::isnan(peak) || v > peak) peak = v;
            // A percentage of a peak at or below zero has no meaning, so it counts as no drawdown.
            const double dd = peak > 0.0 ? (peak - v) / peak * 100.0 : 0.0;
            if (std::isnan(mdd) || dd > mdd) mdd = dd;
        }
    };
    double peak = kNaN, mdd = kNaN;
    for (size_t i = m_discard; i < total; ++i) {
        if (n == 0) {
            // With n = 0 only the new value is looked at, and the state carries over from one
            // position to the next.
            scan(i, i, peak, mdd);
        } else {
            // A peak that has left the window cannot be taken back out of the state, so each
            // window is scanned anew, at a cost of up to n steps per position.
            peak = mdd = kNaN;
            // The test keeps i + 1 - n from wrapping: with n = 3 and i = 1 the window starts at 0,
            // or at the discard if that is later.
            scan(std::max(m_discard, i + 1 >= n ? i + 1 - n : 0), i, peak, mdd);
        }
        out[i] = mdd;
    }
    updateDiscard(false);
}

Indicator MDD(int n) {
    auto p = std::make_shared<IMdd>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator MDD(const Indicator& ind, int n) { return MDD(n)(ind); }

// ---- ROCP ------------------------------------------------------------------------

IRocp::IRocp() : IndicatorImp("ROCP", 1) { setParam<int>("n", 10); }

IndicatorImpPtr IRocp::_clone() { return std::make_shared<IRocp>(); }

void IRocp::_checkParam(const std::string& name) const {
    if (name == "n") QVX_CHECK(getParam<int>("n") >= 1, "Invalid n {}!", getParam<int>("n"));
}

void IRocp::_calculate(const Indicator& data) {
    const size_t total = data.size();
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    // The first result needs a valid value n positions back. With an input discard of 2 and n = 10
    // it is position 12.
    m_discard = std::min(total, data.discard() + n);
    if (data.empty()) return;
    const double* x = data.data(0);
    double* out = m_pBuffer[0]->data();
    // The change is a fraction, not a percentage: from 10 to 11 it is 0.1. A base of zero gives an
    // infinity or NaN by floating-point division.
    for (size_t i = m_discard; i < total; ++i) out[i] = (x[i] - x[i - n]) / x[i - n];
    updateDiscard(false);
}

Indicator ROCP(int n) {
    auto p = std::make_shared<IRocp>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator ROCP(const Indicator& ind, int n) { return ROCP(n)(ind); }

// ---- STDEV -----------------------------------------------------------------------

IStdev::IStdev() : IndicatorImp("STDEV", 1) { setParam<int>("n", 10); }

IndicatorImpPtr IStdev::_clone() { return std::make_shared<IStdev>(); }

void IStdev::_checkParam(const std::string& name) const {
    if (name != "n") return;
    const int n = getParam<int>("n");
    // Zero selects the whole history. One is refused because the sample deviation divides by n -
    // 1.
    QVX_CHECK(n == 0 || n >= 2, "Invalid n {}!", n);
}

void IStdev::_calculate(const Indicator& data) {
    const size_t total = data.size();
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    // The growing form starts at the input's discard, while the windowed form waits for its first
    // full window.
    m_discard = std::min(total, n == 0 ? data.discard() : data.discard() + n - 1);
    if (data.empty()) return;
    const double* x = data.data(0);
    double* out = m_pBuffer[0]->data();
    if (n == 0) {
        // Welford's running mean and sum of squared deviations.
        double mean = 0.0, m2 = 0.0;
        size_t count = 0;
        for (size_t i = m_discard; i < total; ++i) {
            if (!std::isnan(x[i])) {
                ++count;
                // d is taken from the mean before the update, and the sum below multiplies it by
                // the distance from the mean after it, so the order of these steps matters. For 2
                // and 4: d = 2, the mean becomes 3, m2 = 2 * 1 = 2, and the deviation is the
                // square root of 2.
                const double d = x[i] - mean;
                mean += d / static_cast<double>(count);
                m2 += d * (x[i] - mean);
            }
            // Nothing is written before two values have been counted. At a NaN input the state is
            // unchanged, so the deviation so far is repeated.
            if (count >= 2) out[i] = std::sqrt(m2 / static_cast<double>(count - 1));
        }
    } else {
        // Each window takes two passes, one for the mean and one for the squared deviations, and
        // no state is shared between positions. A NaN therefore affects just the windows that
        // contain it.
        for (size_t i = m_discard; i < total; ++i) {
            double mean = 0.0;
            for (size_t j = i + 1 - n; j <= i; ++j) mean += x[j];
            mean /= static_cast<double>(n);
            double ss = 0.0;
            for (size_t j = i + 1 - n; j <= i; ++j) ss += (x[j] - mean) * (x[j] - mean);
            out[i] = std::sqrt(ss / static_cast<double>(n - 1));
        }
    }
    updateDiscard(false);
}

Indicator STDEV(int n) {
    auto p = std::make_shared<IStdev>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator STDEV(const Indicator& ind, int n) { return STDEV(n)(ind); }

// ---- ZHBOND10 --------------------------------------------------------------------

IZhBond10::IZhBond10() : IndicatorImp("ZHBOND10", 1) {
    setParam<DatetimeList>("align_date_list", DatetimeList());
    setParam<double>("default", 4.0);
}

IndicatorImpPtr IZhBond10::_clone() { return std::make_shared<IZhBond10>(); }

// Gives each date the latest rate dated on or before it. The rates and the dates must both ascend,
// because i moves forward only.
void IZhBond10::_calculate(const Indicator&) {
    // The dates of a context take precedence over the list given as a parameter.
    const DatetimeList dates =
        !hasContext() ? getParam<DatetimeList>("align_date_list") : m_context.getDatetimeList();
    const double fallback = getParam<double>("default");
    const std::vector<ZhBond10> rates = StockManager::instance().getZhBond10List();
    _readyBuffer(dates.size(), 1);
    double* out = m_pBuffer[0]->data();
    size_t i = 0;
    for (size_t j = 0; j < dates.size(); ++j) {
        while (i < rates.size() && rates[i].date <= dates[j]) ++i;
        // Dates before the first known rate get the default; later ones hold a rate until the next
        // one begins.
        out[j] = i == 0 ? fallback : rates[i - 1].value;
    }
    m_discard = 0;
}

Indicator ZHBOND10(const DatetimeList& dates, double default_val) {
    auto p = std::make_shared<IZhBond10>();
    p->setParam<DatetimeList>("align_date_list", dates);
    p->setParam<double>("default", default_val);
    // Calculated at once from the date list, without waiting for a context.
    return p->calculate();
}

// ---- FINANCE ---------------------------------------------------------------------

IFinance::IFinance() : IndicatorImp("FINANCE", 1) {
    m_need_context = true;
    setParam<int>("field", 0);
    setParam<bool>("dynamic", false);
}

IndicatorImpPtr IFinance::_clone() { return std::make_shared<IFinance>(); }

void IFinance::_checkParam(const std::string& name) const {
    if (name == "field") {
        QVX_CHECK(getParam<int>("field") >= 0, "Invalid field {}!", getParam<int>("field"));
    }
}

// Gives each bar a field of the latest report filed by then. The file date decides, not the report
// date, so a bar does not show figures from before they were filed.
void IFinance::_calculate(const Indicator&) {
    const size_t field = static_cast<size_t>(getParam<int>("field"));
    const bool dynamic = getParam<bool>("dynamic");
    std::vector<HistoryFinanceInfo> reports = m_context.getStock().getHistoryFinance();
    // The walk below needs ascending file dates. The sort is stable, so among reports filed on the
    // same date the one that stood last in the list is used.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const HistoryFinanceInfo& a, const HistoryFinanceInfo& b) {
                         return a.fileDate < b.fileDate;
                     });
    const size_t n = m_context.size();
    _readyBuffer(n, 1);
    double* out = m_pBuffer[0]->data();
    size_t i = 0;
    for (size_t j = 0; j < n; ++j) {
        const Datetime d = m_context[j].datetime;
        while (i < reports.size() && reports[i].fileDate <= d) ++i;
        // Before the first filing, or when the report in force has too few fields, the position is
        // not written; an older report is not consulted in its place.
        if (i == 0 || field >= reports[i - 1].values.size()) continue;
        const HistoryFinanceInfo& r = reports[i - 1];
        double v = r.values[field];
        // The dynamic form scales the year so far to twelve months: 30 reported for month 9
        // becomes 30 * 12 / 9 = 40. Without a report date the month is unknown, and the value is
        // NaN.
        if (dynamic) v = r.reportDate.isNull() ? kNaN : v * 12.0 / double(r.reportDate.month());
        out[j] = v;
    }
    updateDiscard(true);
}

Indicator FINANCE(int field) {
    auto p = std::make_shared<IFinance>();
    p->setParam<int>("field", field);
    return Indicator(p);
}

// ---- HSL, ZONGGUBEN, LIUTONGPAN --------------------------------------------------

IShares::IShares(const std::string& kind) : IndicatorImp(kind, 1) {
    m_need_context = true;
    setParam<std::string>("kind", kind);
}

IndicatorImpPtr IShares::_clone() {
    return std::make_shared<IShares>(getParam<std::string>("kind"));
}

void IShares::_checkParam(const std::string& name) const {
    if (name != "kind") return;
    const std::string k = getParam<std::string>("kind");
    QVX_CHECK(k == "HSL" || k == "ZONGGUBEN" || k == "LIUTONGPAN", "Invalid kind {}!", k);
}

// Walks bars and weight entries together, both in ascending date order, and holds the latest
// counts from one bar to the next.
void IShares::_calculate(const Indicator&) {
    const std::string kind = getParam<std::string>("kind");
    const StockWeightList weights = m_context.getStock().getWeight();
    const size_t n = m_context.size();
    _readyBuffer(n, 1);
    double* out = m_pBuffer[0]->data();
    // Both counts stay NaN until an entry supplies them, so bars before that have no value.
    double total = kNaN, free = kNaN;
    size_t i = 0;
    for (size_t j = 0; j < n; ++j) {
        const KRecord& bar = m_context[j];
        for (; i < weights.size() && weights[i].datetime() <= bar.datetime; ++i) {
            // A zero count does not replace the one known so far. An entry with a total of 0 and a
            // free count of 500 changes the free count alone.
            if (weights[i].totalCount() != 0.0) total = weights[i].totalCount();
            if (weights[i].freeCount() != 0.0) free = weights[i].freeCount();
        }
        // The remaining kind is HSL, the bar's transCount divided by the free count. While that
        // count is still NaN the comparison is false, so the result is NaN as well.
        if (kind == "ZONGGUBEN")
            out[j] = total;
        else if (kind == "LIUTONGPAN")
            out[j] = free;
        else
            out[j] = free > 0.0 ? bar.transCount / free : kNaN;
    }
    updateDiscard(true);
}

namespace {
Indicator shares(const std::string& kind) { return Indicator(std::make_shared<IShares>(kind)); }
}  // namespace

Indicator HSL() { return shares("HSL"); }
Indicator HSL(const KData& k) { return HSL()(k); }
Indicator ZONGGUBEN() { return shares("ZONGGUBEN"); }
Indicator ZONGGUBEN(const KData& k) { return ZONGGUBEN()(k); }
Indicator LIUTONGPAN() { return shares("LIUTONGPAN"); }
Indicator LIUTONGPAN(const KData& k) { return LIUTONGPAN()(k); }

// ---- CONTEXT ---------------------------------------------------------------------

IContext::IContext() : IndicatorImp("CONTEXT", 1) {
    // Its values are another stock's.
    m_reads_other_bars = true;
}

// Holds a clone, so that binding or changing the indicator passed in does not alter the wrapped
// formula.
IContext::IContext(const Indicator& ind) : IContext() { m_ref_ind = ind.clone(); }

// The constructor clones the wrapped indicator again, so the copies share no state through it.
IndicatorImpPtr IContext::_clone() { return std::make_shared<IContext>(m_ref_ind); }

std::string IContext::formula() const { return "CONTEXT(" + m_ref_ind.formula() + ")"; }

void IContext::getSelfInnerNodesWithInputConext(std::vector<IndicatorImpPtr>& nodes) const {
    if (!m_ref_ind.empty()) m_ref_ind.getImp()->getAllSubNodes(nodes);
}

// Evaluates the wrapped formula by one of several roads and copies its results into this node. The
// road depends on whether this node has a context, whether that context has bars, and which stock
// the wrapped formula is bound to.
void IContext::_calculate(const Indicator&) {
    // With nothing wrapped there are no values to give, so the whole length of the context is
    // discarded.
    if (m_ref_ind.empty()) {
        _readyBuffer(m_context.size(), 1);
        m_discard = size();
        return;
    }
    Indicator values;
    if (!hasContext()) {
        // No context of its own: the wrapped formula as it stands.
        values = m_ref_ind.getImp()->calculate();
        // The context is taken over from the wrapped formula, so that this node's dates belong to
        // the values it shows.
        m_context = m_ref_ind.getContext();
    } else if (m_context.empty()) {
        // A context without bars gives no positions, but the number of results is kept. Returning
        // here also protects the calls to front and back further down.
        _readyBuffer(0, m_ref_ind.getResultNumber() ? m_ref_ind.getResultNumber() : 1);
        m_discard = 0;
        return;
    } else {
        const KData& kx = m_context;
        const Stock own = m_ref_ind.getContext().getStock();
        // A formula bound to no stock, or to the stock of the context, can run directly on the
        // context's bars; no alignment is needed.
        if (own.isNull() || own == kx.getStock()) {
            values = m_ref_ind(kx);
        } else {
            const KQuery& q = kx.getQuery();
            const int64_t bar = KQuery::getKTypeInSeconds(q.kType());
            // Through the last context bar's period; one microsecond past
            // it for a type without a length, which windowSecond reads as
            // the next second, so that bar is held on every road.
            const Datetime end = kx.back().datetime + (bar > 0 ? Seconds(bar) : Microseconds(1));
            // The formula's own stock is read over the time span of the context, with the same bar
            // type and price recovery, so that its bars can be matched to the context's dates.
            const KData ks =
                own.getKData(KQueryByDate(kx.front().datetime, end, q.kType(), q.recoverType()));
            // The formula runs on its own stock's bars first and is aligned afterwards, so its
            // windows count that stock's bars. Context dates for which it brings no new bar are
            // skipped, not filled with the previous value.
            values = ALIGN(kx.getDatetimeList(), true)(m_ref_ind(ks));
        }
    }
    const size_t results = std::max<size_t>(1, values.getResultNumber());
    _readyBuffer(values.size(), results);
    for (size_t r = 0; r < results; ++r) {
        // A result without data is passed over and its buffer stays as it was readied.
        if (const double* src = values.data(r)) {
            std::copy(src, src + values.size(), m_pBuffer[r]->data());
        }
    }
    m_discard = std::min(values.discard(), values.size());
}

Indicator CONTEXT(const Indicator& ind) {
    QVX_CHECK(!ind.empty(), "CONTEXT of an empty indicator!");
    // Calculated at once; with no context set on the new node, it takes the road that uses the
    // wrapped formula's own.
    return std::make_shared<IContext>(ind)->calculate();
}

// Looks at the outermost node alone: a CONTEXT deeper inside a formula does not count. An empty
// indicator gives false, since a dynamic_cast of a null pointer is null.
bool is_standalone_context(const Indicator& ind) {
    return dynamic_cast<const IContext*>(ind.getImp().get()) != nullptr;
}

}  // namespace qvx
