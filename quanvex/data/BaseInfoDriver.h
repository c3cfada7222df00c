// BaseInfoDriver: the host's interface to the source of its market model:
// stocks, stock types, markets, holidays, weights, finance data, bond rates.
#pragma once

#include "quanvex/BaseInfo.h"
#include "quanvex/Parameter.h"
#include "quanvex/data/DriverBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qvx {

class QVX_API BaseInfoDriver : public DriverBase {
public:
    explicit BaseInfoDriver(const std::string& name) : DriverBase(name) {}
    ~BaseInfoDriver() override = default;

    virtual bool _init() = 0;
    virtual std::vector<StockInfo> getAllStockInfo() = 0;
    virtual StockInfo getStockInfo(std::string market, const std::string& code) = 0;
    virtual StockWeightList getStockWeightList(const std::string& market, const std::string& code,
                                               Datetime start, Datetime end) {
        return {};
    }
    virtual std::unordered_map<std::string, StockWeightList> getAllStockWeightList() { return {}; }
    virtual std::vector<HistoryFinanceInfo> getHistoryFinance(const std::string& market,
                                                              const std::string& code,
                                                              Datetime start, Datetime end) {
        return {};
    }
    virtual std::vector<std::pair<uint64_t, std::string>> getHistoryFinanceField() { return {}; }
    virtual Parameter getFinanceInfo(const std::string& market, const std::string& code) {
        return {};
    }
    virtual MarketInfo getMarketInfo(const std::string& market) = 0;
    virtual std::vector<MarketInfo> getAllMarketInfo() = 0;
    virtual std::vector<StockTypeInfo> getAllStockTypeInfo() = 0;
    virtual StockTypeInfo getStockTypeInfo(uint32_t type) = 0;
    virtual std::unordered_set<Datetime> getAllHolidays() { return {}; }
    virtual std::vector<ZhBond10> getAllZhBond10() { return {}; }
    virtual std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> getAllHistoryFinance(
        const std::atomic<bool>& stop) {
        return {};
    }
    // The finance reports of many stocks in one read, a stand-in's choice:
    // out gets, under the key market followed by code, what
    // getHistoryFinance(market, code, start, end) gives for every stock of
    // `stocks` (market, code) that the driver read, an empty list for one
    // without reports; a stock the driver did not read (keys it refuses) has
    // no entry. False, with out left empty, when the driver has no such read
    // (the default) or the read failed: the caller then reads stock by stock.
    virtual bool getHistoryFinanceOfStocks(
        const std::vector<std::pair<std::string, std::string>>& stocks, Datetime start,
        Datetime end, std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>& out) {
        return false;
    }

    // How the driver's reads went, for the host's check that a load read
    // everything (StockManager::loadData): the reads above log a failure and
    // answer with what they had, so a failure shows only here. `failures`
    // counts the reads that failed since the driver was made, `last` is the
    // text of the latest failure. A driver whose reads cannot fail keeps the
    // default: none.
    struct ReadStatus {
        uint64_t failures = 0;
        std::string last;
    };
    virtual ReadStatus readStatus() const { return {}; }

    bool init(const Parameter& params) {
        m_params = params;
        return _init();
    }
};

using BaseInfoDriverPtr = std::shared_ptr<BaseInfoDriver>;

}  // namespace qvx
