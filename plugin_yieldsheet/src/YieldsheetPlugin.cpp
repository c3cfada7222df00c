// The yieldsheet plug-in object, its entry point createPlugin, and the
// drawdown and extended performance of a trade manager's account value.
#include "YieldsheetPlugin.h"

#include "Checks.h"

namespace qvx {

namespace {

// Returned exactly as stored: the host receives the doubled braces.
const char* const kInfo =
    R"({{"name":"yieldsheet","version": 1.0,"description":"","author":"quanvex.dev"}})";

}  // namespace

std::string YieldsheetPlugin::info() const noexcept { return kInfo; }

double YieldsheetPlugin::getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                                        const KQuery::KType& ktype) {
    if (!checkTradeManager(tm, QVX_HERE)) return 0.0;
    return 0.0;
}

Performance YieldsheetPlugin::getExtPerformance(const TradeManagerPtr& tm,
                                                const Datetime& datetime,
                                                const KQuery::KType& ktype) {
    Performance result;
    if (!checkTradeManager(tm, QVX_HERE)) return result;
    return result;
}

}  // namespace qvx

QVX_PLUGIN_EXPORT qvx::PluginBase* createPlugin() {
    try {
        return new qvx::YieldsheetPlugin();
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
        return nullptr;
    }
}
