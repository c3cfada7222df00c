// Helpers of the tests against the private test server (see ChTestEnv.h).
#include "common_clickhouse/testing/ChTestEnv.h"

#include <clickhouse/columns/numeric.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace qvx::test {

// Decides by wording alone, so a change to the text of a wait note has to be made here as well;
// otherwise warningsBesideWaitNotes starts to give counts that depend on timing. The last two
// patterns need both their start and their middle, so a warning that merely begins with "The link
// to " still counts.
bool isWaitNote(const std::string& m) {
    return m.rfind("Waiting for ", 0) == 0 || m.rfind("Still waiting for ", 0) == 0 ||
           m.find(" still runs on ") != std::string::npos ||
           (m.rfind("The deletes on ", 0) == 0 && m.find(" still run on ") != std::string::npos) ||
           (m.rfind("The link to ", 0) == 0 &&
            m.find(" of waiting since its last progress") != std::string::npos);
}

size_t warningsBesideWaitNotes(const LogCapture& log) {
    size_t n = 0;
    for (const LogRecord& r : log.records()) {
        // The level must be exactly warn: records at error level are not part of this count.
        if (r.level == spdlog::level::warn && !isWaitNote(r.message)) ++n;
    }
    return n;
}

std::optional<ServerAddress> testServer() {
    const char* host = std::getenv("QVX_CH_HOST");
    const char* port = std::getenv("QVX_CH_PORT");
    // A variable that is set but blank gives a pointer to a zero byte, not null, hence the tests
    // of the first character.
    if (!host || !port || !*host || !*port) return std::nullopt;
    return ServerAddress{host, static_cast<uint16_t>(std::atoi(port))};
}

clickhouse::ClientOptions clientOptions() {
    auto server = testServer();
    if (!server) throw std::logic_error("no test server");
    return clickhouse::ClientOptions()
        .SetHost(server->host)
        .SetPort(server->port)
        .SetUser("default");
}

Parameter paramForPort(int port, const std::string& db) {
    Parameter p;
    // Falls back to loopback where serverParam throws, so settings for a closed port can be made
    // without a server.
    p.set<std::string>("host", testServer() ? testServer()->host : "127.0.0.1");
    p.set<int>("port", port);
    p.set<std::string>("usr", "default");
    p.set<std::string>("pwd", "");
    p.set<std::string>("db", db);
    return p;
}

Parameter serverParam(const std::string& db) {
    auto server = testServer();
    if (!server) throw std::logic_error("no test server");
    return paramForPort(server->port, db);
}

std::string uniqueName(const std::string& prefix) {
    // The atomic increment gives threads different numbers, starting at 1: process 4711 gets
    // cch_test_4711_1, then cch_test_4711_2.
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind choose a free port, which getsockname then reads back in network byte
    // order.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::vector<uint64_t> selectUInt64(ClickHouseConnect& conn, const std::string& sql) {
    std::vector<uint64_t> out;
    conn.select(
        sql,
        [&](const clickhouse::Block& b) {
            // A result can contain blocks without rows, and such a block may have no columns
            // either, so b[0] is touched only after this check.
            if (b.GetRowCount() == 0) return;
            auto col = b[0]->As<clickhouse::ColumnUInt64>();
            if (!col) throw std::runtime_error("not UInt64: " + b[0]->Type()->GetName());
            out.insert(out.end(), col->GetData().begin(), col->GetData().end());
        },
        [&] { out.clear(); });
    return out;
}

// m_name is declared before m_conn and so is ready first. The connection uses the database
// "default", because the new one does not exist yet; statements sent through conn() must therefore
// qualify their tables with name().
ScratchDatabase::ScratchDatabase(const std::string& prefix)
    : m_name(uniqueName(prefix)), m_conn(serverParam()) {
    m_conn.exec("CREATE DATABASE " + m_name);
}

ScratchDatabase::~ScratchDatabase() {
    try {
        m_conn.exec("DROP DATABASE IF EXISTS " + m_name);
    } catch (...) {
        // A database left behind dies with the private server.
    }
}

}  // namespace qvx::test
