// The interface of the extended-indicator plug-in: indicators made by a
// registered name, with or without a reference indicator, and indicators
// built around a caller's aggregation or group function.
#pragma once

#include "quanvex/Parameter.h"
#include "quanvex/indicator/Indicator.h"
#include "quanvex/plugin/PluginBase.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qvx {

// An aggregation function: the reference's dates, its values of one result,
// and the inclusive range [first, last] of the finer bars of one group;
// returns the group's value.
using AggFunc = std::function<double(const DatetimeList& dates, const double* values, size_t first,
                                     size_t last)>;

// A group function: writes what it wants into dst (the result being
// computed) from the reference's dates and values over the inclusive
// positions [start, last] of one group.
using GroupFunc = std::function<void(double* dst, const DatetimeList& dates, const double* src,
                                     size_t start, size_t last)>;

class QVX_API ExtendIndicatorsPluginInterface : public PluginBase {
public:
    ExtendIndicatorsPluginInterface() = default;
    ~ExtendIndicatorsPluginInterface() override = default;

    // An indicator of a name registered with a reference, bound to the
    // reference's context and calculated; empty for an unknown name or an
    // empty reference.
    virtual Indicator getIndicator(const std::string& name, const Indicator& ref_ind,
                                   const Parameter& params) = 0;
    // An indicator of a name registered without a reference, its parameters
    // applied, not bound to K data; empty for an unknown name.
    virtual Indicator getIndicator(const std::string& name, const Parameter& params) = 0;
    // The aggregation of the reference by agg_func, calculated; empty for an
    // empty reference or function.
    virtual Indicator getAggFuncIndicator(const Indicator& ref_ind, AggFunc agg_func,
                                          const Parameter& params) = 0;
    // The group indicator of the reference by group_func, calculated; empty
    // for an empty reference or function.
    virtual Indicator getGroupFuncIndicator(const Indicator& ref_ind, GroupFunc group_func,
                                            const Parameter& params) = 0;
};

}  // namespace qvx
