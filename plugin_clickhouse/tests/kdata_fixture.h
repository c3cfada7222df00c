// Helpers of the ledgerlink tests: the ledgerlink plug-in loaded by name as
// the host loads it, a private test database with the K-data tables, rows
// written through our client, and drivers connected to that database. The
// server's address, the skip and the link-breaking relay come from
// common_clickhouse/testing.
#pragma once

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/Datetime.h"
#include "quanvex/data/KDataDriver.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <clickhouse/client.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kdata_test {

using qvx::test::TcpProxy;
using qvx::test::testServer;
using qvx::test::unusedPort;

// The ledgerlink plug-in object, loaded once per process through the host's
// plug-in manager; null (with a test failure) when it cannot be loaded.
qvx::DataDriverPluginInterface* ledgerlink();

// A K-line row as stored: prices in thousandths, amount in ten-thousandths,
// volume in thousandths, date in UTC seconds.
struct StoredKLine {
    uint32_t date;
    uint32_t open, high, low, close;
    uint64_t amount, volume;
};

// A time-line or transaction row as stored (buyorsell only in transactions).
struct StoredTick {
    uint32_t date;
    uint32_t price, vol;
    uint8_t buyorsell = 0;
};

// The records the driver must make of stored rows.
qvx::KRecord expectedKRecord(const StoredKLine& r);
qvx::TimeLineRecord expectedTimeLine(const StoredTick& r);
qvx::TransRecord expectedTrans(const StoredTick& r);
qvx::KRecord expectedTimeLineAsK(const StoredTick& r);
qvx::KRecord expectedTransAsK(const StoredTick& r);

uint32_t secondsOf(const qvx::Datetime& d);

// A database of its own for one test suite ("qvx_test_kdata_<tag>_<pid>_<n>"),
// so that test programs can run side by side on one server; dropped when the
// object goes.
class TestDatabase {
public:
    explicit TestDatabase(const std::string& tag);

    const std::string& name() const { return m_db.name(); }
    qvx::ClickHouseConnect& conn() { return m_db.conn(); }
    void exec(const std::string& sql);

    // The fourteen K-data tables, as the importer creates them.
    void createKDataTables();
    void insertKLines(const std::string& table, const std::string& market, const std::string& code,
                      const std::vector<StoredKLine>& rows);
    void insertTimeLine(const std::string& market, const std::string& code,
                        const std::vector<StoredTick>& rows);
    void insertTrans(const std::string& market, const std::string& code,
                     const std::vector<StoredTick>& rows);

private:
    qvx::test::ScratchDatabase m_db;
};

// A new K-data driver from the plug-in, with its parameters set for the
// database (not yet initialised when init is false).
qvx::KDataDriverPtr newDriver(const std::string& db, bool init = true);
qvx::KDataDriverPtr newDriver(const std::string& db, const std::string& host, uint16_t port,
                              bool init = true);

}  // namespace kdata_test
