// The interface of the importer plug-in, which writes K data, markets and
// stock types into ClickHouse.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/KRecord.h"
#include "quanvex/plugin/PluginBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

class QVX_API ImportKDataToClickHousePluginInterface : public PluginBase {
public:
    ImportKDataToClickHousePluginInterface() = default;
    ~ImportKDataToClickHousePluginInterface() override = default;

    virtual bool setConfig(const std::string& host, int port, const std::string& usr,
                           const std::string& pwd, const std::string& baseinfo_db) = 0;
    // The connections' receive and send time-outs, and how long a connect
    // that the server refuses or cuts is tried again (connect_timeout), in
    // whole seconds; the form without it gives it its default.
    virtual bool setTimeouts(int recv_timeout, int send_timeout, int connect_timeout) = 0;
    bool setTimeouts(int recv_timeout, int send_timeout) {
        return setTimeouts(recv_timeout, send_timeout, kDefaultConnectTimeout);
    }
    static constexpr int kDefaultConnectTimeout = 20;
    virtual Datetime getLastDatetime(const std::string& market, const std::string& code,
                                     const std::string& ktype) = 0;
    virtual void addKRecordList(const std::string& market, const std::string& code,
                                const KRecordList& ks, const std::string& ktype) = 0;
    virtual void addTimeLineList(const std::string& market, const std::string& code,
                                 const std::vector<TimeLineRecord>& ts) = 0;
    virtual void addTransList(const std::string& market, const std::string& code,
                              const std::vector<TransRecord>& ts) = 0;
    virtual void updateIndex(const std::string& market, const std::string& code,
                             const std::string& ktype) = 0;
    virtual void remove(const std::string& market, const std::string& code,
                        const std::string& ktype, Datetime start) = 0;
    virtual bool addMarket(const std::string& market, const std::string& name,
                           const std::string& description, const std::string& code,
                           uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                           uint64_t closeTime2) = 0;
    virtual bool addStockType(uint32_t type, const std::string& description, int32_t precision,
                              double tick, double tickValue, double minTradeNumber,
                              double maxTradeNumber) = 0;
};

}  // namespace qvx
