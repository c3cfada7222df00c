// IAggVar: the variance of the valid reference values of each group, with
// "ddof" (0 or 1, default 1) degrees of freedom taken off the count.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggVar : public IndicatorAggImp {
public:
    IAggVar();
    explicit IAggVar(const Indicator& ref);
    ~IAggVar() override;

    void sub_checkParam(const std::string& name) const override;

    // The variance of the group's valid values; false when it has none, or
    // one with ddof 1.
    static bool variance(const double* src, const DateGroup& g, int ddof, double& value);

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
