// KDataDriver: the host's interface to a source of K-line, time-line and
// transaction records. One driver serves one thread at a time; clone gives
// another one for another thread.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/KRecord.h"
#include "quanvex/data/DriverBase.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvx {

class KDataDriver;
using KDataDriverPtr = std::shared_ptr<KDataDriver>;

class QVX_API KDataDriver : public DriverBase {
public:
    explicit KDataDriver(const std::string& name) : DriverBase(name) {}
    virtual ~KDataDriver() = default;

    virtual KDataDriverPtr clone() = 0;
    virtual bool _init() = 0;
    virtual bool driverTraitA() const { return false; }
    virtual bool driverTraitB() const { return false; }
    virtual size_t getCount(const std::string& market, const std::string& code,
                            const KQuery::KType& ktype) {
        return 0;
    }
    virtual bool getIndexRangeByDate(const std::string& market, const std::string& code,
                                     const KQuery& query, size_t& out_start, size_t& out_end) {
        return false;
    }
    virtual KRecordList getKRecordList(const std::string& market, const std::string& code,
                                       const KQuery& query) {
        return {};
    }
    // A view of records the driver keeps in memory, if it keeps any.
    virtual bool tryGetKRecordView(const std::string& market, const std::string& code,
                                   const KQuery& query, const KRecord** out_data,
                                   size_t* out_count) {
        return false;
    }
    virtual TimeLineList getTimeLineList(const std::string& market, const std::string& code,
                                         const KQuery& query) {
        return {};
    }
    virtual TransList getTransList(const std::string& market, const std::string& code,
                                   const KQuery& query) {
        return {};
    }
    virtual bool driverTraitC() const { return false; }
    virtual std::unordered_map<std::string, KRecordList> loadAllKRecordList(
        const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
        return {};
    }
    // The K-line records of one date query for many stocks in one read, a
    // stand-in's choice (the host's bulk load reads from a date on only):
    // out gets, under the key market followed by code, the records that
    // getKRecordList(market, code, query) gives for every stock of `stocks`
    // (market, code) that the driver read, an empty list for one without
    // records in the range; a stock the driver did not read (keys it
    // refuses) has no entry. False, with out left empty, when the driver has
    // no such read for the query (the default) or the read failed: the
    // caller then reads stock by stock.
    virtual bool getKRecordListOfStocks(
        const std::vector<std::pair<std::string, std::string>>& stocks, const KQuery& query,
        std::unordered_map<std::string, KRecordList>& out) {
        return false;
    }

    // Copies the parameters and initialises the driver.
    bool init(const Parameter& params) {
        m_params = params;
        return _init();
    }
};

}  // namespace qvx
