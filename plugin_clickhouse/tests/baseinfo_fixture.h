// Fixtures of the base-information and block driver tests: the test server
// from the environment, a test database of the test's own with the
// base-information tables, rows written through our client, the drivers
// handed out by the ledgerlink plug-in, and a relay that breaks one link.
#pragma once

#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/data/BlockInfoDriver.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <clickhouse/client.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace baseinfo_test {

struct ServerAddress {
    std::string host;
    uint16_t port = 0;
};

// QVX_CH_HOST and QVX_CH_PORT, or nothing when they are unset.
std::optional<ServerAddress> testServer();

#define BASEINFO_REQUIRE_SERVER()                                                       \
    do {                                                                                \
        if (!::baseinfo_test::testServer()) {                                           \
            GTEST_SKIP() << "QVX_CH_HOST/QVX_CH_PORT not set: run under "               \
                            "scripts/with-clickhouse.sh";                               \
        }                                                                               \
    } while (0)

// One cell of a fixture row: Int32 and Int64 columns take integers, Float64
// columns doubles (or integers), String columns texts.
using Cell = std::variant<int64_t, double, std::string>;
using Row = std::vector<Cell>;

// A database of the test's own ("qvx_test_base_<pid>_<tag>"), dropped when
// the object goes. Rows go in through our client as blocks whose columns
// are typed after the table.
class TestDatabase {
public:
    explicit TestDatabase(const std::string& tag);
    ~TestDatabase();

    const std::string& name() const { return m_name; }
    clickhouse::Client& client() { return *m_client; }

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
    std::string m_name;
    std::unique_ptr<clickhouse::Client> m_client;
};

// The ledgerlink plug-in object, loaded once per test program.
qvx::DataDriverPluginInterface& ledgerlink();

// Driver settings for the test server and the given database; the port can
// be replaced to reach a relay.
qvx::Parameter driverParams(const std::string& db, std::optional<uint16_t> port = {});

// A fresh driver of the plug-in, initialised with the settings.
qvx::BaseInfoDriverPtr baseInfoDriver(const qvx::Parameter& params);
qvx::BlockInfoDriverPtr blockDriver(const qvx::Parameter& params);

// A loopback port on which nothing listens.
uint16_t closedPort();

// A TCP relay on a loopback port to the test server. Its first link is cut,
// both ways, as soon as the server's bytes on it contain `marker` (the bytes
// before the marker still go through); later links pass untouched. It shows
// what a reader makes of a select that breaks after some blocks arrived.
//
// The drivers' connections have no time-outs, so the relay bounds every wait
// of its own: a peer that takes no bytes for a while ends its link, and
// breakLinks ends every link and refuses new ones, which frees a caller
// blocked on the relay. The destructor therefore never waits on a peer.
class CuttingRelay {
public:
    CuttingRelay(const ServerAddress& server, std::string marker);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    uint16_t port() const { return m_port; }
    int links() const { return m_links.load(); }
    bool cut() const { return m_cut.load(); }

    // Closes every link within a moment and stops listening, so that a
    // reconnect is refused at once.
    void breakLinks() { m_stop = true; }

private:
    void acceptLoop();
    void relay(int clientFd, bool cutThisOne);
    int connectToServer();
    bool sendAll(int fd, const char* data, size_t n);

    ServerAddress m_server;
    std::string m_marker;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_links{0};
    std::atomic<bool> m_cut{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
};

}  // namespace baseinfo_test
