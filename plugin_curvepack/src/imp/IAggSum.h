// IAggSum: the sum of the valid reference values of each group.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggSum : public IndicatorAggImp {
public:
    IAggSum();
    explicit IAggSum(const Indicator& ref);
    ~IAggSum() override;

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
