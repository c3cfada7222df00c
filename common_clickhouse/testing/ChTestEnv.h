// What the tests against the private ClickHouse test server need from their
// surroundings: the server's address (scripts/with-clickhouse.sh exports
// QVX_CH_HOST and QVX_CH_PORT), a skip when it is not there, connection
// settings for it, names that no other test process uses, and a scratch
// database that removes itself. Shared by the tests of common_clickhouse,
// ledgerlink and bulkferry (library qvx_ch_testing).
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/Log.h"
#include "quanvex/Parameter.h"

#include <clickhouse/client.h>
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

// The test server, or nothing when the variables are unset or empty.
std::optional<ServerAddress> testServer();

// Client options for the test server as user "default".
clickhouse::ClientOptions clientOptions();

// Settings of a ClickHouseConnect for the test server as user "default"; the
// database "default" unless another is named. The port is an int.
Parameter serverParam(const std::string& db = "default");
// The same settings pointed at another port (a proxy, a closed port).
Parameter paramForPort(int port, const std::string& db = "default");

// prefix_<process id>_<counter>: unique across the test processes that run
// side by side against one server.
std::string uniqueName(const std::string& prefix);

// A loopback port on which nothing listens (the kernel's pick, released):
// a connect there is refused.
uint16_t unusedPort();

// Every value of the first column, which must be UInt64; the rows of a run
// that broke off are dropped before the second run.
std::vector<uint64_t> selectUInt64(ClickHouseConnect& conn, const std::string& sql);

// Whether a warning is the note of a wait, whose number depends on how long
// the wait lasts (on a busy machine, longer): the wait for a cut insert to
// end ("Waiting for ...", a line every 10 s and one when the server is asked
// to stop it, once it lasts over a second), the wait for delete mutations
// ("Waiting for the deletes on ...", once it lasts over a second, and a line
// every 10 s) and the wait of a write for its link ("The link to ... has
// taken ...").
bool isWaitNote(const std::string& message);

// The warnings of the capture other than the notes of a wait. A test that
// counts the warnings an operation must give counts these.
size_t warningsBesideWaitNotes(const LogCapture& log);

// A database of its own for one test or test suite, named uniqueName(prefix)
// and dropped when the object goes. conn() is a connection of its own to
// the test server, for filling and checking tables.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string& prefix = "cch_test");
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

#define QVX_REQUIRE_CLICKHOUSE()                                                          \
    do {                                                                                  \
        if (!::qvx::test::testServer()) {                                                 \
            GTEST_SKIP() << "QVX_CH_HOST/QVX_CH_PORT not set: run under "                 \
                            "scripts/with-clickhouse.sh for a private ClickHouse server"; \
        }                                                                                 \
    } while (0)
