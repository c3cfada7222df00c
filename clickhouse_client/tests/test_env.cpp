// Helpers for the tests against a real server (see test_env.h).
#include "test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "clickhouse/columns.h"

namespace clickhouse::test {

std::optional<ServerAddress> TestServer() {
    const char* host = std::getenv("QVX_CH_HOST");
    const char* port = std::getenv("QVX_CH_PORT");
    if (!host || !*host || !port || !*port) return std::nullopt;
    return ServerAddress{host, static_cast<uint16_t>(std::atoi(port))};
}

ClientOptions TestOptions() {
    auto server = TestServer();
    ClientOptions o;
    o.SetHost(server ? server->host : "127.0.0.1")
        .SetPort(server ? server->port : 9000)
        .SetUser("default")
        .SetConnectionRecvTimeout(std::chrono::milliseconds(60000))
        .SetConnectionSendTimeout(std::chrono::milliseconds(60000));
    return o;
}

std::string UniqueName(const std::string& prefix) {
    // The process id separates test processes running at once, and the counter separates calls
    // within one process; being atomic, it gives two threads different numbers.
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

void AllowLowCardinality(Client& client) {
    bool off = false;
    client.Select(
        "SELECT value FROM system.settings WHERE name = 'allow_experimental_low_cardinality_type'",
        [&off](const Block& block) {
            // A block may carry column headers and no rows, so the count is checked before cell 0
            // is read.
            if (block.GetRowCount() > 0) off = CellText(*block[0], 0) == "0";
        });
    if (off) client.Execute("SET allow_experimental_low_cardinality_type = 1");
}

uint16_t UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free port, which getsockname then reads back into addr.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound but never listening: a connect is refused
    return ntohs(addr.sin_port);
}

namespace {

template <typename T>
std::string Number(T v) {
    std::ostringstream os;
    // A stream prints one-byte integers as characters, so they are widened first: uint8_t 65 gives
    // "65", not "A".
    if constexpr (sizeof(T) == 1) {
        os << static_cast<int>(v);
    } else {
        // Seventeen significant digits tell any two different doubles apart; 0.1 becomes
        // 0.10000000000000001.
        os.precision(17);
        os << v;
    }
    return os.str();
}

std::string Escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string CellText(const Column& col, size_t i) {
#define QVX_TRY_NUMBER(T) \
    if (auto c = col.As<ColumnVector<T>>()) return Number(c->At(i));
    QVX_TRY_NUMBER(uint8_t)
    QVX_TRY_NUMBER(uint16_t)
    QVX_TRY_NUMBER(uint32_t)
    QVX_TRY_NUMBER(uint64_t)
    QVX_TRY_NUMBER(int8_t)
    QVX_TRY_NUMBER(int16_t)
    QVX_TRY_NUMBER(int32_t)
    QVX_TRY_NUMBER(int64_t)
    QVX_TRY_NUMBER(float)
    QVX_TRY_NUMBER(double)
#undef QVX_TRY_NUMBER
    if (auto c = col.As<ColumnString>()) return Escaped(c->At(i));
    if (auto c = col.As<ColumnFixedString>()) return Escaped(c->At(i));
    // The prefixes keep a raw day or second count from comparing equal to a plain number, and raw
    // values do not depend on a time zone.
    if (auto c = col.As<ColumnDate>()) return "d" + std::to_string(c->RawAt(i));
    if (auto c = col.As<ColumnDateTime>()) return "t" + std::to_string(c->RawAt(i));
    if (auto c = col.As<ColumnNullable>()) return c->IsNull(i) ? "NULL" : CellText(*c->Nested(), i);
    if (auto c = col.As<ColumnArray>()) {
        // The elements of row i come as a column of their own, so k starts at 0; nested arrays
        // recurse into text such as [[1,2],[3]].
        auto items = c->GetAsColumn(i);
        std::string out = "[";
        for (size_t k = 0; k < items->Size(); ++k) {
            if (k) out += ",";
            out += CellText(*items, k);
        }
        return out + "]";
    }
    if (col.As<ColumnNothing>()) return "nothing";
    return "?" + col.Type()->GetName();
}

}  // namespace clickhouse::test
