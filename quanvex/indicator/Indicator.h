// Indicator: the handle of an indicator tree. Copies are shallow and share one
// IndicatorImp; clone() copies the whole tree. Calling an indicator on K data
// gives a new calculated clone bound to that data; calling it on another
// indicator gives a new operator node whose input is (a clone of) that one.
#pragma once

#include "quanvex/KData.h"
#include "quanvex/Parameter.h"
#include "quanvex/serialization/Access.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace qvx {

using PriceList = std::vector<double>;

class IndicatorImp;
using IndicatorImpPtr = std::shared_ptr<IndicatorImp>;

class QVX_API Indicator {
public:
    // Empty: no implementation.
    Indicator() = default;
    explicit Indicator(const IndicatorImpPtr& imp) : m_imp(imp) {}

    bool empty() const { return !m_imp; }
    const IndicatorImpPtr& getImp() const { return m_imp; }

    // "IndicatorImp" for an empty handle.
    std::string name() const;
    // Renames the shared implementation (a factor names its own clone).
    void name(const std::string& n);
    std::string formula() const;
    std::string str() const;

    // Length of result 0 (every result has it), leading positions without a
    // value, number of results. 0 for an empty handle.
    size_t size() const;
    size_t discard() const;
    size_t getResultNumber() const;

    // Result r as contiguous values, or null when r is not a result.
    const double* data(size_t r = 0) const;
    // Position pos of result r; out of range throws qvx::exception.
    double get(size_t pos, size_t r = 0) const;
    double operator[](size_t pos) const { return get(pos, 0); }
    // The last value of result r; throws when there is none.
    double back(size_t r = 0) const;
    // Result r alone, as a price list over the same dates and context.
    Indicator getResult(size_t r) const;
    PriceList getResultAsPriceList(size_t r) const;

    // The context's dates when there is a context; for a context-free node
    // made with dates (PRICELIST), those dates; ALIGN gives its own dates and
    // SLICE the sliced ones. Empty otherwise.
    DatetimeList getDatetimeList() const;

    KData getContext() const;
    // Binds the shared implementation to k in place and recalculates it.
    void setContext(const KData& k);

    const Parameter& getParameter() const;
    bool haveParam(const std::string& name) const;
    template <typename T>
    T getParam(const std::string& name) const;
    // The indicator parameter sequence on the shared implementation.
    template <typename T>
    void setParam(const std::string& name, const T& value);

    // A deep copy of the tree; every node keeps its originId.
    Indicator clone() const;

    // A calculated clone bound to k; *this is not changed, and one formula may
    // be called from many threads at once. An empty handle gives an empty one.
    Indicator operator()(const KData& k) const;
    // A calculated operator node: a copy of this node whose input is a clone
    // of ind (ALIGN(dates)(x), SLICE(0, 5)(x), MA(5)(CLOSE())).
    Indicator operator()(const Indicator& ind) const;

private:
    friend class boost::serialization::access;
    // The archive body ("m_imp") is written by the archive code.
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);

    IndicatorImpPtr m_imp;
};

using IndicatorList = std::vector<Indicator>;

// Element-wise, tail-aligned (the shorter side is padded with NaN in front),
// NaN propagating; IEEE rules for division by zero. Each side is cloned into
// the new node, which is calculated at once.
QVX_API Indicator operator+(const Indicator& a, const Indicator& b);
QVX_API Indicator operator/(const Indicator& a, const Indicator& b);

QVX_API std::ostream& operator<<(std::ostream& os, const Indicator& ind);

}  // namespace qvx

#include "quanvex/indicator/IndicatorImp.h"
