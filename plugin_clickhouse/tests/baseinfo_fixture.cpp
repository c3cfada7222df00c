// Fixtures of the base-information and block driver tests (see the header).
#include "baseinfo_fixture.h"

#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/utilities/ParameterAccessors.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace baseinfo_test {

std::optional<ServerAddress> testServer() {
    const char* host = std::getenv("QVX_CH_HOST");
    const char* port = std::getenv("QVX_CH_PORT");
    if (!host || !port || !*host || !*port) return std::nullopt;
    return ServerAddress{host, static_cast<uint16_t>(std::atoi(port))};
}

namespace {

clickhouse::ClientOptions optionsFor(const ServerAddress& server) {
    return clickhouse::ClientOptions().SetHost(server.host).SetPort(server.port);
}

const char* const kBaseTables[] = {
  "CREATE TABLE {db}.stock (market String, code String, name String, type Int32, "
  "valid Int32, startDate Int32, endDate Int32) ENGINE = MergeTree ORDER BY (market, code)",
  "CREATE TABLE {db}.stocktypeinfo (type Int32, precision Int32, tickValue Float64, "
  "tick Float64, minTradeNumber Float64, maxTradeNumber Float64, description String) "
  "ENGINE = MergeTree ORDER BY type",
  "CREATE TABLE {db}.stkfinance (market String, code String, updated_date Int32, "
  "ipo_date Int32, province Float64, industry Float64, zongguben Float64, "
  "liutongguben Float64, guojiagu Float64, faqirenfarengu Float64, farengu Float64, "
  "bgu Float64, hgu Float64, zhigonggu Float64, zongzichan Float64, liudongzichan Float64, "
  "gudingzichan Float64, wuxingzichan Float64, gudongrenshu Float64, liudongfuzhai Float64, "
  "changqifuzhai Float64, zibengongjijin Float64, jingzichan Float64, "
  "zhuyingshouru Float64, zhuyinglirun Float64, yingshouzhangkuan Float64, "
  "yingyelirun Float64, touzishouyu Float64, jingyingxianjinliu Float64, "
  "zongxianjinliu Float64, cunhuo Float64, lirunzonghe Float64, shuihoulirun Float64, "
  "jinglirun Float64, weifenpeilirun Float64, meigujingzichan Float64, baoliu2 Float64) "
  "ENGINE = MergeTree ORDER BY (market, code, updated_date)",
  "CREATE TABLE {db}.stkweight (market String, code String, date Int32, "
  "countAsGift Float64, countForSell Float64, priceForSell Float64, bonus Float64, "
  "countOfIncreasement Float64, totalCount Float64, freeCount Float64, suogu Float64) "
  "ENGINE = MergeTree ORDER BY (market, code, date)",
  "CREATE TABLE {db}.market (market String, name String, description String, code String, "
  "lastDate Int32, openTime1 Int32, closeTime1 Int32, openTime2 Int32, closeTime2 Int32) "
  "ENGINE = MergeTree ORDER BY market",
  "CREATE TABLE {db}.holiday (date Int32) ENGINE = MergeTree ORDER BY date",
  "CREATE TABLE {db}.zh_bond10 (date Int32, value Int64) ENGINE = MergeTree ORDER BY date",
  "CREATE TABLE {db}.historyfinancefield (id Int32, name String) "
  "ENGINE = MergeTree ORDER BY id",
  "CREATE TABLE {db}.historyfinance (market String, code String, file_date Int32, "
  "report_date Int32, values String) ENGINE = MergeTree ORDER BY (market, code, report_date)",
  "CREATE TABLE {db}.block (category String, name String, market_code String) "
  "ENGINE = MergeTree ORDER BY (category, name)",
  "CREATE TABLE {db}.blockindex (category String, name String, index_code String) "
  "ENGINE = MergeTree ORDER BY (category, name)",
};

int64_t asInteger(const Cell& c) {
    if (auto v = std::get_if<int64_t>(&c)) return *v;
    throw std::invalid_argument("fixture cell is not an integer");
}
double asDouble(const Cell& c) {
    if (auto v = std::get_if<double>(&c)) return *v;
    if (auto v = std::get_if<int64_t>(&c)) return static_cast<double>(*v);
    throw std::invalid_argument("fixture cell is not a number");
}
const std::string& asText(const Cell& c) {
    if (auto v = std::get_if<std::string>(&c)) return *v;
    throw std::invalid_argument("fixture cell is not a text");
}

}  // namespace

TestDatabase::TestDatabase(const std::string& tag)
    : m_name(fmt::format("qvx_test_base_{}_{}", ::getpid(), tag)) {
    m_client = std::make_unique<clickhouse::Client>(optionsFor(*testServer()));
    m_client->Execute("DROP DATABASE IF EXISTS " + m_name);
    m_client->Execute("CREATE DATABASE " + m_name);
}

TestDatabase::~TestDatabase() {
    try {
        m_client->Execute("DROP DATABASE IF EXISTS " + m_name);
    } catch (...) {
        // A test database left behind dies with the private server.
    }
}

void TestDatabase::createBaseTables() {
    for (const char* ddl : kBaseTables) exec(fmt::format(fmt::runtime(ddl), fmt::arg("db", m_name)));
}

void TestDatabase::exec(const std::string& sql) { m_client->Execute(sql); }

void TestDatabase::insert(const std::string& table, const std::vector<Row>& rows) {
    std::vector<std::pair<std::string, std::string>> columns;  // name, type
    m_client->Select(
      fmt::format("SELECT name, type FROM system.columns WHERE database = '{}' AND "
                  "table = '{}'",
                  m_name, table),
      [&](const clickhouse::Block& b) {
          if (b.GetRowCount() == 0) return;
          auto name = b[0]->As<clickhouse::ColumnString>();
          auto type = b[1]->As<clickhouse::ColumnString>();
          for (size_t i = 0; i < b.GetRowCount(); ++i) {
              columns.emplace_back(std::string(name->At(i)), std::string(type->At(i)));
          }
      });
    if (columns.empty()) throw std::invalid_argument("no such fixture table: " + table);

    clickhouse::Block block;
    for (size_t c = 0; c < columns.size(); ++c) {
        const std::string& type = columns[c].second;
        clickhouse::ColumnRef col;
        if (type == "String") {
            auto s = std::make_shared<clickhouse::ColumnString>();
            for (const Row& r : rows) s->Append(asText(r.at(c)));
            col = s;
        } else if (type == "Int32") {
            auto v = std::make_shared<clickhouse::ColumnInt32>();
            for (const Row& r : rows) v->Append(static_cast<int32_t>(asInteger(r.at(c))));
            col = v;
        } else if (type == "UInt32") {
            auto v = std::make_shared<clickhouse::ColumnUInt32>();
            for (const Row& r : rows) v->Append(static_cast<uint32_t>(asInteger(r.at(c))));
            col = v;
        } else if (type == "Int64") {
            auto v = std::make_shared<clickhouse::ColumnInt64>();
            for (const Row& r : rows) v->Append(asInteger(r.at(c)));
            col = v;
        } else if (type == "Float64") {
            auto v = std::make_shared<clickhouse::ColumnFloat64>();
            for (const Row& r : rows) v->Append(asDouble(r.at(c)));
            col = v;
        } else {
            throw std::invalid_argument("fixture type not handled: " + type);
        }
        block.AppendColumn(columns[c].first, col);
    }
    m_client->Insert(m_name + "." + table, block);
}

uint64_t TestDatabase::count(const std::string& sqlFromWhere) {
    uint64_t n = 0;
    m_client->Select("SELECT count() " + sqlFromWhere, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) return;
        n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    return n;
}

std::vector<std::string> TestDatabase::texts(const std::string& sql) {
    std::vector<std::string> out;
    m_client->Select(sql, [&](const clickhouse::Block& b) {
        for (size_t r = 0; r < b.GetRowCount(); ++r) {
            std::string line;
            for (size_t c = 0; c < b.GetColumnCount(); ++c) {
                if (c) line += '\t';
                line += b[c]->As<clickhouse::ColumnString>()->At(r);
            }
            out.push_back(line);
        }
    });
    return out;
}

qvx::DataDriverPluginInterface& ledgerlink() {
    // Never unloaded: the drivers it hands out keep their code in it.
    static qvx::PluginManager* manager = new qvx::PluginManager();
    auto* plugin = manager->getPlugin<qvx::DataDriverPluginInterface>("ledgerlink");
    if (!plugin) throw std::runtime_error("the ledgerlink plug-in did not load");
    return *plugin;
}

qvx::Parameter driverParams(const std::string& db, std::optional<uint16_t> port) {
    const ServerAddress server = *testServer();
    qvx::Parameter p;
    p.set<std::string>("host", server.host);
    p.set<std::string>("port", std::to_string(port ? *port : server.port));
    p.set<std::string>("usr", "default");
    p.set<std::string>("pwd", "");
    p.set<std::string>("db", db);
    return p;
}

qvx::BaseInfoDriverPtr baseInfoDriver(const qvx::Parameter& params) {
    // The plug-in reads the stock manager's settings when it hands out a
    // base-information driver; point them at the test server too.
    if (auto server = testServer()) {
        qvx::Parameter managerParams;
        managerParams.set<std::string>("host", server->host);
        managerParams.set<std::string>("port", std::to_string(server->port));
        qvx::StockManager::instance().setBaseInfoDriverParameter(managerParams);
    }
    auto driver = ledgerlink().getBaseInfoDriver();
    driver->init(params);
    return driver;
}

qvx::BlockInfoDriverPtr blockDriver(const qvx::Parameter& params) {
    auto driver = ledgerlink().getBlockInfoDriver();
    driver->init(params);
    return driver;
}

uint16_t closedPort() {
    // Bound and closed again: nothing listens there right afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// Every wait of the relay is cut into slices of this length, so that a stop
// is seen within one of them.
constexpr int kSliceMs = 50;
// A peer that takes no bytes, or a server that does not answer a connect,
// for this long ends the link instead of holding its thread.
constexpr std::chrono::seconds kStallLimit(30);

}  // namespace

CuttingRelay::CuttingRelay(const ServerAddress& server, std::string marker)
    : m_server(server), m_marker(std::move(marker)) {
    // Non-blocking: an accept after poll never waits for a link that went.
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 16) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

CuttingRelay::~CuttingRelay() {
    m_stop = true;
    m_acceptor.join();
    // No thread is added any more; each sees the stop within a slice.
    for (auto& t : m_relays) t.join();
}

void CuttingRelay::acceptLoop() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) <= 0) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) continue;
        const bool first = m_links.fetch_add(1) == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_relays.emplace_back([this, fd, first] { relay(fd, first); });
    }
    // Closed here rather than in the destructor: after breakLinks a
    // reconnect is refused (and one still queued is reset) instead of
    // waiting in the queue for an accept that never comes.
    ::close(m_listenFd);
}

int CuttingRelay::connectToServer() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_server.port);
    ::inet_pton(AF_INET, m_server.host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kSliceMs) <= 0) continue;
            int err = 0;
            socklen_t len = sizeof(err);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
            break;
        }
    }
    ::close(fd);
    return -1;
}

bool CuttingRelay::sendAll(int fd, const char* data, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kStallLimit;
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            n -= static_cast<size_t>(sent);
            deadline = std::chrono::steady_clock::now() + kStallLimit;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (m_stop || std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kSliceMs);
    }
    return true;
}

void CuttingRelay::relay(int clientFd, bool cutThisOne) {
    const int serverFd = connectToServer();
    if (serverFd < 0) {
        ::shutdown(clientFd, SHUT_RDWR);
        ::close(clientFd);
        return;
    }
    // The last server bytes passed on, as long as the marker.
    std::string seen;
    char buf[65536];
    bool open = true;
    while (open && !m_stop) {
        pollfd p[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
        if (::poll(p, 2, kSliceMs) <= 0) continue;
        if (p[0].revents) {
            const ssize_t n = ::recv(clientFd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                (n > 0 && !sendAll(serverFd, buf, static_cast<size_t>(n)))) {
                open = false;
            }
        }
        if (open && p[1].revents) {
            const ssize_t n = ::recv(serverFd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                open = false;
            } else if (n < 0) {
                // Nothing to read after all.
            } else if (!cutThisOne) {
                if (!sendAll(clientFd, buf, static_cast<size_t>(n))) open = false;
            } else {
                // Search the last bytes passed on and this chunk together, so
                // a marker split between two chunks is found too.
                const std::string window = seen + std::string(buf, static_cast<size_t>(n));
                const size_t at = window.find(m_marker);
                const size_t pass = at == std::string::npos
                                      ? static_cast<size_t>(n)
                                      : (at > seen.size() ? at - seen.size() : 0);
                if (pass > 0 && !sendAll(clientFd, buf, pass)) open = false;
                if (at != std::string::npos) {
                    m_cut = true;
                    open = false;
                }
                seen = window.substr(window.size() - std::min(window.size(), m_marker.size()));
            }
        }
    }
    ::shutdown(clientFd, SHUT_RDWR);
    ::close(clientFd);
    ::close(serverFd);
}

}  // namespace baseinfo_test
