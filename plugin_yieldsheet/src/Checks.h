// Argument checks shared by the analytics operations. A failed check is
// logged at error level under the operation that called it (the `where` of
// its call site) and the operation returns its empty result.
#pragma once

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/trade/TradeManagerBase.h"

namespace qvx {

// False, with "tm is null!" logged, for a null trade manager.
inline bool checkTradeManager(const TradeManagerPtr& tm, const spdlog::source_loc& where) {
    if (tm) return true;
    getQuanvexLogger()->log(where, spdlog::level::err, "tm is null!");
    return false;
}

}  // namespace qvx
