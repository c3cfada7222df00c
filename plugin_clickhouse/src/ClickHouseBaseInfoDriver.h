// ClickHouseBaseInfoDriver: the host's base-information driver over the
// base-information tables of a ClickHouse database (stocks, stock types,
// markets, holidays, weights, finance data, bond rates).
//
// Every query borrows one connection from the driver's pool for its run and
// gives it back when it ends, so one driver serves many host threads at once;
// the pool's mutex is the only lock. Failures of the database work are logged
// and answered with what was read so far; argument checks throw.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/ResourcePool.h"

#include <spdlog/common.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qvx {

// A trading-session time stored as HHMM; throws qvx::exception for a number
// that is no time of day.
TimeDelta _transTimeDelta(uint64_t time);

class ClickHouseBaseInfoDriver : public BaseInfoDriver {
public:
    ClickHouseBaseInfoDriver();
    ~ClickHouseBaseInfoDriver() override;
    ClickHouseBaseInfoDriver(const ClickHouseBaseInfoDriver&) = delete;
    ClickHouseBaseInfoDriver& operator=(const ClickHouseBaseInfoDriver&) = delete;

    // Makes the pool; connections are opened by the first queries.
    bool _init() override;

    std::vector<StockInfo> getAllStockInfo() override;
    StockInfo getStockInfo(std::string market, const std::string& code) override;
    StockWeightList getStockWeightList(const std::string& market, const std::string& code,
                                       Datetime start, Datetime end) override;
    std::unordered_map<std::string, StockWeightList> getAllStockWeightList() override;
    std::vector<HistoryFinanceInfo> getHistoryFinance(const std::string& market,
                                                      const std::string& code, Datetime start,
                                                      Datetime end) override;
    std::vector<std::pair<uint64_t, std::string>> getHistoryFinanceField() override;
    Parameter getFinanceInfo(const std::string& market, const std::string& code) override;
    MarketInfo getMarketInfo(const std::string& market) override;
    std::vector<MarketInfo> getAllMarketInfo() override;
    std::vector<StockTypeInfo> getAllStockTypeInfo() override;
    StockTypeInfo getStockTypeInfo(uint32_t type) override;
    std::unordered_set<Datetime> getAllHolidays() override;
    std::vector<ZhBond10> getAllZhBond10() override;
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> getAllHistoryFinance(
        const std::atomic<bool>& stop) override;
    // One statement per 4,096 stocks with the bounds of getHistoryFinance;
    // stocks whose keys fail the key check stay out (read on their own, they
    // throw). False after a failed read, which logs nothing.
    bool getHistoryFinanceOfStocks(
        const std::vector<std::pair<std::string, std::string>>& stocks, Datetime start,
        Datetime end,
        std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>& out) override;

    // Every query that the frame caught a failure of counts, whatever it
    // logged (getHistoryFinance and getAllHistoryFinance included).
    ReadStatus readStatus() const override;

private:
    // The query frame: runs one select on a connection borrowed from the pool
    // for its run. A rerun after a broken first run calls onRestart first, so
    // the caller drops what that run gave it. Every standard exception of the
    // work (no pool, no connection, the query after the connection's retry,
    // the conversion of a block) is caught and logged at error level as
    // `failure` says (by default its text alone), in a record of the query's
    // location `where`; others pass on. True when the select ran through;
    // what the callback converted before a failure stays.
    bool _query(const spdlog::source_loc& where, const std::string& sql,
                const ClickHouseConnect::BlockCallback& callback,
                const std::function<void()>& onRestart,
                const FailureLog& failure = FailureLog::plain());
    // The frame around a select whose every row becomes one element of a new
    // Result (a vector or a set): bind gets the block's typed columns
    // (`table` names the table for a wrong type) and gives the record of row i.
    // *ran, when given, tells whether the select ran through.
    template <typename Result, typename Bind>
    Result _queryRows(const spdlog::source_loc& where, const std::string& sql,
                      std::string_view table, Bind bind,
                      const FailureLog& failure = FailureLog::plain(), bool* ran = nullptr);

    // Logs one warning naming the stocks of the stock table that the join
    // with stocktypeinfo passes over (their types have no row there): their
    // count and the missing types.
    void _reportStocksWithoutType();

    std::unique_ptr<ResourcePool<ClickHouseConnect>> m_pool;
    mutable std::mutex m_statusMutex;  // guards m_status
    ReadStatus m_status;
};

}  // namespace qvx
