// The ledgerlink plug-in object, its entry point createPlugin and its driver
// factories. The factor operations answer "not available" until the factor
// store joins the library; each is one call to replace then.
#include "LedgerlinkPlugin.h"

#include "ClickHouseBaseInfoDriver.h"
#include "ClickHouseBlockDriver.h"
#include "ClickHouseKDataDriver.h"

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <memory>

namespace qvx {

namespace {

// Returned exactly as stored: the host receives the doubled braces.
const char* const kInfo =
    R"({{"name":"ledgerplug","version": 1.0,"description":"","author":"quanvex.dev"}})";

const char* const kNoFactorStore = "factor store is not available";

}  // namespace

std::string LedgerlinkPlugin::info() const noexcept { return kInfo; }

KDataDriverPtr LedgerlinkPlugin::getKDataDriver() {
    return std::make_shared<ClickHouseKDataDriver>();
}

BlockInfoDriverPtr LedgerlinkPlugin::getBlockInfoDriver() {
    return std::make_shared<ClickHouseBlockDriver>();
}

// The process-wide factor driver is replaced here once the factor store
// joins the library.
BaseInfoDriverPtr LedgerlinkPlugin::getBaseInfoDriver() {
    return std::make_shared<ClickHouseBaseInfoDriver>();
}

bool LedgerlinkPlugin::isValidName(const std::string& name) {
    QVX_ERROR(kNoFactorStore);
    return false;
}

std::vector<Factor> LedgerlinkPlugin::getAllFactors() {
    QVX_ERROR(kNoFactorStore);
    return {};
}

std::vector<FactorSet> LedgerlinkPlugin::getAllFactorSets() {
    QVX_ERROR(kNoFactorStore);
    return {};
}

void LedgerlinkPlugin::updateAllFactorsValues(const KQuery::KType& ktype) {
    QVX_ERROR(kNoFactorStore);
}

bool LedgerlinkPlugin::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    QVX_ERROR(kNoFactorStore);
    return false;
}

Factor LedgerlinkPlugin::getFactor(const std::string& name, const KQuery::KType& ktype) {
    QVX_ERROR(kNoFactorStore);
    return Factor();
}

void LedgerlinkPlugin::saveFactor(const Factor& factor, bool force) {
    QVX_ERROR(kNoFactorStore);
}

void LedgerlinkPlugin::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    QVX_ERROR(kNoFactorStore);
}

void LedgerlinkPlugin::saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                               const std::vector<Datetime>& dates,
                                               const std::vector<double>& values,
                                               bool replace) {
    QVX_ERROR(kNoFactorStore);
}

FactorSet LedgerlinkPlugin::getFactorSet(const std::string& name, const KQuery::KType& ktype) {
    QVX_ERROR(kNoFactorStore);
    return FactorSet();
}

void LedgerlinkPlugin::saveFactorSet(const FactorSet& set) { QVX_ERROR(kNoFactorStore); }

void LedgerlinkPlugin::removeFactorSet(const std::string& name, const KQuery::KType& ktype) {
    QVX_ERROR(kNoFactorStore);
}

std::vector<std::vector<Indicator>> LedgerlinkPlugin::getValues(
    const FactorSet& set, const std::vector<Stock>& stocks, const KQuery& query, bool align,
    bool fill_null, bool tovalue, const std::vector<Datetime>& align_dates) {
    QVX_ERROR(kNoFactorStore);
    return {};
}

std::vector<Indicator> LedgerlinkPlugin::getValues(const Factor& factor,
                                                   const std::vector<Stock>& stocks,
                                                   const KQuery& query, bool align,
                                                   bool fill_null, bool tovalue,
                                                   const std::vector<Datetime>& align_dates) {
    QVX_ERROR(kNoFactorStore);
    return {};
}

}  // namespace qvx

QVX_DEFINE_CREATE_PLUGIN(qvx::LedgerlinkPlugin)
