// ExtendIndicatorsPlugin: the plug-in object of curvepack. It holds two name
// registries, read-only once built: indicators made from their parameters
// alone, and indicators built around a reference indicator, bound to its
// context and calculated at once.
#pragma once

#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace qvx {

class ExtendIndicatorsPlugin : public ExtendIndicatorsPluginInterface {
public:
    ExtendIndicatorsPlugin();
    ~ExtendIndicatorsPlugin() override;

    std::string info() const noexcept override;

    virtual Indicator getIndicator(const std::string& name, const Indicator& ref_ind,
                                   const Parameter& params) override;
    virtual Indicator getIndicator(const std::string& name, const Parameter& params) override;
    virtual Indicator getAggFuncIndicator(const Indicator& ref_ind, AggFunc agg_func,
                                          const Parameter& params) override;
    virtual Indicator getGroupFuncIndicator(const Indicator& ref_ind, GroupFunc group_func,
                                            const Parameter& params) override;

private:
    using Factory = std::function<Indicator(const Parameter&)>;
    using RefFactory = std::function<Indicator(const Indicator&, const Parameter&)>;

    // A T made by its default constructor, with the parameters applied and an
    // empty context; not calculated.
    template <typename T>
    void reg_curvepack(const std::string& name);
    // A T made around the reference, with the parameters applied, bound to
    // the reference's context and calculated.
    template <typename T>
    void reg_curvepack_with_ref_need_calculate(const std::string& name);

    std::unordered_map<std::string, Factory> m_factories;
    std::unordered_map<std::string, RefFactory> m_ref_factories;
};

}  // namespace qvx
