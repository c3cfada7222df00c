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

IndicatorAggImp::IndicatorAggImp() = default;

IndicatorAggImp::IndicatorAggImp(const std::string& name) : IndicatorImp(name, 1) {
    m_need_self_alike_compare = true;
    setDefaultParams();
}

IndicatorAggImp::IndicatorAggImp(const std::string& name, const Indicator& ref)
    : IndicatorImp(name, 1), m_ref_ind(ref.clone()) {
    m_need_self_alike_compare = true;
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
        if (start_pos >= m_context.size()) return;
        // A last calculation that built no groups (its reference had at most
        // one value, or its context fewer bars than "unit") leaves nothing
        // to continue from: the first windows, shortened, are still to do.
        if (m_ref_ind.size() <= m_ref_ind.discard() + 1 ||
            start_pos < static_cast<size_t>(getParam<int>("unit"))) {
            _calculate(data);
            return;
        }
    }
    const std::vector<DateGroup> groups = _prepareDateGroups(start_pos);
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
