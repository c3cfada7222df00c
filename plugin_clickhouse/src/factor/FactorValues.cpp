// Stored factor values: keeping the stored factors in step with the host's
// blocks, and the value work of saving and updating.
//
// The value tables are created and named here already, and definitions know
// whether a factor keeps values, but computing and storing the values
// themselves is not built yet: the two value steps say so in a warning and
// leave the tables as they are.
#include "factor/ClickHouseFactorDriver.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/imp/IPriceList.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/Misc.h"

namespace qvx {

void ClickHouseFactorDriver::updateAllFactorsValues(const KQuery::KType& ktype) {
    SpendTimer timer("updateAllFactorsValues", __FILE__, __LINE__);
    try {
        std::vector<Factor> factors = getAllFactors();

        // A factor whose block is a host block (it has a category) follows
        // that block when the host's differs; an unknown block has no
        // category and changes nothing.
        const StockManager& manager = StockManager::instance();
        for (Factor& factor : factors) {
            const Block& stored = factor.block();
            if (stored.category().empty()) continue;
            const Block current = manager.getBlock(stored.category(), stored.name());
            if (current.category().empty() || current == stored) continue;
            factor.block(current);
            _updateFactorBlock(factor);
        }

        std::vector<Factor> selected;
        for (const Factor& factor : factors) {
            const IndicatorImpPtr& imp = factor.formula().getImp();
            if (factor.ktype() == ktype && factor.needSaveValue() && imp &&
                !dynamic_cast<const IPriceList*>(imp.get())) {
                selected.push_back(factor);
            }
        }
        QVX_INFO("Update {} factors values ...", selected.size());
        if (selected.empty()) return;
        _updateStoredValues(selected, ktype);
    } catch (...) {
        logCurrentFailure(QVX_HERE, FailureLog::failed("updateAllFactorsValues"));
    }
}

void ClickHouseFactorDriver::_saveFactorValues(const Factor& factor, const std::string& table,
                                               const Datetime& start) {
    QVX_WARN("Factor values are not stored yet: '{}' ({}) is saved without values in {}",
             factor.name(), factor.ktype(), table);
}

void ClickHouseFactorDriver::_updateStoredValues(const std::vector<Factor>& selected,
                                                 const KQuery::KType& ktype) {
    QVX_WARN("Factor values are not stored yet: the values of {} factors of {} stay as they are",
             selected.size(), ktype);
}

}  // namespace qvx
