// IGroupMean: the mean of the valid reference values so far within each group.
#pragma once

#include "IndicatorGroupImp.h"

namespace qvx {

class IGroupMean : public IndicatorGroupImp {
public:
    IGroupMean();
    explicit IGroupMean(const Indicator& ref);
    ~IGroupMean() override;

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
