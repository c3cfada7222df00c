// IFixedStartDate: its input recomputed over the stock's bars from
// "start_date" (or from the context's first bar when that is earlier) to the
// end of the context, kept at the input's own dates.
#pragma once

#include "quanvex/indicator/IndicatorImp.h"
#include "quanvex/serialization/Access.h"

namespace qvx {

class IFixedStartDate : public IndicatorImp {
public:
    IFixedStartDate();
    ~IFixedStartDate() override;

protected:
    // "start_date" must not be the null Datetime.
    void _checkParam(const std::string& name) const override;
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
