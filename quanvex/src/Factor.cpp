#include "quanvex/indicator/Factor.h"

namespace qvx {

Factor::Factor(const std::string& name, const Indicator& formula, const KQuery::KType& ktype,
               const std::string& brief, const std::string& details, bool needSaveValue,
               const Datetime& startDate, const Block& block, KQuery::RecoverType recoverType)
    : m_name(name), m_ktype(ktype), m_brief(brief), m_details(details), m_formula(formula),
      m_block(block), m_startDate(startDate), m_recoverType(recoverType),
      m_needSaveValue(needSaveValue) {
    m_formula.name(name);
}

void Factor::formula(const Indicator& f) {
    m_formula = f;
    m_formula.name(m_name);
}

}  // namespace qvx
