// ClickHouseKDataDriver: serves K-line, time-line and transaction records of
// the host from the K-data tables of a ClickHouse database, one stock at a
// time or a whole K-line table at once.
//
// A driver holds one connection and takes no lock: it serves one thread at
// a time, and clone gives an unconnected driver for another thread.
#pragma once

#include "quanvex/data/KDataDriver.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvx {

class ClickHouseConnect;

class ClickHouseKDataDriver : public KDataDriver {
public:
    ClickHouseKDataDriver();
    ~ClickHouseKDataDriver() override;

    KDataDriverPtr clone() override;
    // Connects with the settings "host", "port", "usr", "pwd" and "db"
    // (defaults written back into the driver's parameters); throws when the
    // server cannot be reached or the driver was initialised before.
    bool _init() override;
    bool driverTraitA() const override { return false; }
    bool driverTraitB() const override { return true; }
    size_t getCount(const std::string& market, const std::string& code,
                    const KQuery::KType& ktype) override;
    bool getIndexRangeByDate(const std::string& market, const std::string& code,
                             const KQuery& query, size_t& out_start, size_t& out_end) override;
    KRecordList getKRecordList(const std::string& market, const std::string& code,
                               const KQuery& query) override;
    TimeLineList getTimeLineList(const std::string& market, const std::string& code,
                                 const KQuery& query) override;
    TransList getTransList(const std::string& market, const std::string& code,
                           const KQuery& query) override;
    bool driverTraitC() const override { return true; }
    std::unordered_map<std::string, KRecordList> loadAllKRecordList(
        const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) override;
    // The K-line records of a date query for many stocks in one statement
    // over the type's table (or one per 4,096 stocks), with the window that
    // getKRecordList sends for that query; the stocks whose keys fail the
    // key check stay out (read on their own, they throw). False for a
    // time-line, transaction or index query, a type without a table, an
    // empty window, or a failed read.
    bool getKRecordListOfStocks(const std::vector<std::pair<std::string, std::string>>& stocks,
                                const KQuery& query,
                                std::unordered_map<std::string, KRecordList>& out) override;

    // The table of a K-line type: "timeline", "transdata", or the type's
    // name in lower case with "_k" ("DAY" gives "day_k"). Only the tables of
    // the K-data schema are named; any other type gives "", so that no
    // caller's text ever becomes part of a statement.
    static std::string _getTableName(const KQuery::KType& ktype);

private:
    // The table of the type, or "" with an error logged.
    static std::string tableOrLog(const KQuery::KType& ktype);

    // Index positions count from the end when negative; the open end is
    // Null<int64_t>(). The type is one that _getTableName knows.
    KRecordList _getKRecordList(const std::string& market, const std::string& code,
                                const KQuery::KType& ktype, int64_t start, int64_t end);
    KRecordList _getKRecordList(const std::string& market, const std::string& code,
                                const KQuery::KType& ktype, Datetime start, Datetime end);
    // Appends the stored rows [first, last) of the stock's count rows in the
    // type's table.
    void readStoredRange(const std::string& market, const std::string& code,
                         const KQuery::KType& ktype, int64_t count, int64_t first, int64_t last,
                         KRecordList& result);

    KRecordList _getTimeLineListAsKRecord(const std::string& market, const std::string& code,
                                          const KQuery& query);
    KRecordList _getTransListAsKRecord(const std::string& market, const std::string& code,
                                       const KQuery& query);

    TimeLineList _getTimeLineListByIndex(const std::string& market, const std::string& code,
                                         const KQuery& query);
    TimeLineList _getTimeLineListByDate(const std::string& market, const std::string& code,
                                        const KQuery& query);
    KRecordList _getTimeLineListByIndexAsKRecord(const std::string& market, const std::string& code,
                                                 const KQuery& query);
    KRecordList _getTimeLineListByDateAsKRecord(const std::string& market, const std::string& code,
                                                const KQuery& query);
    TransList _getTransListByIndex(const std::string& market, const std::string& code,
                                   const KQuery& query);
    TransList _getTransListByDate(const std::string& market, const std::string& code,
                                  const KQuery& query);
    KRecordList _getTransListByIndexAsRecord(const std::string& market, const std::string& code,
                                             const KQuery& query);
    KRecordList _getTransListByDateAsKRecord(const std::string& market, const std::string& code,
                                             const KQuery& query);

    using KRecordMap = std::unordered_map<std::string, KRecordList>;
    KRecordMap _getAllKRecordList(const KQuery::KType& ktype, const Datetime& start,
                                  const std::atomic<bool>& stop);
    KRecordMap _getAllTimeLineAsKRecordList(const KQuery::KType& ktype, const Datetime& start,
                                            const std::atomic<bool>& stop);
    KRecordMap _getAllTransAsKRecordList(const KQuery::KType& ktype, const Datetime& start,
                                         const std::atomic<bool>& stop);

    // The connection; throws when _init has not run.
    ClickHouseConnect& client();

    std::unique_ptr<ClickHouseConnect> m_client;
};

}  // namespace qvx
