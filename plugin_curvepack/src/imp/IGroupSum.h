// IGroupSum: the sum of the valid reference values so far within each group.
#pragma once

#include "IndicatorGroupImp.h"

namespace qvx {

class IGroupSum : public IndicatorGroupImp {
public:
    IGroupSum();
    explicit IGroupSum(const Indicator& ref);
    ~IGroupSum() override;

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
