// ImportKDataToClickHouse: the bulkferry plug-in object. It creates the K-data
// schema in "qvx_data", appends K-line, time-line and transaction records
// after the last stored date of a stock, derives the week to year and the
// 15-minute to 2-hour tables, removes records from a date on, and adds market
// and stock-type rows to the base-information database.
//
// The object has no lock of its own: setConfig must not overlap any other
// call. The other operations may run on many threads at once; each holds one
// connection of the pool (at most 20) for its whole run, so any number of
// callers can wait for the pool without waiting on each other.
#pragma once

#include "quanvex/KLinePeriods.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"
#include "quanvex/utilities/ResourcePool.h"

#include <spdlog/common.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvx {

// What names the database in the importer's statements, as the set-up step
// of a missing one says: its fixed K-data database, or the base-information
// database of setConfig.
inline constexpr std::string_view kKDataDbSetting = "the importer's K-data database";
inline constexpr std::string_view kBaseInfoDbSetting = "setConfig's baseinfo_db";

// A market key as stored: upper case, byte by byte.
std::string upperKey(const std::string& s);

// A database name that needs no quoting: a letter or underscore, then
// letters, digits and underscores.
bool isPlainIdentifier(const std::string& s);

class ImportKDataToClickHouse : public ImportKDataToClickHousePluginInterface {
public:
    ImportKDataToClickHouse() = default;
    ~ImportKDataToClickHouse() override;

    std::string info() const noexcept override;

    // Makes a new pool, creates the schema and looks for tables of the older
    // fixed-width layout. Failures after the pool is made are logged; the
    // result is true all the same.
    bool setConfig(const std::string& host, int port, const std::string& usr,
                   const std::string& pwd, const std::string& baseinfo_db) override;
    // The receive and send time-outs of the importer's connections, in whole
    // seconds (300 each until set; 0 waits without end): a server that stays
    // silent, or takes no bytes, for that long fails the operation, which is
    // logged, instead of holding its caller; and connect_timeout (20 until
    // set, and with the form without it; 0 not at all), how long a connect
    // that the server refuses or cuts is tried again, so that a server that
    // restarts is ridden out. They apply to the pools that setConfig makes,
    // and at once to the current one, which is replaced; like setConfig,
    // this must not overlap any other call. A negative value is refused:
    // logged, false, nothing changed.
    using ImportKDataToClickHousePluginInterface::setTimeouts;
    bool setTimeouts(int recv_timeout, int send_timeout, int connect_timeout) override;

    Datetime getLastDatetime(const std::string& market, const std::string& code,
                             const std::string& ktype) override;
    void addKRecordList(const std::string& market, const std::string& code, const KRecordList& ks,
                        const std::string& ktype) override;
    void addTimeLineList(const std::string& market, const std::string& code,
                         const std::vector<TimeLineRecord>& ts) override;
    void addTransList(const std::string& market, const std::string& code,
                      const std::vector<TransRecord>& ts) override;

    void updateIndex(const std::string& market, const std::string& code,
                     const std::string& ktype) override;
    void remove(const std::string& market, const std::string& code, const std::string& ktype,
                Datetime start) override;

    bool addMarket(const std::string& market, const std::string& name,
                   const std::string& description, const std::string& code, uint64_t openTime1,
                   uint64_t closeTime1, uint64_t openTime2, uint64_t closeTime2) override;
    bool addStockType(uint32_t type, const std::string& description, int32_t precision, double tick,
                      double tickValue, double minTradeNumber, double maxTradeNumber) override;

private:
    using ConnectPtr = std::shared_ptr<ClickHouseConnect>;

    ConnectPtr _getConnect();
    // Whether a base-information database is configured and usable in
    // statements; logs why not.
    bool _baseinfoDbReady() const;
    bool _isLegacyTable(const std::string& table) const;

    // The newest stored date of the stock in table, on the given connection:
    // Null when the server answers without rows; failures are thrown.
    Datetime _queryLastDatetime(ClickHouseConnect& conn, const std::string& table,
                                const std::string& market, const std::string& code) const;
    // The same inside an add operation: a failure is logged as
    // getLastDatetime logs it and thrown on, so the add stops.
    Datetime _lastDatetimeForAdd(ClickHouseConnect& conn, const std::string& table,
                                 const std::string& upperMarket, const std::string& code,
                                 const std::string& ktype) const;

    // The frame of the three add operations: the key check for the table's
    // layout (thrown to the caller), then under a guard that logs as failure
    // says, in a record of `where`: the stock's last stored date, a walk over
    // the records after it that counts those convert refuses (false for one
    // that does not fit its columns; logged as `what`), then insert, given
    // the rows, which it makes into Row a batch of 50,000 at a time as it
    // sends them, so that they are never all in memory.
    template <typename Row, typename Record, typename Convert, typename Failure, typename Insert>
    void _addNewer(const spdlog::source_loc& where, const std::string& market,
                   const std::string& code, const std::vector<Record>& records,
                   const KQuery::KType& ktype, const char* what, const Failure& failure,
                   Convert convert, Insert insert);

    // The time-line and transaction appends: one block per call.
    template <typename Record>
    void _addPriceVolList(const spdlog::source_loc& where, const std::string& market,
                          const std::string& code, const std::vector<Record>& ts,
                          const KQuery::KType& ktype, const char* what);

    // Derives the tables of base type ktype, on conn when one is given (the
    // caller's own), else on a connection of its own; failures are logged.
    void _updateIndexOn(ClickHouseConnect* conn, const std::string& market, const std::string& code,
                        const std::string& ktype);
    void _buildDerived(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                       const std::string& ktype, const std::vector<KQuery::KType>& targets);

    // The first add under a market since setConfig looks for its row in the
    // base-information database, and a market without one is told in a
    // warning (its records are stored all the same).
    void _tellMarketWithoutRow(ClickHouseConnect& conn, const std::string& upper);

    // A pool of at most 20 connections made with m_connectParam.
    void _makePool();

    std::unique_ptr<ResourcePool<ClickHouseConnect>> m_pool;
    // The settings of the pool's connections, time-outs included.
    Parameter m_connectParam;
    int m_recvTimeout = 300;
    int m_sendTimeout = 300;
    int m_connectTimeout = kDefaultConnectTimeout;
    std::string baseinfo_db;
    // Per table of qvx_data with a `market` column: true for the older
    // layout with FixedString(2) market and FixedString(6) code.
    std::unordered_map<std::string, bool> m_legacy_tables;
    // The markets looked for by _tellMarketWithoutRow since setConfig.
    std::mutex m_marketsMutex;
    std::unordered_set<std::string> m_marketsLookedUp;
};

}  // namespace qvx
