/*
 * Ties a formula to a name, a K type and a block of stocks, and works out its values for a list of
 * stocks; a set gathers factors of one K type. getValues() has two paths: unaligned formulas are
 * handed over for all stocks in one call, while aligned ones are evaluated stock by stock, in
 * parallel on request.
 */
#include "quanvex/indicator/Factor.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <limits>

namespace qvx {

Factor::Factor(const std::string& name, const Indicator& formula, const KQuery::KType& ktype,
               const std::string& brief, const std::string& details, bool needSaveValue,
               const Datetime& startDate, const Block& block, KQuery::RecoverType recoverType)
    : m_name(name), m_ktype(ktype), m_brief(brief), m_details(details), m_block(block),
      m_startDate(startDate), m_recoverType(recoverType), m_needSaveValue(needSaveValue) {
    // Runs after the initialisers because formula() names its copy from m_name.
    this->formula(formula);
}

void Factor::name(const std::string& n) {
    m_name = n;
    m_formula.name(n);
}

void Factor::formula(const Indicator& f) {
    // Cloned so that renaming does not reach the caller's indicator.
    m_formula = f.clone();
    m_formula.name(m_name);
}

std::vector<Indicator> Factor::getValues(const StockList& stocks, const KQuery& query, bool align,
                                         bool fill_null, bool tovalue, bool parallel,
                                         const DatetimeList& align_dates) const {
    DatetimeList dates;
    Indicator formula = m_formula;
    Indicator none;
    if (align) {
        dates = align_dates.empty() ? StockManager::instance().getTradingCalendar(query, "SH")
                                    : align_dates;
        formula = ALIGN(dates, fill_null)(m_formula);
        // Stands in for a stock without K data: NaN for each date, so its result is as long as the
        // aligned ones.
        none =
            PRICELIST(PriceList(dates.size(), std::numeric_limits<double>::quiet_NaN()), dates, 0);
    }
    auto one = [&](size_t i) {
        const KData k = stocks[i].getKData(query);
        if (align && k.empty()) return none;
        Indicator v = formula(k);
        // With tovalue only the first result series is kept; an empty indicator is returned as it
        // is.
        return tovalue && !v.empty() ? v.getResult(0) : v;
    };
    if (!align && m_formula.getImp()) {
        // The formula's root works out all the stocks in one call, sharing
        // what does not depend on the stock (calculateEach).
        std::vector<KData> contexts;
        contexts.reserve(stocks.size());
        for (const Stock& s : stocks) contexts.push_back(s.getKData(query));
        std::vector<Indicator> out;
        out.reserve(stocks.size());
        for (IndicatorImpPtr& p : m_formula.getImp()->calculateEach(contexts, parallel)) {
            Indicator v(std::move(p));
            out.push_back(tovalue && !v.empty() ? v.getResult(0) : v);
        }
        return out;
    }
    if (parallel) return global_parallel_for_index(0, stocks.size(), one);
    std::vector<Indicator> out;
    out.reserve(stocks.size());
    for (size_t i = 0; i < stocks.size(); ++i) out.push_back(one(i));
    return out;
}

FactorSet::FactorSet(const std::vector<Indicator>& inds, const KQuery::KType& ktype)
    : m_ktype(ktype) {
    for (const auto& ind : inds) add(Factor(ind.name(), ind, ktype));
}

void FactorSet::add(const Factor& f) {
    // Factors of different K types cannot share a set. The constructor above meets this by giving
    // each factor the set's own type.
    QVX_CHECK(f.ktype() == m_ktype, "factor {} is of K type {}, the set {} of {}", f.name(),
              f.ktype(), m_name, m_ktype);
    m_factors.push_back(f);
}

}  // namespace qvx
