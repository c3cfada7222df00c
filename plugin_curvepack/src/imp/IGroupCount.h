// IGroupCount: the number of valid (non-NaN) reference values so far within each
// group, written at every bar of the group.
#pragma once

#include "IndicatorGroupImp.h"

namespace qvx {

class IGroupCount : public IndicatorGroupImp {
public:
    IGroupCount();
    explicit IGroupCount(const Indicator& ref);
    ~IGroupCount() override;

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
