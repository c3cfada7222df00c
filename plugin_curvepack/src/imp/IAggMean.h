// IAggMean: the mean of the valid reference values of each group.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggMean : public IndicatorAggImp {
public:
    IAggMean();
    explicit IAggMean(const Indicator& ref);
    ~IAggMean() override;

    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

protected:
    IndicatorImpPtr _clone() override;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
