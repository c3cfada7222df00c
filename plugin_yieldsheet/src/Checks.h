// Argument checks shared by the analytics operations. A failed check is
// logged at error level under the operation that called it (the `where` of
// its call site) and the operation returns its empty result.
#pragma once

#include "quanvex/Log.h"
#include "quanvex/trade/TradeManagerBase.h"

#ifndef QVX_HERE
// The source location of the enclosing function, for records logged by a
// helper on its caller's behalf.
#define QVX_HERE \
    ::spdlog::source_loc { __FILE__, __LINE__, QVX_FUNCTION }
#endif

namespace qvx {

// False, with "tm is null!" logged, for a null trade manager.
inline bool checkTradeManager(const TradeManagerPtr& tm, const spdlog::source_loc& where) {
    if (tm) return true;
    getQuanvexLogger()->log(where, spdlog::level::err, "tm is null!");
    return false;
}

}  // namespace qvx
