// Connection settings of the test server and small helpers shared by the
// tests that run against a real ClickHouse server (scripts/with-clickhouse.sh
// starts one and exports QVX_CH_HOST and QVX_CH_PORT).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clickhouse/client.h"

namespace clickhouse::test {

struct ServerAddress {
    std::string host;
    uint16_t port = 0;
};

// The server from QVX_CH_HOST/QVX_CH_PORT, or nothing when unset.
std::optional<ServerAddress> TestServer();

// Options for the default user of the test server.
ClientOptions TestOptions();

// A name unique to this process and call, for tables of one test.
std::string UniqueName(const std::string& prefix);

// Lets the client's session create LowCardinality columns: 18.16 needs
// allow_experimental_low_cardinality_type = 1 for that, which a server of
// stock settings has off; current servers have no such setting or have it on
// and may refuse it, so it is set only where the server lists it as 0.
void AllowLowCardinality(Client& client);

// A loopback TCP port with nothing listening on it.
uint16_t UnusedPort();

// Renders row i of any column as text, for comparing results ("NULL" for a
// NULL, FixedString with its padding as \0, arrays as [a,b]).
std::string CellText(const Column& col, size_t i);

}  // namespace clickhouse::test

#define QVX_REQUIRE_CLICKHOUSE()                                                              \
    do {                                                                                      \
        if (!::clickhouse::test::TestServer()) {                                              \
            GTEST_SKIP() << "QVX_CH_HOST/QVX_CH_PORT not set: run the tests under "           \
                            "scripts/with-clickhouse.sh to have a private ClickHouse server"; \
        }                                                                                     \
    } while (0)
