// IPriceList: the class of PRICELIST, an indicator of given values.
#pragma once

#include "quanvex/indicator/IndicatorImp.h"

namespace qvx {

// Parameters: "data" (the values), "align_date_list" (their dates, or empty)
// and "discard" (the first values that count as missing).
//
// Without a context the values are the result as given. Bound to K data, the
// values are laid on its bars: by date when they have dates (a bar takes the
// value dated at it, or the last one dated after the bar before it; NaN where
// there is none, as ALIGN with fill_null does), otherwise by position from
// the tail (NaN in front when there are fewer values than bars).
class QVX_API IPriceList : public IndicatorImp {
public:
    IPriceList();

    // Result r of src as a price list of its own: the same name, values,
    // dates, discard and context; the values stand as given.
    static Indicator fromResult(const IndicatorImp& src, size_t r);

protected:
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
