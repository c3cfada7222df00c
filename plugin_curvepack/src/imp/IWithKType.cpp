// IWithKType: a reference computed on another K type, laid onto the context.
#include "IWithKType.h"

#include "CurvepackCommon.h"

#include "quanvex/indicator/IndicatorFunctions.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <locale>

namespace qvx {

IWithKType::IWithKType() : IndicatorImp("WITHKTYPE", 1) {
    m_need_self_alike_compare = true;
    // Its values follow the bars of "ktype".
    m_reads_other_bars = true;
    setDefaultParams(false, KQuery::DAY);
}

IWithKType::IWithKType(const Indicator& ref, bool fill_null, const KQuery::KType& ktype)
    : IndicatorImp("WITHKTYPE", 1), m_ref_ind(ref.clone()) {
    m_need_self_alike_compare = true;
    m_reads_other_bars = true;
    setDefaultParams(fill_null, boost::algorithm::to_upper_copy(ktype, std::locale::classic()));
}

IWithKType::~IWithKType() = default;

void IWithKType::setDefaultParams(bool fill_null, const KQuery::KType& ktype) {
    setParam<bool>("fill_null", fill_null);
    setParam<std::string>("ktype", ktype);
}

std::string IWithKType::formula() const {
    return fmt::format("WITHKTYPE({})[ktype={}]", m_ref_ind.formula(),
                       getParam<std::string>("ktype"));
}

bool IWithKType::selfAlike(const IndicatorImp& other) const noexcept {
    const auto* o = dynamic_cast<const IWithKType*>(&other);
    return o && referencesAlike(m_ref_ind, o->m_ref_ind);
}

void IWithKType::getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const {
    addReferenceNodes(m_ref_ind, nodes);
}

IndicatorImpPtr IWithKType::_clone() {
    auto p = std::make_shared<IWithKType>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IWithKType::_calculate(const Indicator&) {
    QVX_ASSERT(isLeaf());
    // The own context decides, as for the other indicators of the plug-in:
    // the reference's context is the one of the last calculation (in
    // "ktype"), not the one asked for now. An indicator without a context of
    // its own takes the reference's and keeps it, so a second calculation
    // starts from the same bars.
    KData ctx = m_context;
    if (ctx == KData()) {
        ctx = m_ref_ind.empty() ? KData() : m_ref_ind.getContext();
        if (ctx != m_context) {
            m_old_context = m_context;
            m_context = ctx;
        }
    }
    KData refCtx = ctx;
    if (m_ref_ind.empty()) {
        // Made by name without a reference: no value at any bar.
        _readyBuffer(ctx.size(), 1);
        m_discard = ctx.size();
        return;
    }
    if (refCtx.empty()) {
        _readyBuffer(0, 1);
        m_discard = 0;
        return;
    }

    const std::string ktype = getParam<std::string>("ktype");
    const KQuery q0 = refCtx.getQuery();
    // The other K type's bars over whole periods of the context, found by
    // date whichever way the context was queried: a finer type ends with the
    // last bar of the context's last period, a coarser one covers the same
    // dates (an index range would count other bars).
    if (ktype != q0.kType()) refCtx = refCtx.getKData(ktype);
    m_ref_ind.setContext(refCtx);

    Indicator ind = m_ref_ind;
    const DatetimeList dates = ind.getDatetimeList();
    const int64_t day = KQuery::getKTypeInSeconds(KQuery::DAY);
    if (dates.empty()) {
        // No dates to align by: by position, from the tail.
        if (ind.size() > ctx.size()) {
            ind = SLICE(static_cast<int64_t>(ind.size() - ctx.size()),
                        static_cast<int64_t>(ind.size()), -1)(ind);
        } else if (ind.size() < ctx.size()) {
            ind = CVAL(0.0, 0)(ctx) + ind;
        }
    } else if (refCtx == KData()) {
        if (dates.size() >= 2) ind = ALIGN(ctx.getDatetimeList(), getParam<bool>("fill_null"))(ind);
    } else if (KQuery::getKTypeInSeconds(q0.kType()) >= day &&
               KQuery::getKTypeInSeconds(ktype) < day) {
        // Intraday values on bars of a day or longer: a bar stamped at 00:00
        // takes its day's values up to the day's end.
        DatetimeList ends = ctx.getDatetimeList();
        for (Datetime& d : ends) d = d.endOfDay();
        ind = ALIGN(ends, getParam<bool>("fill_null"))(ind);
    } else {
        ind = ALIGN(ctx.getDatetimeList(), getParam<bool>("fill_null"))(ind);
    }

    const size_t n = ind.size();
    const size_t results = ind.getResultNumber();
    _readyBuffer(n, results);
    m_discard = ind.discard();
    if (m_discard >= n) {
        m_discard = n;
        return;
    }
    for (size_t r = 0; r < results; ++r) {
        const double* v = ind.data(r);
        QVX_CHECK(v, "the reference of {} has no values of its result {}!", m_name, r);
        std::copy(v + m_discard, v + n, m_pBuffer[r]->data() + m_discard);
    }
}

}  // namespace qvx
