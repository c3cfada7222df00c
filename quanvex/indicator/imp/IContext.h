// IContext: a formula bound to a stock of its own (CONTEXT(ind)).
#pragma once

#include "quanvex/indicator/IndicatorImp.h"

namespace qvx {

// Wraps an indicator whose context names its stock S. On the K data of a stock
// X the wrapped formula is calculated on S's bars of X's K type and recover
// type over X's date span, and laid on X's dates with ALIGN(X's dates, true):
// NaN where S has no bar since X's previous one. A wrapped formula without a
// stock is calculated on X itself. Without a context
// of its own the node takes the wrapped formula's values and context. The
// wrapped indicator is held outside the tree: contexts do not reach it.
class QVX_API IContext : public IndicatorImp {
public:
    IContext();
    explicit IContext(const Indicator& ind);

    // The wrapped indicator (a handle on it: setting its context rebinds it).
    Indicator getIndicator() const { return m_ref_ind; }

    std::string formula() const override;
    void getSelfInnerNodesWithInputConext(std::vector<IndicatorImpPtr>& nodes) const override;

protected:
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

    Indicator m_ref_ind;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
