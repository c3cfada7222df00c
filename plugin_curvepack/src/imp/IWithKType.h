// IWithKType: a reference indicator computed on the same stock's bars of the
// K type "ktype" and laid onto the bars of its own context.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/indicator/IndicatorImp.h"
#include "quanvex/serialization/Access.h"

#include <string>
#include <vector>

namespace qvx {

class IWithKType : public IndicatorImp {
public:
    // No reference: the result is empty until one is loaded from an archive.
    IWithKType();
    // Holds a clone of ref; ktype is stored upper-cased.
    explicit IWithKType(const Indicator& ref, bool fill_null = false,
                        const KQuery::KType& ktype = KQuery::DAY);
    ~IWithKType() override;

    // "WITHKTYPE(reference formula)[ktype=...]".
    std::string formula() const override;
    // Alike when other is an IWithKType whose reference is alike.
    bool selfAlike(const IndicatorImp& other) const noexcept override;
    // The reference's nodes: it is calculated on another K type.
    void getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const override;

protected:
    void _calculate(const Indicator& ind) override;
    IndicatorImpPtr _clone() override;

private:
    void setDefaultParams(bool fill_null, const KQuery::KType& ktype);

    Indicator m_ref_ind;

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
