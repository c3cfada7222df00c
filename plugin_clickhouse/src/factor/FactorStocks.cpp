// Which stocks a factor's values belong to (see FactorStocks.h).
#include "factor/FactorStocks.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/indicator/imp/IContext.h"

namespace qvx {

// Resolves a factor to its stocks by one order of cases, the standalone stock, then the block,
// then no restriction, which valueStocks and keepsValuesOf must both follow so that a listed stock
// is also accepted.
Stock standaloneStock(const Factor& factor) {
    const auto* context = dynamic_cast<const IContext*>(factor.formula().getImp().get());
    // Also taken when the formula has no implementation: the cast of a null pointer is null.
    if (!context) return Stock();
    const Stock own = context->getIndicator().getContext().getStock();
    if (!own.isNull()) return own;
    const StockList block = factor.block().getStockList();
    return block.empty() ? Stock() : block.front();
}

StockList valueStocks(const Factor& factor) {
    if (is_standalone_context(factor.formula())) {
        const Stock own = standaloneStock(factor);
        if (!own.isNull()) return StockList{own};
    }
    if (factor.block().size() != 0) return factor.block().getStockList();
    return StockManager::instance().getStockList();
}

bool keepsValuesOf(const Factor& factor, const Stock& stock) {
    if (is_standalone_context(factor.formula())) {
        const Stock own = standaloneStock(factor);
        if (!own.isNull()) return own == stock;
    }
    // An empty block accepts the stock without asking the stock manager.
    return factor.block().size() == 0 || factor.block().have(stock);
}

}  // namespace qvx
