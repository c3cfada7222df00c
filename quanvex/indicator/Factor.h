// Factor and FactorSet: named formulas with their K-line type, block and
// dates, as a factor store keeps them. Both are values: a factor holds its
// own clone of the formula it is given, named after the factor, so neither
// the caller's indicator nor another factor is renamed or rebound through it.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/indicator/Indicator.h"

#include <string>
#include <vector>

namespace qvx {

class QVX_API Factor {
public:
    // Name "", DAY, an empty formula and block, Null dates, needSaveValue
    // false, NO_RECOVER.
    Factor() = default;
    // The name is kept as given; the formula is cloned and takes the name.
    Factor(const std::string& name, const Indicator& formula,
           const KQuery::KType& ktype = KQuery::DAY, const std::string& brief = "",
           const std::string& details = "", bool needSaveValue = false,
           const Datetime& startDate = Datetime::min(), const Block& block = Block(),
           KQuery::RecoverType recoverType = KQuery::NO_RECOVER);

    const std::string& name() const { return m_name; }
    // Renames the factor and its formula.
    void name(const std::string& n);
    const KQuery::KType& ktype() const { return m_ktype; }
    void ktype(const KQuery::KType& k) { m_ktype = k; }
    const std::string& brief() const { return m_brief; }
    void brief(const std::string& b) { m_brief = b; }
    const std::string& details() const { return m_details; }
    void details(const std::string& d) { m_details = d; }
    const Indicator& formula() const { return m_formula; }
    // Keeps a clone of f, named after the factor.
    void formula(const Indicator& f);
    const Block& block() const { return m_block; }
    void block(const Block& b) { m_block = b; }
    Datetime startDate() const { return m_startDate; }
    void startDate(const Datetime& d) { m_startDate = d; }
    Datetime createAt() const { return m_createAt; }
    void createAt(const Datetime& d) { m_createAt = d; }
    Datetime updateAt() const { return m_updateAt; }
    void updateAt(const Datetime& d) { m_updateAt = d; }
    KQuery::RecoverType recoverType() const { return m_recoverType; }
    void recoverType(KQuery::RecoverType r) { m_recoverType = r; }
    bool needSaveValue() const { return m_needSaveValue; }
    void needSaveValue(bool v) { m_needSaveValue = v; }

    // The formula on every stock's K data for the query, one indicator per
    // stock in stock order; always calculated here, never read from a factor
    // store. With align, each is ALIGN(dates, fill_null) of it, dates being
    // align_dates or, when that is empty, the "SH" trading calendar of the
    // query, and a stock without K data gets NaN over those dates; with
    // tovalue each is reduced to its result 0; with parallel the stocks are
    // calculated on the global pool. Safe to call from many threads at once.
    std::vector<Indicator> getValues(const StockList& stocks, const KQuery& query,
                                     bool align = false, bool fill_null = false,
                                     bool tovalue = false, bool parallel = false,
                                     const DatetimeList& align_dates = {}) const;

private:
    std::string m_name;
    KQuery::KType m_ktype = KQuery::DAY;
    std::string m_brief;
    std::string m_details;
    Indicator m_formula;
    Block m_block;
    Datetime m_startDate;
    Datetime m_createAt;
    Datetime m_updateAt;
    KQuery::RecoverType m_recoverType = KQuery::NO_RECOVER;
    bool m_needSaveValue = false;
};

using FactorList = std::vector<Factor>;

// A named list of factors of one K type, in add order. The block is carried
// along but not stored by a factor store.
class QVX_API FactorSet {
public:
    FactorSet() = default;
    // The name is kept as given.
    FactorSet(const std::string& name, const KQuery::KType& ktype = KQuery::DAY,
              const Block& block = Block())
        : m_name(name), m_ktype(ktype), m_block(block) {}
    // One factor per indicator, named as the indicator; the set has no name.
    FactorSet(const std::vector<Indicator>& inds, const KQuery::KType& ktype);

    const std::string& name() const { return m_name; }
    const KQuery::KType& ktype() const { return m_ktype; }
    const Block& block() const { return m_block; }
    void block(const Block& b) { m_block = b; }
    bool empty() const { return m_factors.empty(); }
    size_t size() const { return m_factors.size(); }
    // Appends, duplicates included; a factor of another K type than the
    // set's throws qvx::exception.
    void add(const Factor& f);
    const FactorList& getAllFactors() const { return m_factors; }

private:
    std::string m_name;
    KQuery::KType m_ktype = KQuery::DAY;
    Block m_block;
    FactorList m_factors;
};

}  // namespace qvx
