// ClickHouseConnect: settings from a Parameter, the reconnect-and-retry-once
// rule shared by every operation, and the statement splitting of execMulti.
#include "common_clickhouse/ClickHouseConnect.h"

#include <chrono>

namespace qvx {

namespace {

// Deletes of a large table can take minutes on a busy server.
constexpr int kDefaultMutationTimeoutSeconds = 600;

// A missing key, or a value of another type, gives the default.
std::string textOr(const Parameter& p, const char* key, const std::string& def) {
    try {
        return p.get<std::string>(key);
    } catch (...) {
        return def;
    }
}

// An int64_t value counts as an integer too.
int intOr(const Parameter& p, const char* key, int def) {
    try {
        return p.get<int>(key);
    } catch (...) {
        return def;
    }
}

// The server refuses a statement of white space alone ("Empty query"), so
// such a piece is no statement at all: the CR that the trim leaves of a
// "\r\n" line end, a tab between two ";".
bool isBlank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

clickhouse::ClientOptions ClickHouseConnect::makeOptions(const Parameter& param) {
    clickhouse::ClientOptions options;
    options.SetHost(textOr(param, "host", "127.0.0.1"))
        // The low 16 bits of the integer: 65536 + 9000 is port 9000.
        .SetPort(static_cast<uint16_t>(intOr(param, "port", 9000)))
        .SetUser(textOr(param, "usr", "default"))
        .SetPassword(textOr(param, "pwd", ""))
        .SetDefaultDatabase(textOr(param, "db", "qvx_base"))
        .SetConnectionRecvTimeout(std::chrono::milliseconds(intOr(param, "recv_timeout", 0)))
        .SetConnectionSendTimeout(std::chrono::milliseconds(intOr(param, "send_timeout", 0)))
        .SetRethrowException(true)
        .SetSendRetries(2)
        .TcpKeepAlive(true);
    return options;
}

ClickHouseConnect::ClickHouseConnect(const Parameter& param)
    : m_options(makeOptions(param)),
      m_mutationTimeout(intOr(param, "mutation_timeout", kDefaultMutationTimeoutSeconds)),
      m_client(std::make_unique<clickhouse::Client>(m_options)) {}

ClickHouseConnect::~ClickHouseConnect() = default;

bool ClickHouseConnect::reconnect() {
    try {
        auto fresh = std::make_unique<clickhouse::Client>(m_options);
        m_client = std::move(fresh);
        return true;
    } catch (...) {
        return false;
    }
}

template <typename Work>
void ClickHouseConnect::retryOnce(Work&& work, const std::function<void()>& onRestart) {
    try {
        work();
        return;
    } catch (...) {
        // The first failure goes to the caller when the server stays away.
        if (!reconnect()) throw;
    }
    if (onRestart) onRestart();
    work();
}

void ClickHouseConnect::select(const std::string& sql, BlockCallback callback,
                               const std::function<void()>& onRestart) {
    retryOnce(
        [&] {
            // Each run gets its own copy of the callback; copies of a callback
            // that captures its result by reference share that result.
            BlockCallback cb = callback;
            m_client->Select(sql, std::move(cb));
        },
        onRestart);
}

void ClickHouseConnect::exec(const clickhouse::Query& query) {
    retryOnce([&] { m_client->Execute(query); });
}

void ClickHouseConnect::insert(const std::string& table, const clickhouse::Block& block) {
    retryOnce([&] { m_client->Insert(table, block); });
}

std::string ClickHouseConnect::trimStatement(const std::string& statement) {
    std::string s = statement;
    const size_t lead = s.find_first_not_of(' ');
    s.erase(0, lead == std::string::npos ? s.size() : lead);
    // One run of each character, in this order: "x \n" keeps its blank.
    for (char c : {' ', '\r', '\n'}) {
        while (!s.empty() && s.back() == c) s.pop_back();
    }
    return s;
}

void ClickHouseConnect::execMulti(const std::string& sql) {
    size_t begin = 0;
    while (true) {
        const size_t end = sql.find(';', begin);
        const std::string piece = trimStatement(
          sql.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (!isBlank(piece)) exec(clickhouse::Query(piece));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
}

}  // namespace qvx
