// The aggregation base: finer bars, their groups per context bar, the
// incremental step and the realignment of the results.
#include "IndicatorAggImp.h"

#include "CurvepackCommon.h"

#include "quanvex/indicator/IndicatorFunctions.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <locale>

namespace qvx {

IndicatorAggImp::IndicatorAggImp() {
    // Its values follow the finer bars.
    m_reads_other_bars = true;
}

IndicatorAggImp::IndicatorAggImp(const std::string& name) : IndicatorImp(name, 1) {
    m_need_self_alike_compare = true;
    m_reads_other_bars = true;
    setDefaultParams();
}

IndicatorAggImp::IndicatorAggImp(const std::string& name, const Indicator& ref)
    : IndicatorImp(name, 1), m_ref_ind(ref.clone()) {
    m_need_self_alike_compare = true;
    m_reads_other_bars = true;
    setDefaultParams();
}

IndicatorAggImp::~IndicatorAggImp() = default;

void IndicatorAggImp::setDefaultParams() {
    setParam<std::string>("ktype", KQuery::MIN);
    // Kept and archived; the calculation does not read it.
    setParam<bool>("fill_null", true);
    setParam<int>("unit", 1);
}

void IndicatorAggImp::_checkParam(const std::string& name) const {
    if (name == "unit") {
        const int unit = getParam<int>("unit");
        QVX_CHECK(unit > 0, "Invalid unit {}!", unit);
    } else if (name == "ktype") {
        const std::string ktype =
            boost::algorithm::to_upper_copy(getParam<std::string>("ktype"), std::locale::classic());
        QVX_CHECK(KQuery::isValidKType(ktype), "Invalid ktype {}!", ktype);
    } else {
        sub_checkParam(name);
    }
}

void IndicatorAggImp::sub_checkParam(const std::string&) const {}

void IndicatorAggImp::sub_calculate(const Indicator&, const std::vector<DateGroup>&, size_t,
                                    size_t) {}

std::string IndicatorAggImp::formula() const {
    return fmt::format("{}({})[ktype={}]", m_name, m_ref_ind.formula(),
                       getParam<std::string>("ktype"));
}

size_t IndicatorAggImp::min_increment_start() const {
    return haveParam("unit") ? static_cast<size_t>(getParam<int>("unit") - 1) : 0;
}

bool IndicatorAggImp::selfAlike(const IndicatorImp& other) const noexcept {
    const auto* o = dynamic_cast<const IndicatorAggImp*>(&other);
    return o && referencesAlike(m_ref_ind, o->m_ref_ind);
}

void IndicatorAggImp::getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const {
    addReferenceNodes(m_ref_ind, nodes);
}

IndicatorImpPtr IndicatorAggImp::_clone() {
    // Only the archive loader makes a bare IndicatorAggImp; its clone is one too.
    auto p = cloneLeaf<IndicatorAggImp>();
    p->m_need_align = m_need_align;
    return p;
}

double* IndicatorAggImp::resultData(size_t result_index) {
    QVX_CHECK(result_index < MAX_RESULT_NUM && m_pBuffer[result_index], "{} has no result {}!",
              m_name, result_index);
    return m_pBuffer[result_index]->data();
}

double IndicatorAggImp::validMean(const double* src, const DateGroup& g, size_t& k) {
    double sum = 0.0;
    k = 0;
    for (size_t j = g.first; g.count > 0 && j <= g.last; ++j) {
        if (std::isnan(src[j])) continue;
        sum += src[j];
        ++k;
    }
    return k > 0 ? sum / static_cast<double>(k) : std::numeric_limits<double>::quiet_NaN();
}

void IndicatorAggImp::_calculate(const Indicator& data) {
    QVX_ASSERT(isLeaf());
    m_discard = static_cast<size_t>(getParam<int>("unit") - 1);
    if (m_discard > m_context.size()) {
        // Fewer bars than one window: no value anywhere. The buffers are made
        // anew, so no value of an earlier context is left standing.
        m_discard = m_context.size();
        _readyBuffer(m_context.size(), m_result_num);
        return;
    }
    _increment_calculate(data, 0);
}

void IndicatorAggImp::_increment_calculate(const Indicator& data, size_t start_pos) {
    if (start_pos > 0) {
        // A last calculation that built no groups (its reference had at most
        // one value, or its context fewer bars than "unit") leaves nothing
        // to continue from: the first windows, shortened, are still to do.
        if (m_ref_ind.size() <= m_ref_ind.discard() + 1 ||
            start_pos < static_cast<size_t>(getParam<int>("unit"))) {
            valuesChangedFrom(0);
            _calculate(data);
            return;
        }
    }
    // The finer bars of the last calculation: the old context's bars are
    // those of the new one, but finer bars under them may have come or
    // changed since (the newest day's minutes of a daily context).
    const KData oldFine = start_pos > 0 ? m_ref_ind.getContext() : KData();
    const std::vector<DateGroup> groups = _prepareDateGroups(start_pos);
    if (start_pos > 0 && groups.empty()) {
        // Nothing grouped now (the buffers were readied anew, or the new
        // finer bars leave no group): the values are not those continued.
        valuesChangedFrom(0);
    }
    if (start_pos > 0 && !groups.empty()) {
        const size_t from = std::min(start_pos, firstChangedBar(oldFine, m_ref_ind.getContext()));
        // From within the leading positions without a value, the full
        // calculation decides the discard.
        if (from == 0 || from < m_discard) {
            valuesChangedFrom(0);
            _calculate(data);
            return;
        }
        // The bars from there are calculated anew: a group that now has no
        // value must not keep one of the old finer bars.
        for (size_t r = 0; r < MAX_RESULT_NUM; ++r) {
            if (!m_pBuffer[r]) continue;
            double* x = m_pBuffer[r]->data();
            std::fill(x + std::min(from, m_pBuffer[r]->size()), x + m_pBuffer[r]->size(),
                      std::numeric_limits<double>::quiet_NaN());
        }
        valuesChangedFrom(from);
        start_pos = from;
    }
    if (groups.empty()) return;
    const size_t n = m_ref_ind.getResultNumber();
    if (n == 0) return;
    checkGroupsFit(groups);
    for (size_t r = 0; r < n; ++r) sub_calculate(m_ref_ind, groups, start_pos, r);
    if (start_pos == 0 && m_need_align && m_pBuffer[0] && !m_pBuffer[0]->empty()) {
        alignResults();
    }
    updateDiscard(false);
}

std::vector<IndicatorAggImp::DateGroup> IndicatorAggImp::_prepareDateGroups(size_t start) {
    KData ctx = m_context;
    if (ctx == KData()) {
        ctx = m_ref_ind.getContext();
        if (ctx != m_context) {
            m_old_context = m_context;
            m_context = ctx;
        }
    }
    if (ctx.empty()) return {};
    if (m_ref_ind.empty()) {
        // Made for an archive and given no reference: nothing to aggregate.
        _readyBuffer(ctx.size(), m_result_num);
        m_discard = ctx.size();
        return {};
    }

    // The finer bars of whole periods over the whole context, for an
    // increment too: the reference then continues its own calculation (in
    // increments where it can), so its values, and the windows that reach
    // back before start, are those of a full calculation.
    const KData fine = ctx.getKData(getParam<std::string>("ktype"));
    m_ref_ind.setContext(fine);
    const size_t m = m_ref_ind.size();
    const size_t d = m_ref_ind.discard();
    const size_t k = m_ref_ind.getResultNumber();
    if (start == 0 || m <= d + 1) {
        _readyBuffer(ctx.size(), k);
        if (m <= d) {
            m_discard = ctx.size();
            return {};
        }
        if (m == d + 1) {
            // A single value, at the reference's last position: it goes to the
            // last context bar.
            m_discard = ctx.size() - 1;
            for (size_t r = 0; r < k; ++r) _set(m_ref_ind.get(d, r), ctx.size() - 1, r);
            return {};
        }
    }
    return _buildDateGroups(fine, ctx.getDatetimeList(), ctx.getQuery().kType(),
                            getParam<int>("unit"));
}

namespace {

// The same bar: the same date and values, a missing value (NaN) in the same
// places.
bool sameBar(const KRecord& a, const KRecord& b) {
    auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return a.datetime == b.datetime && same(a.openPrice, b.openPrice) &&
           same(a.highPrice, b.highPrice) && same(a.lowPrice, b.lowPrice) &&
           same(a.closePrice, b.closePrice) && same(a.transAmount, b.transAmount) &&
           same(a.transCount, b.transCount);
}

}  // namespace

size_t IndicatorAggImp::firstChangedBar(const KData& oldFine, const KData& newFine) const {
    const KQuery& a = oldFine.getQuery();
    const KQuery& b = newFine.getQuery();
    if (oldFine.getStock() != newFine.getStock() || a.kType() != b.kType() ||
        a.recoverType() != b.recoverType()) {
        return 0;
    }
    const size_t common = std::min(oldFine.size(), newFine.size());
    size_t i = 0;
    while (i < common && sameBar(oldFine[i], newFine[i])) ++i;
    // A reference that reads more than its finer bars may have changed its
    // values at unchanged ones: its first changed value counts as a changed
    // finer bar.
    if (!m_ref_ind.empty()) i = std::min(i, m_ref_ind.getImp()->changedFrom());
    if (i == oldFine.size() && i == newFine.size()) return m_context.size();
    // The earliest finer bar that came, went or changed. Every key rule
    // puts a finer bar in a context bar dated on or after the start of the
    // finer bar's day, so the context bars before that day keep their
    // finer bars.
    Datetime changed = i < oldFine.size() ? oldFine[i].datetime : newFine[i].datetime;
    if (i < oldFine.size() && i < newFine.size()) {
        changed = std::min(oldFine[i].datetime, newFine[i].datetime);
    }
    const Datetime day = changed.startOfDay();
    const KRecord* bars = m_context.begin();
    const KRecord* at =
        std::lower_bound(bars, m_context.end(), day,
                         [](const KRecord& bar, const Datetime& d) { return bar.datetime < d; });
    return static_cast<size_t>(at - bars);
}

std::vector<IndicatorAggImp::DateGroup> IndicatorAggImp::_buildDateGroups(
    const KData& fine, const DatetimeList& contextDates, const KQuery::KType& ktype,
    int unit) const {
    return buildDateGroups(DateSpan::of(fine), contextDates, ktype, static_cast<size_t>(unit));
}

void IndicatorAggImp::checkGroupsFit(const std::vector<DateGroup>& groups) const {
    // The bars of the groups are positions in the finer series; a reference
    // that did not lay one value on each of those bars (a loaded node of
    // another kind than its archive said) has no value there.
    size_t needed = 0;
    for (const DateGroup& g : groups) {
        if (g.count > 0) needed = std::max<size_t>(needed, g.last + 1);
    }
    const size_t have = m_ref_ind.size();
    QVX_CHECK(have >= needed, "{}: the reference has {} values for {} finer bars!", m_name, have,
              needed);
    const size_t n = m_ref_ind.getResultNumber();
    for (size_t r = 0; r < n; ++r) {
        QVX_CHECK(m_ref_ind.data(r), "{}: the reference has no values of its result {}!", m_name,
                  r);
        QVX_CHECK(r < MAX_RESULT_NUM && m_pBuffer[r] && m_pBuffer[r]->size() >= groups.size(),
                  "{} has no result {} of {} values!", m_name, r, groups.size());
    }
}

DatetimeList IndicatorAggImp::referenceDates(const Indicator& ref) const {
    DatetimeList dates = ref.getDatetimeList();
    QVX_CHECK(dates.size() >= ref.size(), "{}: the reference has {} dates for {} values!", m_name,
              dates.size(), ref.size());
    return dates;
}

void IndicatorAggImp::alignResults() {
    const DatetimeList dates = m_context.getDatetimeList();
    const size_t n = m_ref_ind.getResultNumber();
    for (size_t r = 0; r < n; ++r) {
        Indicator aligned = ALIGN(dates, true)(PRICELIST(getResultAsPriceList(r), 0));
        aligned.getImp()->swap(this, 0, r);
    }
}

}  // namespace qvx
