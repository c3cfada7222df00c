// The interface of a data-driver plug-in: driver factories and the factor
// store's operations.
#pragma once

#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/data/BlockInfoDriver.h"
#include "quanvex/data/KDataDriver.h"
#include "quanvex/indicator/Factor.h"
#include "quanvex/plugin/PluginBase.h"

#include <memory>
#include <string>
#include <vector>

namespace qvx {

// One plug-in object serves as the source of the K-data, block and base-info drivers and as the
// store of factors and factor sets. Lookups and removals identify a factor or set by name together
// with K type, while the save calls take the whole object. The operations are pure virtual, so a
// plug-in must implement them all, and host and plug-in must be built with the same declarations
// in the same order, because calls go through the virtual table.
class QVX_API DataDriverPluginInterface : public PluginBase {
public:
    DataDriverPluginInterface() = default;
    ~DataDriverPluginInterface() override = default;

    virtual KDataDriverPtr getKDataDriver() = 0;
    virtual BlockInfoDriverPtr getBlockInfoDriver() = 0;
    virtual BaseInfoDriverPtr getBaseInfoDriver() = 0;

    virtual bool isValidName(const std::string& name) = 0;
    virtual std::vector<Factor> getAllFactors() = 0;
    virtual std::vector<FactorSet> getAllFactorSets() = 0;
    virtual void updateAllFactorsValues(const KQuery::KType& ktype) = 0;
    virtual bool hasFactor(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual Factor getFactor(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual void saveFactor(const Factor& factor, bool force) = 0;
    virtual void removeFactor(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual void saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                         const std::vector<Datetime>& dates,
                                         const std::vector<double>& values, bool replace) = 0;
    virtual FactorSet getFactorSet(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual void saveFactorSet(const FactorSet& set) = 0;
    virtual void removeFactorSet(const std::string& name, const KQuery::KType& ktype) = 0;
    // The two getValues forms differ in the first argument and in nesting: a set gives a list of
    // indicator lists, a single factor one flat list. The three adjacent bools compile in any
    // order, so keep to align, fill_null, tovalue.
    virtual std::vector<std::vector<Indicator>> getValues(
        const FactorSet& set, const std::vector<Stock>& stocks, const KQuery& query, bool align,
        bool fill_null, bool tovalue, const std::vector<Datetime>& align_dates) = 0;
    virtual std::vector<Indicator> getValues(const Factor& factor, const std::vector<Stock>& stocks,
                                             const KQuery& query, bool align, bool fill_null,
                                             bool tovalue,
                                             const std::vector<Datetime>& align_dates) = 0;
};

}  // namespace qvx
