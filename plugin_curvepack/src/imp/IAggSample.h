// IAggSample: the reference value at the time of day "time" (default 9:35)
// within each group, or the last valid one before it.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggSample : public IndicatorAggImp {
public:
    IAggSample();
    explicit IAggSample(const Indicator& ref);
    ~IAggSample() override;

    // Time texts are HH:MM.
    void sub_checkParam(const std::string& name) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

protected:
    IndicatorImpPtr _clone() override;

private:
    void setDefaultParams();

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
