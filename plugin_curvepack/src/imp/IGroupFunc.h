// IGroupFunc: the values of each group written by the caller's function,
// always on the calculating thread. It has no archive form.
#pragma once

#include "IndicatorGroupImp.h"

#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"

namespace qvx {

class IGroupFunc : public IndicatorGroupImp {
public:
    IGroupFunc();
    explicit IGroupFunc(const Indicator& ref);
    ~IGroupFunc() override;

    // Stores the function; an empty one fails the assertion "func".
    void setGroupFunc(GroupFunc func);

    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
    // Never alike: two functions cannot be compared.
    bool selfAlike(const IndicatorImp& other) const noexcept override { return false; }

protected:
    IndicatorImpPtr _clone() override;

private:
    GroupFunc m_group_func;
};

}  // namespace qvx
