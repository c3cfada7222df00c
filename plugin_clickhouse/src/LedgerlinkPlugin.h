// LedgerlinkPlugin: the plug-in object of the ledgerlink library. It holds
// no state: its factories hand out new, unconnected drivers, and its factor
// operations belong to the factor store.
#pragma once

#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <string>
#include <vector>

namespace qvx {

class LedgerlinkPlugin : public DataDriverPluginInterface {
public:
    LedgerlinkPlugin() = default;
    ~LedgerlinkPlugin() override = default;

    std::string info() const noexcept override;

    KDataDriverPtr getKDataDriver() override;
    BlockInfoDriverPtr getBlockInfoDriver() override;
    BaseInfoDriverPtr getBaseInfoDriver() override;

    bool isValidName(const std::string& name) override;
    std::vector<Factor> getAllFactors() override;
    std::vector<FactorSet> getAllFactorSets() override;
    void updateAllFactorsValues(const KQuery::KType& ktype) override;
    bool hasFactor(const std::string& name, const KQuery::KType& ktype) override;
    Factor getFactor(const std::string& name, const KQuery::KType& ktype) override;
    // FactorManager::saveFactor with force as its update: force brings the
    // other stored factors of the K type current first; the save stores the
    // values of the factor's definition whatever force says.
    void saveFactor(const Factor& factor, bool force) override;
    void removeFactor(const std::string& name, const KQuery::KType& ktype) override;
    void saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                 const std::vector<Datetime>& dates,
                                 const std::vector<double>& values, bool replace) override;
    FactorSet getFactorSet(const std::string& name, const KQuery::KType& ktype) override;
    void saveFactorSet(const FactorSet& set) override;
    void removeFactorSet(const std::string& name, const KQuery::KType& ktype) override;
    std::vector<std::vector<Indicator>> getValues(
        const FactorSet& set, const std::vector<Stock>& stocks, const KQuery& query, bool align,
        bool fill_null, bool tovalue, const std::vector<Datetime>& align_dates) override;
    std::vector<Indicator> getValues(const Factor& factor, const std::vector<Stock>& stocks,
                                     const KQuery& query, bool align, bool fill_null, bool tovalue,
                                     const std::vector<Datetime>& align_dates) override;
};

}  // namespace qvx
