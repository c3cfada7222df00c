// IAggCount: the number of valid (non-NaN) reference values of each group, 0 for a
// group without bars.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggCount : public IndicatorAggImp {
public:
    IAggCount();
    explicit IAggCount(const Indicator& ref);
    ~IAggCount() override;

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
