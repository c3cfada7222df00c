// Factor and FactorSet: named formulas with their K-line type, block and
// dates, kept by a factor store. Both are values.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/indicator/Indicator.h"

#include <string>
#include <vector>

namespace qvx {

class QVX_API Factor {
public:
    Factor() = default;
    Factor(const std::string& name, const Indicator& formula,
           const KQuery::KType& ktype = KQuery::DAY, const std::string& brief = "",
           const std::string& details = "", bool needSaveValue = false,
           const Datetime& startDate = Datetime::min(), const Block& block = Block(),
           KQuery::RecoverType recoverType = KQuery::NO_RECOVER);

    const std::string& name() const { return m_name; }
    void name(const std::string& n) { m_name = n; }
    const KQuery::KType& ktype() const { return m_ktype; }
    void ktype(const KQuery::KType& k) { m_ktype = k; }
    const std::string& brief() const { return m_brief; }
    void brief(const std::string& b) { m_brief = b; }
    const std::string& details() const { return m_details; }
    void details(const std::string& d) { m_details = d; }
    const Indicator& formula() const { return m_formula; }
    // The formula takes the factor's name.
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

class QVX_API FactorSet {
public:
    FactorSet() = default;
    FactorSet(const std::string& name, const KQuery::KType& ktype = KQuery::DAY,
              const Block& block = Block())
        : m_name(name), m_ktype(ktype), m_block(block) {}

    const std::string& name() const { return m_name; }
    const KQuery::KType& ktype() const { return m_ktype; }
    const Block& block() const { return m_block; }
    bool empty() const { return m_factors.empty(); }
    size_t size() const { return m_factors.size(); }
    void add(const Factor& f) { m_factors.push_back(f); }
    const FactorList& getAllFactors() const { return m_factors; }

private:
    std::string m_name;
    KQuery::KType m_ktype = KQuery::DAY;
    Block m_block;
    FactorList m_factors;
};

}  // namespace qvx
