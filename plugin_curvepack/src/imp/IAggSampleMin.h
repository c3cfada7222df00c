// IAggSampleMin: the smallest valid reference value of each group among the bars
// whose time of day lies from "start_time" to "last_time" (default 9:30 to 10:00).
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

class IAggSampleMin : public IndicatorAggImp {
public:
    IAggSampleMin();
    explicit IAggSampleMin(const Indicator& ref);
    ~IAggSampleMin() override;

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
