// Indicator: a shared handle to an IndicatorImp, which holds up to six
// result series over the bars of its context.
#pragma once

#include "quanvex/KData.h"
#include "quanvex/Parameter.h"

#include <memory>
#include <string>
#include <vector>

namespace qvx {

using PriceList = std::vector<double>;

class QVX_API IndicatorImp : public std::enable_shared_from_this<IndicatorImp> {
public:
    static constexpr size_t MAX_RESULT_NUM = 6;

    IndicatorImp() : IndicatorImp("IndicatorImp", 1) {}
    explicit IndicatorImp(const std::string& name) : IndicatorImp(name, 1) {}
    IndicatorImp(const std::string& name, size_t result_num);
    virtual ~IndicatorImp() = default;

    const std::string& name() const { return m_name; }
    void name(const std::string& n) { m_name = n; }
    size_t discard() const { return m_discard; }
    void setDiscard(size_t d) { m_discard = d; }
    size_t getResultNumber() const { return m_result_num; }
    size_t size() const { return m_results[0].size(); }
    const KData& getContext() const { return m_context; }
    void setContext(const KData& k) { m_context = k; }
    const Parameter& getParameter() const { return m_params; }
    template <typename T>
    void setParam(const std::string& n, const T& v) {
        m_params.set<T>(n, v);
    }
    template <typename T>
    T getParam(const std::string& n) const {
        return m_params.get<T>(n);
    }

    // Values of one result; position pos of result r.
    double get(size_t pos, size_t r = 0) const { return m_results.at(r).at(pos); }
    const double* data(size_t r = 0) const { return m_results.at(r).data(); }
    PriceList getResultAsPriceList(size_t r) const { return m_results.at(r); }
    // Sets len quiet NaNs in results 0..n-1 and frees the rest.
    void _readyBuffer(size_t len, size_t n);
    void _set(double v, size_t pos, size_t r = 0) { m_results.at(r).at(pos) = v; }
    // Date of each value, when the indicator was made with dates.
    const DatetimeList& dates() const { return m_dates; }
    void setDates(DatetimeList d) { m_dates = std::move(d); }

protected:
    std::string m_name;
    size_t m_discard = 0;
    size_t m_result_num = 1;
    Parameter m_params;
    KData m_context;
    DatetimeList m_dates;
    std::vector<PriceList> m_results;
};

using IndicatorImpPtr = std::shared_ptr<IndicatorImp>;

class QVX_API Indicator {
public:
    Indicator() = default;
    explicit Indicator(const IndicatorImpPtr& imp) : m_imp(imp) {}

    bool empty() const { return !m_imp; }
    const IndicatorImpPtr& getImp() const { return m_imp; }
    std::string name() const { return m_imp ? m_imp->name() : "IndicatorImp"; }
    void name(const std::string& n) {
        if (m_imp) m_imp->name(n);
    }
    size_t size() const { return m_imp ? m_imp->size() : 0; }
    size_t discard() const { return m_imp ? m_imp->discard() : 0; }
    size_t getResultNumber() const { return m_imp ? m_imp->getResultNumber() : 0; }
    double get(size_t pos, size_t r = 0) const { return m_imp->get(pos, r); }
    double operator[](size_t pos) const { return m_imp->get(pos, 0); }
    const double* data(size_t r = 0) const { return m_imp ? m_imp->data(r) : nullptr; }
    KData getContext() const { return m_imp ? m_imp->getContext() : KData(); }
    DatetimeList getDatetimeList() const;

private:
    IndicatorImpPtr m_imp;
};

using IndicatorList = std::vector<Indicator>;

// A context-free indicator of the given values; the first discard values
// count as missing.
QVX_API Indicator PRICELIST(const PriceList& values, const DatetimeList& dates = {},
                            size_t discard = 0);

}  // namespace qvx
