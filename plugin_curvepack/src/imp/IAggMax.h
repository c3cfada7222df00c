// IAggMax: the largest valid reference value of each group.
#pragma once

#include "IndicatorAggImp.h"

namespace qvx {

// Folds each group through the base's foldValues, which skips NaN and leaves the slot of a group
// without valid values unchanged.
class IAggMax : public IndicatorAggImp {
public:
    // Needed by cloneLeaf, which default-constructs the copy before giving it the reference.
    IAggMax();
    explicit IAggMax(const Indicator& ref);
    ~IAggMax() override;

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
