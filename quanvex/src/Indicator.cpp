// The Indicator handle: forwarding to the shared IndicatorImp, the call
// operators and the element-wise operators.
#include "quanvex/indicator/Indicator.h"

#include "quanvex/indicator/imp/IPriceList.h"

#include <limits>
#include <ostream>

namespace qvx {

std::string Indicator::name() const { return m_imp ? m_imp->name() : "IndicatorImp"; }

void Indicator::name(const std::string& n) {
    if (m_imp) m_imp->name(n);
}

std::string Indicator::formula() const { return m_imp ? m_imp->formula() : std::string(); }

std::string Indicator::str() const { return m_imp ? m_imp->str() : "Indicator{}"; }

size_t Indicator::size() const { return m_imp ? m_imp->size() : 0; }

size_t Indicator::discard() const { return m_imp ? m_imp->discard() : 0; }

size_t Indicator::getResultNumber() const { return m_imp ? m_imp->getResultNumber() : 0; }

const double* Indicator::data(size_t r) const { return m_imp ? m_imp->data(r) : nullptr; }

// Unlike the accessors above, which give an empty handle a neutral answer, reading a value has
// nothing neutral to return, so an empty handle fails the check.
double Indicator::get(size_t pos, size_t r) const {
    QVX_CHECK(m_imp, "empty indicator!");
    return m_imp->get(pos, r);
}

// size() is 0 for an empty handle too, so this one check covers both a missing imp and an
// indicator without values, and it keeps size() - 1 from wrapping around.
double Indicator::back(size_t r) const {
    QVX_CHECK(size() > 0, "{} has no value!", name());
    return m_imp->get(size() - 1, r);
}

// The null test comes first so that an empty handle reaches the message instead of being
// dereferenced. The result is a separate PRICELIST indicator, not a view into this one.
Indicator Indicator::getResult(size_t r) const {
    QVX_CHECK(m_imp && r < m_imp->getResultNumber(), "{} has no result {}!", name(), r);
    return IPriceList::fromResult(*m_imp, r);
}

PriceList Indicator::getResultAsPriceList(size_t r) const {
    return m_imp ? m_imp->getResultAsPriceList(r) : PriceList();
}

DatetimeList Indicator::getDatetimeList() const {
    return m_imp ? m_imp->getDatetimeList() : DatetimeList();
}

KData Indicator::getContext() const { return m_imp ? m_imp->getContext() : KData(); }

// Binds the imp in place, so other handles that share it see the new context as well; operator()
// with a KData binds a clone instead.
void Indicator::setContext(const KData& k) {
    QVX_CHECK(m_imp, "empty indicator!");
    m_imp->setContext(k);
}

// A reference is returned, so the empty case needs an object that outlives the call; the static
// one serves all empty handles.
const Parameter& Indicator::getParameter() const {
    static const Parameter none;
    return m_imp ? m_imp->getParameter() : none;
}

bool Indicator::haveParam(const std::string& name) const { return m_imp && m_imp->haveParam(name); }

Indicator Indicator::clone() const { return m_imp ? Indicator(m_imp->clone()) : Indicator(); }

// The clone takes the context and this handle keeps its own. An empty handle gives an empty result
// here, while applying it to an indicator fails the check.
Indicator Indicator::operator()(const KData& k) const {
    if (!m_imp) return Indicator();
    IndicatorImpPtr p = m_imp->clone();
    p->setContext(k);
    return Indicator(p);
}

Indicator Indicator::operator()(const Indicator& ind) const {
    QVX_CHECK(m_imp, "empty indicator!");
    IndicatorImpPtr p = m_imp->clone();
    p->applyTo(ind);
    return Indicator(p);
}

Indicator operator+(const Indicator& a, const Indicator& b) {
    return Indicator(IndicatorImp::makeBinary(IndicatorImp::ADD, a, b));
}

Indicator operator/(const Indicator& a, const Indicator& b) {
    return Indicator(IndicatorImp::makeBinary(IndicatorImp::DIV, a, b));
}

std::ostream& operator<<(std::ostream& os, const Indicator& ind) { return os << ind.str(); }

}  // namespace qvx
