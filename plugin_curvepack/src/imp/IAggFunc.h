// IAggFunc: the value of each group given by the caller's function, always on
// the calculating thread. It has no archive form.
#pragma once

#include "IndicatorAggImp.h"

#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"

namespace qvx {

class IAggFunc : public IndicatorAggImp {
public:
    IAggFunc();
    explicit IAggFunc(const Indicator& ref);
    ~IAggFunc() override;

    // Stores the function; an empty one fails the assertion "func".
    void setAggFunc(AggFunc func);

    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
    // Never alike: two functions cannot be compared.
    bool selfAlike(const IndicatorImp& other) const noexcept override { return false; }

protected:
    IndicatorImpPtr _clone() override;

private:
    AggFunc m_agg_func;
};

}  // namespace qvx
