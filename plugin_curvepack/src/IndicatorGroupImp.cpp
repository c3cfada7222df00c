// The group base: the context cut into groups of coarser periods, and the
// incremental step.
#include "IndicatorGroupImp.h"

#include "CurvepackCommon.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <locale>

namespace qvx {

IndicatorGroupImp::IndicatorGroupImp(const std::string& name) : IndicatorImp(name, 1) {
    m_need_self_alike_compare = true;
    // Its groups follow the bars of "ktype".
    m_reads_other_bars = true;
    setParam<std::string>("ktype", KQuery::DAY);
}

IndicatorGroupImp::IndicatorGroupImp(const std::string& name, const Indicator& ref)
    : IndicatorImp(name, 1), m_ref_ind(ref.clone()) {
    m_need_self_alike_compare = true;
    // Its groups follow the bars of "ktype".
    m_reads_other_bars = true;
    setParam<std::string>("ktype", KQuery::DAY);
}

IndicatorGroupImp::~IndicatorGroupImp() = default;

void IndicatorGroupImp::_checkParam(const std::string& name) const {
    if (name == "ktype") {
        const std::string ktype =
            boost::algorithm::to_upper_copy(getParam<std::string>("ktype"), std::locale::classic());
        QVX_CHECK(KQuery::isValidKType(ktype), "Invalid ktype {}!", ktype);
    } else {
        sub_checkParam(name);
    }
}

void IndicatorGroupImp::sub_checkParam(const std::string&) const {}

std::string IndicatorGroupImp::formula() const {
    return fmt::format("{}({})[ktype={}]", m_name, m_ref_ind.formula(),
                       getParam<std::string>("ktype"));
}

bool IndicatorGroupImp::selfAlike(const IndicatorImp& other) const noexcept {
    const auto* o = dynamic_cast<const IndicatorGroupImp*>(&other);
    return o && referencesAlike(m_ref_ind, o->m_ref_ind);
}

void IndicatorGroupImp::getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const {
    addReferenceNodes(m_ref_ind, nodes);
}

double* IndicatorGroupImp::resultData(size_t result_index) {
    QVX_CHECK(result_index < MAX_RESULT_NUM && m_pBuffer[result_index], "{} has no result {}!",
              m_name, result_index);
    return m_pBuffer[result_index]->data();
}

size_t IndicatorGroupImp::firstValue(const double* src, const DateGroup& g) {
    for (size_t j = g.first; j <= g.last; ++j) {
        if (!std::isnan(src[j])) return j;
    }
    return g.first;
}

void IndicatorGroupImp::_calculate(const Indicator& data) {
    QVX_ASSERT(isLeaf());
    _increment_calculate(data, 0);
}

void IndicatorGroupImp::_increment_calculate(const Indicator& data, size_t start_pos) {
    // A last calculation whose reference had no value built no group, and
    // one whose groups are not known (a loaded or fresh object) leaves
    // nothing to set the new groups against: there is nothing to continue
    // from.
    if (start_pos > 0 && (m_ref_ind.discard() >= m_ref_ind.size() || !m_haveGroups)) {
        valuesChangedFrom(0);
        start_pos = 0;
    }

    std::vector<DateGroup> groups;
    _prepareDateGroups(start_pos, groups);
    const size_t results = m_ref_ind.getResultNumber();
    if (start_pos > 0) {
        // The context bars before start_pos are the last calculation's, but
        // their groups (the coarse bars) and their reference values may have
        // changed since.
        const IndicatorImpPtr& ref = m_ref_ind.getImp();
        const size_t from = std::min(firstChangedPosition(groups), ref->changedFrom());
        if (results != m_result_num || from == 0 || from < m_discard) {
            // The reference changed its results (the buffers kept do not
            // fit), or the change reaches into the leading positions
            // without a value: all of it again.
            valuesChangedFrom(0);
            _increment_calculate(data, 0);
            return;
        }
        if (from < start_pos) {
            valuesChangedFrom(from);
            start_pos = from;
        }
    }
    m_groups = groups;
    m_haveGroups = true;
    if (groups.empty() || results == 0) return;
    // The kernels read every result of the reference and write the same
    // result here, at the context's positions.
    for (size_t r = 0; r < results; ++r) {
        QVX_CHECK(m_ref_ind.data(r), "{}: the reference has no values of its result {}!", m_name,
                  r);
        QVX_CHECK(r < MAX_RESULT_NUM && m_pBuffer[r] && m_pBuffer[r]->size() >= m_ref_ind.size(),
                  "{} has no result {} of {} values!", m_name, r, m_ref_ind.size());
    }

    size_t g0 = 0;
    while (g0 < groups.size() && groups[g0].last < start_pos) ++g0;
    if (start_pos > 0) {
        // The group that holds start_pos is computed again from its first
        // bar, and the bars from start_pos on that now belong to no group
        // have no value: clear what the last calculation wrote there.
        const size_t clear =
            g0 < groups.size() ? std::min(start_pos, size_t(groups[g0].first)) : start_pos;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (size_t r = 0; r < results; ++r) {
            double* dst = resultData(r);
            std::fill(dst + std::min(clear, m_ref_ind.size()), dst + m_ref_ind.size(), nan);
        }
    }
    for (size_t r = 0; r < results; ++r) sub_calculate(m_ref_ind, groups, g0, r);
}

void IndicatorGroupImp::_prepareDateGroups(size_t start, std::vector<DateGroup>& groups) {
    KData ctx = m_context;
    if (ctx == KData()) {
        ctx = m_ref_ind.getContext();
        if (m_context != ctx) {
            m_old_context = m_context;
            m_context = ctx;
        }
    }
    if (ctx.empty()) return;
    if (m_ref_ind.empty()) {
        // Made for an archive and given no reference: nothing to group.
        _readyBuffer(ctx.size(), m_result_num);
        m_discard = ctx.size();
        return;
    }

    m_ref_ind.setContext(ctx);
    // The kernels read the reference at the context's positions.
    QVX_CHECK(m_ref_ind.size() == ctx.size(), "{}: the reference has {} values for {} bars!",
              m_name, m_ref_ind.size(), ctx.size());
    if (start == 0) _readyBuffer(ctx.size(), m_ref_ind.getResultNumber());
    if (m_ref_ind.discard() < m_ref_ind.size()) {
        const std::string ktype = getParam<std::string>("ktype");
        groups = _buildDateGroups(ctx, ctx.getKData(ktype).getDatetimeList(), ktype);
        m_discard = m_ref_ind.discard();
    } else {
        // No reference value, so no value anywhere.
        m_discard = ctx.size();
    }
}

size_t IndicatorGroupImp::firstChangedPosition(const std::vector<DateGroup>& groups) const {
    // Groups come in date order and hold ascending positions, so the first
    // group that differs holds the first position whose group changed.
    auto bars = [](const DateGroup& g) { return g.count > 0 && g.first <= g.last; };
    auto firstOf = [&](const DateGroup& g) { return bars(g) ? size_t(g.first) : SIZE_MAX; };
    const std::vector<DateGroup>& old = m_groups;
    const size_t common = std::min(old.size(), groups.size());
    for (size_t i = 0; i < common; ++i) {
        const DateGroup& a = old[i];
        const DateGroup& b = groups[i];
        const bool same = a.start == b.start && a.end == b.end &&
                          ((!bars(a) && !bars(b)) ||
                           (a.count == b.count && a.first == b.first && a.last == b.last));
        if (!same) return std::min(firstOf(a), firstOf(b));
    }
    size_t from = SIZE_MAX;
    for (size_t i = common; i < old.size(); ++i) from = std::min(from, firstOf(old[i]));
    for (size_t i = common; i < groups.size(); ++i) from = std::min(from, firstOf(groups[i]));
    return from;
}

std::vector<IndicatorGroupImp::DateGroup> IndicatorGroupImp::_buildDateGroups(
    const KData& context, const DatetimeList& coarseDates, const KQuery::KType& ktype) const {
    return buildDateGroups(DateSpan::of(context), coarseDates, ktype, 1);
}

}  // namespace qvx
