// What the tests of the shared ClickHouse code need from their surroundings:
// the private test server (scripts/with-clickhouse.sh exports QVX_CH_HOST and
// QVX_CH_PORT), connection settings for it, names that no other test process
// uses, and a scratch database that removes itself.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/Parameter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvx::test {

struct ServerAddress {
    std::string host;
    uint16_t port = 0;
};

// The test server, or nothing when the variables are unset.
std::optional<ServerAddress> testServer();

// Settings of a ClickHouseConnect for the test server as user "default"; the
// database "default" unless another is named.
Parameter serverParam(const std::string& db = "default");
// The same settings pointed at another port (a proxy, a closed port).
Parameter paramForPort(int port, const std::string& db = "default");

// prefix_<process id>_<counter>: unique across the test processes that run
// side by side against one server.
std::string uniqueName(const std::string& prefix);

// A loopback port on which nothing listens (the kernel's pick, released).
uint16_t unusedPort();

// Every value of the first column, which must be UInt64.
std::vector<uint64_t> selectUInt64(ClickHouseConnect& conn, const std::string& sql);

// A database of its own for one test, dropped when it goes.
class ScratchDatabase {
public:
    ScratchDatabase();
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    const std::string& name() const { return m_name; }
    ClickHouseConnect& conn() { return m_conn; }

private:
    std::string m_name;
    ClickHouseConnect m_conn;
};

}  // namespace qvx::test

#define QVX_REQUIRE_CLICKHOUSE()                                                       \
    do {                                                                               \
        if (!::qvx::test::testServer()) {                                              \
            GTEST_SKIP() << "QVX_CH_HOST/QVX_CH_PORT not set: run under "              \
                            "scripts/with-clickhouse.sh for a private ClickHouse server"; \
        }                                                                              \
    } while (0)
