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
    setParam<std::string>("ktype", KQuery::DAY);
}

IndicatorGroupImp::IndicatorGroupImp(const std::string& name, const Indicator& ref)
    : IndicatorImp(name, 1), m_ref_ind(ref.clone()) {
    m_need_self_alike_compare = true;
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
    // A last calculation whose reference had no value built no group, so
    // there is nothing to continue from.
    if (start_pos > 0 && m_ref_ind.discard() >= m_ref_ind.size()) start_pos = 0;

    std::vector<DateGroup> groups;
    _prepareDateGroups(start_pos, groups);
    const size_t results = m_ref_ind.getResultNumber();
    if (start_pos > 0 && results != m_result_num) {
        // The reference changed its results: the buffers kept do not fit.
        _increment_calculate(data, 0);
        return;
    }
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
    if (start_pos > 0 && g0 < groups.size()) {
        // The group that holds start_pos is computed again from its first
        // bar: clear what the last calculation wrote into it.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (size_t r = 0; r < results; ++r) {
            double* dst = resultData(r);
            for (size_t pos = groups[g0].first; pos < start_pos; ++pos) dst[pos] = nan;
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

std::vector<IndicatorGroupImp::DateGroup> IndicatorGroupImp::_buildDateGroups(
    const KData& context, const DatetimeList& coarseDates, const KQuery::KType& ktype) const {
    return buildDateGroups(DateSpan::of(context), coarseDates, ktype, 1);
}

}  // namespace qvx
