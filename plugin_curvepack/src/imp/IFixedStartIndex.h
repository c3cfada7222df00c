// IFixedStartIndex: its input recomputed over the stock's bars from the
// position "index" of the stock's whole list (a negative one counts back from
// the context's first bar; the context's first bar when that is earlier) to
// the end of the context, kept at the input's own dates.
#pragma once

#include "quanvex/indicator/IndicatorImp.h"
#include "quanvex/serialization/Access.h"

namespace qvx {

class IFixedStartIndex : public IndicatorImp {
public:
    IFixedStartIndex();
    ~IFixedStartIndex() override;

protected:
    void _calculate(const Indicator& ind) override;
    IndicatorImpPtr _clone() override;

private:
    template <typename Self, typename Recompute>
    friend void calculateFixedStart(Self& self, const Indicator& ind, const Recompute& recompute);

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
