// IGroupMax: the largest valid reference value so far within each group, written
// at the bars with a valid value.
#pragma once

#include "IndicatorGroupImp.h"

namespace qvx {

class IGroupMax : public IndicatorGroupImp {
public:
    IGroupMax();
    explicit IGroupMax(const Indicator& ref);
    ~IGroupMax() override;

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
