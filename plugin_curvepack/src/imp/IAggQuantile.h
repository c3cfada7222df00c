// IAggQuantile: the "quantile" (in (0, 1), default 0.25) of the valid reference
// values of each group, interpolated by the host's get_quantile.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggQuantile : public IndicatorAggImp {
public:
    IAggQuantile();
    explicit IAggQuantile(const Indicator& ref);
    ~IAggQuantile() override;

    void sub_checkParam(const std::string& name) const override;

protected:
    IndicatorImpPtr _clone() override;

private:
    void setDefaultParams();
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
