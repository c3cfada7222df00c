// The curvepack plug-in object, its two name registries and its entry point
// createPlugin.
#include "ExtendIndicatorsPlugin.h"

#include "imp/IAggCount.h"
#include "imp/IAggFunc.h"
#include "imp/IAggMad.h"
#include "imp/IAggMax.h"
#include "imp/IAggMean.h"
#include "imp/IAggMedian.h"
#include "imp/IAggMin.h"
#include "imp/IAggProd.h"
#include "imp/IAggQuantile.h"
#include "imp/IAggSample.h"
#include "imp/IAggSampleMax.h"
#include "imp/IAggSampleMean.h"
#include "imp/IAggSampleMin.h"
#include "imp/IAggStd.h"
#include "imp/IAggSum.h"
#include "imp/IAggVar.h"
#include "imp/IAggVwap.h"
#include "imp/IFixedStartDate.h"
#include "imp/IFixedStartIndex.h"
#include "imp/IGroupCount.h"
#include "imp/IGroupFunc.h"
#include "imp/IGroupMax.h"
#include "imp/IGroupMean.h"
#include "imp/IGroupMin.h"
#include "imp/IGroupProd.h"
#include "imp/IGroupSum.h"
#include "imp/IRank.h"
#include "imp/IWithKType.h"

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <memory>

namespace qvx {

namespace {

// Returned exactly as stored: the host receives the doubled braces.
const char* const kInfo =
    R"({{"name":"curvepack","version": 1.0,"description":"","author":"quanvex.dev"}})";

}  // namespace

// The template bodies live in this source file, so new registrations belong in the constructor
// below. A name registered twice keeps only the later factory, because operator[] assigns over the
// earlier one.
template <typename T>
void ExtendIndicatorsPlugin::reg_curvepack(const std::string& name) {
    // The lambda captures nothing: T is fixed when the template is instantiated, which lets
    // factories for unrelated classes share one map. Each call makes a new object, so two callers
    // asking for the same name don't share state.
    m_factories[name] = [](const Parameter& params) {
        auto p = std::make_shared<T>();
        p->setParameter(params);
        p->setContext(KData());
        return Indicator(p);
    };
}

template <typename T>
void ExtendIndicatorsPlugin::reg_curvepack_with_ref_need_calculate(const std::string& name) {
    m_ref_factories[name] = [](const Indicator& ref, const Parameter& params) {
        auto p = std::make_shared<T>(ref);
        p->setParameter(params);
        p->setContext(ref.getContext());
        // This runs last because calculation reads what the lines above set. An indicator built on
        // IndicatorAggImp, for example, takes "unit" and "ktype" from its parameters and its bars
        // from the context.
        p->calculate();
        return Indicator(p);
    };
}

// The map a name goes into decides which getIndicator overload finds it. IAggFunc and IGroupFunc
// are in neither, since they also need a user function, which a factory has no argument for.
ExtendIndicatorsPlugin::ExtendIndicatorsPlugin() {
    reg_curvepack<IRank>("RANK");
    // The same class is registered again below as "WITHKTYPE", built around a reference. Lookup is
    // by exact spelling, so each name is found only through its own overload.
    reg_curvepack<IWithKType>("IWithKType");
    reg_curvepack<IFixedStartIndex>("FIXED_START_INDEX");
    reg_curvepack<IFixedStartDate>("FIXED_START_DATE");

    reg_curvepack_with_ref_need_calculate<IWithKType>("WITHKTYPE");
    reg_curvepack_with_ref_need_calculate<IAggMean>("AGG_MEAN");
    reg_curvepack_with_ref_need_calculate<IAggCount>("AGG_COUNT");
    reg_curvepack_with_ref_need_calculate<IAggSum>("AGG_SUM");
    reg_curvepack_with_ref_need_calculate<IAggMax>("AGG_MAX");
    reg_curvepack_with_ref_need_calculate<IAggMin>("AGG_MIN");
    reg_curvepack_with_ref_need_calculate<IAggMad>("AGG_MAD");
    reg_curvepack_with_ref_need_calculate<IAggVar>("AGG_VAR");
    reg_curvepack_with_ref_need_calculate<IAggStd>("AGG_STD");
    reg_curvepack_with_ref_need_calculate<IAggMedian>("AGG_MEDIAN");
    reg_curvepack_with_ref_need_calculate<IAggProd>("AGG_PROD");
    reg_curvepack_with_ref_need_calculate<IAggQuantile>("AGG_QUANTILE");
    reg_curvepack_with_ref_need_calculate<IAggVwap>("AGG_VWAP");
    reg_curvepack_with_ref_need_calculate<IAggSample>("AGG_SAMPLE");
    reg_curvepack_with_ref_need_calculate<IAggSampleMax>("AGG_SAMPLE_MAX");
    reg_curvepack_with_ref_need_calculate<IAggSampleMin>("AGG_SAMPLE_MIN");
    reg_curvepack_with_ref_need_calculate<IAggSampleMean>("AGG_SAMPLE_MEAN");
    reg_curvepack_with_ref_need_calculate<IGroupCount>("GROUP_COUNT");
    reg_curvepack_with_ref_need_calculate<IGroupSum>("GROUP_SUM");
    reg_curvepack_with_ref_need_calculate<IGroupMean>("GROUP_MEAN");
    reg_curvepack_with_ref_need_calculate<IGroupProd>("GROUP_PROD");
    reg_curvepack_with_ref_need_calculate<IGroupMin>("GROUP_MIN");
    reg_curvepack_with_ref_need_calculate<IGroupMax>("GROUP_MAX");
}

ExtendIndicatorsPlugin::~ExtendIndicatorsPlugin() = default;

std::string ExtendIndicatorsPlugin::info() const noexcept { return kInfo; }

// The reference is tested before the name, so an empty reference with an unknown name logs only
// the first warning. "RANK" passed here with a valid reference gives the not-found warning, as it
// is registered only without one.
Indicator ExtendIndicatorsPlugin::getIndicator(const std::string& name, const Indicator& ref_ind,
                                               const Parameter& params) {
    if (!ref_ind.getImp()) {
        QVX_WARN("Input ref_ind is null!");
        return Indicator();
    }
    // Using find instead of operator[] keeps an unknown name from adding an empty factory to the
    // map.
    auto it = m_ref_factories.find(name);
    if (it == m_ref_factories.end()) {
        QVX_WARN("Not found indicator: {}", name);
        return Indicator();
    }
    // Nothing is caught here, so an exception thrown while the factory applies parameters or
    // calculates reaches the caller.
    return it->second(ref_ind, params);
}

Indicator ExtendIndicatorsPlugin::getIndicator(const std::string& name, const Parameter& params) {
    auto it = m_factories.find(name);
    if (it == m_factories.end()) {
        QVX_WARN("Not found indicator: {}", name);
        return Indicator();
    }
    return it->second(params);
}

namespace {

// The steps shared by the user-function operations: the reference's context
// reaches the indicator as its "kdata" parameter only, and a "parallel"
// parameter, when the caller gave one, is set to true.
template <typename T>
void applyUserFunctionParams(T& ind, const Indicator& ref_ind, const Parameter& params) {
    // The caller's parameters go in first, so a "kdata" entry among them is replaced by the
    // reference's context on the next line.
    ind.setParameter(params);
    ind.template setParam<KData>("kdata", ref_ind.getContext());
    if (ind.haveParam("parallel")) ind.template setParam<bool>("parallel", true);
}

}  // namespace

Indicator ExtendIndicatorsPlugin::getAggFuncIndicator(const Indicator& ref_ind, AggFunc agg_func,
                                                      const Parameter& params) {
    if (!ref_ind.getImp()) {
        QVX_WARN("Input ref_ind is null!");
        return Indicator();
    }
    // Testing the function before building the indicator means none is ever calculated without
    // one.
    if (!agg_func) {
        QVX_ERROR("Input agg_func is null!");
        return Indicator();
    }
    auto p = std::make_shared<IAggFunc>(ref_ind);
    applyUserFunctionParams(*p, ref_ind, params);
    // The function must be in place before calculate() runs.
    p->setAggFunc(agg_func);
    return p->calculate();
}

// This follows the same steps as getAggFuncIndicator, differing only in the class and the setter,
// so a change to the checks or their order there usually belongs here too.
Indicator ExtendIndicatorsPlugin::getGroupFuncIndicator(const Indicator& ref_ind,
                                                        GroupFunc group_func,
                                                        const Parameter& params) {
    if (!ref_ind.getImp()) {
        QVX_WARN("Input ref_ind is null!");
        return Indicator();
    }
    if (!group_func) {
        QVX_ERROR("Input group_func is null!");
        return Indicator();
    }
    auto p = std::make_shared<IGroupFunc>(ref_ind);
    applyUserFunctionParams(*p, ref_ind, params);
    p->setGroupFunc(group_func);
    return p->calculate();
}

}  // namespace qvx

// This stands outside namespace qvx, hence the qualified class name.
QVX_DEFINE_CREATE_PLUGIN(qvx::ExtendIndicatorsPlugin)
