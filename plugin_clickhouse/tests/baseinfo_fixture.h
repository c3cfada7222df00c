// Fixtures of the base-information and block driver tests: a test database
// of the test's own with the base-information tables, rows written through
// our client, and the drivers handed out by the ledgerlink plug-in. The
// server's address, the skip and the link-breaking relay come from
// common_clickhouse/testing.
#pragma once

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"
#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/data/BlockInfoDriver.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <clickhouse/client.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace baseinfo_test {

using qvx::test::TcpProxy;
using qvx::test::testServer;
using qvx::test::unusedPort;

// One cell of a fixture row: Int32 and Int64 columns take integers, Float64
// columns doubles (or integers), String columns texts.
using Cell = std::variant<int64_t, double, std::string>;
using Row = std::vector<Cell>;

// A database of the test's own ("qvx_test_base_<tag>_<pid>_<n>"), dropped
// when the object goes. Rows go in through a connection of its own as blocks
// whose columns are typed after the table.
class TestDatabase {
public:
    explicit TestDatabase(const std::string& tag);

    const std::string& name() const { return m_db.name(); }

    // Every base-information and block table, empty, with the column types
    // the drivers read.
    void createBaseTables();
    void exec(const std::string& sql);
    // Rows in the table's column order.
    void insert(const std::string& table, const std::vector<Row>& rows);
    uint64_t count(const std::string& sqlFromWhere);
    // The rows of a select as tab-separated texts, for comparing table state.
    std::vector<std::string> texts(const std::string& sql);

private:
    qvx::test::ScratchDatabase m_db;
};

// The ledgerlink plug-in object, loaded once per test program.
qvx::DataDriverPluginInterface& ledgerlink();

// Driver settings for the test server and the given database; the port can
// be replaced to reach a relay.
qvx::Parameter driverParams(const std::string& db, std::optional<uint16_t> port = {});
// Driver settings for a port where nothing listens, whose refused connects
// are tried again for a second only (connect_timeout 1).
qvx::Parameter unreachableParams(const std::string& db);

// A fresh driver of the plug-in, initialised with the settings.
qvx::BaseInfoDriverPtr baseInfoDriver(const qvx::Parameter& params);
qvx::BlockInfoDriverPtr blockDriver(const qvx::Parameter& params);

}  // namespace baseinfo_test
