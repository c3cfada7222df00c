// The ledgerlink plug-in object, its entry point createPlugin and its driver
// factories. The factor operations forward to the factor store (its one
// driver, g_factorDriver); while the host has not asked for a
// base-information driver yet there is none, and they log "factor store is
// not available" and answer neutrally. Saving factors, factor sets and
// price-list values and reading factor values go through FactorManager,
// whose checks and the host's exceptions reach the host.
#include "LedgerlinkPlugin.h"

#include "ClickHouseBaseInfoDriver.h"
#include "ClickHouseBlockDriver.h"
#include "ClickHouseKDataDriver.h"
#include "factor/ClickHouseFactorDriver.h"
#include "factor/FactorManager.h"
#include "factor/FactorNames.h"

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <memory>

namespace qvx {

namespace {

// Returned exactly as stored: the host receives the doubled braces.
const char* const kInfo =
    R"({{"name":"ledgerplug","version": 1.0,"description":"","author":"quanvex.dev"}})";

const char* const kNoFactorStore = "factor store is not available";

// The factor driver, or null after logging that there is none, in a record
// of the operation at where.
ClickHouseFactorDriver* factorStore(const spdlog::source_loc& where) {
    if (!g_factorDriver) getQuanvexLogger()->log(where, spdlog::level::err, kNoFactorStore);
    return g_factorDriver.get();
}

}  // namespace

std::string LedgerlinkPlugin::info() const noexcept { return kInfo; }

KDataDriverPtr LedgerlinkPlugin::getKDataDriver() {
    return std::make_shared<ClickHouseKDataDriver>();
}

BlockInfoDriverPtr LedgerlinkPlugin::getBlockInfoDriver() {
    return std::make_shared<ClickHouseBlockDriver>();
}

// A failure to make the new factor driver passes on, and no base-information
// driver is made.
BaseInfoDriverPtr LedgerlinkPlugin::getBaseInfoDriver() {
    replaceFactorDriver();
    auto driver = std::make_shared<ClickHouseBaseInfoDriver>();
    // The factor store connects on its first use; without settings of the
    // stock manager by then, it takes this driver's.
    g_factorDriver->setBaseInfoDriver(driver);
    return driver;
}

bool LedgerlinkPlugin::isValidName(const std::string& name) { return qvx::isValidName(name); }

std::vector<Factor> LedgerlinkPlugin::getAllFactors() {
    auto* store = factorStore(QVX_HERE);
    return store ? store->getAllFactors() : std::vector<Factor>();
}

std::vector<FactorSet> LedgerlinkPlugin::getAllFactorSets() {
    auto* store = factorStore(QVX_HERE);
    return store ? store->getAllFactorSets() : std::vector<FactorSet>();
}

void LedgerlinkPlugin::updateAllFactorsValues(const KQuery::KType& ktype) {
    if (auto* store = factorStore(QVX_HERE)) store->updateAllFactorsValues(ktype);
}

bool LedgerlinkPlugin::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    auto* store = factorStore(QVX_HERE);
    return store && store->hasFactor(name, ktype);
}

Factor LedgerlinkPlugin::getFactor(const std::string& name, const KQuery::KType& ktype) {
    auto* store = factorStore(QVX_HERE);
    return store ? store->getFactor(name, ktype) : Factor();
}

void LedgerlinkPlugin::saveFactor(const Factor& factor, bool force) {
    if (factorStore(QVX_HERE)) FactorManager::saveFactor(factor, force);
}

void LedgerlinkPlugin::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    if (auto* store = factorStore(QVX_HERE)) store->removeFactor(name, ktype);
}

void LedgerlinkPlugin::saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                               const std::vector<Datetime>& dates,
                                               const std::vector<double>& values, bool replace) {
    if (factorStore(QVX_HERE)) {
        FactorManager::saveSpecialFactorValues(factor, stock, dates, values, replace);
    }
}

FactorSet LedgerlinkPlugin::getFactorSet(const std::string& name, const KQuery::KType& ktype) {
    auto* store = factorStore(QVX_HERE);
    return store ? store->getFactorSet(name, ktype) : FactorSet();
}

void LedgerlinkPlugin::saveFactorSet(const FactorSet& set) {
    if (factorStore(QVX_HERE)) FactorManager::saveFactorSet(set);
}

void LedgerlinkPlugin::removeFactorSet(const std::string& name, const KQuery::KType& ktype) {
    if (auto* store = factorStore(QVX_HERE)) store->removeFactorSet(name, ktype);
}

std::vector<std::vector<Indicator>> LedgerlinkPlugin::getValues(
    const FactorSet& set, const std::vector<Stock>& stocks, const KQuery& query, bool align,
    bool fill_null, bool tovalue, const std::vector<Datetime>& align_dates) {
    if (!factorStore(QVX_HERE)) return {};
    return FactorManager::getValues(set, stocks, query, align, fill_null, tovalue, align_dates);
}

std::vector<Indicator> LedgerlinkPlugin::getValues(const Factor& factor,
                                                   const std::vector<Stock>& stocks,
                                                   const KQuery& query, bool align, bool fill_null,
                                                   bool tovalue,
                                                   const std::vector<Datetime>& align_dates) {
    if (!factorStore(QVX_HERE)) return {};
    return FactorManager::getValues(factor, stocks, query, align, fill_null, tovalue, align_dates);
}

}  // namespace qvx

QVX_DEFINE_CREATE_PLUGIN(qvx::LedgerlinkPlugin)
