#include "quanvex/indicator/Indicator.h"

#include <limits>

namespace qvx {

IndicatorImp::IndicatorImp(const std::string& name, size_t result_num) : m_name(name) {
    _readyBuffer(0, result_num);
}

void IndicatorImp::_readyBuffer(size_t len, size_t n) {
    QVX_CHECK(n <= MAX_RESULT_NUM, "result_num ({}) is out of range [0, {}]!", n,
              MAX_RESULT_NUM);
    m_results.assign(n == 0 ? 1 : n, PriceList());
    for (size_t r = 0; r < n; ++r) {
        m_results[r].assign(len, std::numeric_limits<double>::quiet_NaN());
    }
    m_result_num = n;
}

DatetimeList Indicator::getDatetimeList() const {
    if (!m_imp) return {};
    if (!m_imp->getContext().empty()) return m_imp->getContext().getDatetimeList();
    return m_imp->dates();
}

Indicator PRICELIST(const PriceList& values, const DatetimeList& dates, size_t discard) {
    auto imp = std::make_shared<IndicatorImp>("PRICELIST", 1);
    imp->_readyBuffer(values.size(), 1);
    for (size_t i = 0; i < values.size(); ++i) {
        imp->_set(i < discard ? std::numeric_limits<double>::quiet_NaN() : values[i], i);
    }
    imp->setDiscard(std::min(discard, values.size()));
    if (!dates.empty()) imp->setDates(dates);
    return Indicator(imp);
}

}  // namespace qvx
