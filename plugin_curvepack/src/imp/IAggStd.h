// IAggStd: the standard deviation of the valid reference values of each group,
// the square root of IAggVar's variance with the same "ddof".
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggStd : public IndicatorAggImp {
public:
    IAggStd();
    explicit IAggStd(const Indicator& ref);
    ~IAggStd() override;

    void sub_checkParam(const std::string& name) const override;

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
