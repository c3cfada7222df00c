// IAggMedian: the median of the valid reference values of each group.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggMedian : public IndicatorAggImp {
public:
    IAggMedian();
    explicit IAggMedian(const Indicator& ref);
    ~IAggMedian() override;

    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

    // The valid values of the group, ascending.
    static std::vector<double> sortedValues(const double* src, const DateGroup& g);

protected:
    IndicatorImpPtr _clone() override;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
