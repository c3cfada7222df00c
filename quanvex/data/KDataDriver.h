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

    // Copies the parameters and initialises the driver.
    bool init(const Parameter& params) {
        m_params = params;
        return _init();
    }
};

}  // namespace qvx
