// TableLease: taking, renewing and giving back a wide table's lease by one
// ALTER of the lease table (see FactorLease.h).
#include "factor/FactorLease.h"

#include "factor/FactorSql.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace qvx {

namespace {

using Idempotent = ClickHouseConnect::Idempotent;

// The server's code of "Cannot find column ... to drop": the column that an
// ALTER was to replace is gone, another operation replaced it first.
constexpr int kColumnNotFound = 44;
// The lease table was dropped under the ALTER (by hand): it is made again.
constexpr int kUnknownTable = 60;

const char* const kFree = "free";
const char* const kHeldPrefix = "held until ";

// A holder name no other lease object shares: the process, a random number
// drawn once per process, and a count.
std::string newHolder() {
    static const uint64_t process = std::random_device{}() * 4294967296ull + std::random_device{}();
    static std::atomic<uint64_t> count{0};
    return fmt::format("{}-{:016x}-{}", getpid(), process, ++count);
}

std::string heldToken(uint64_t until, const std::string& holder) {
    return fmt::format("{}{} by {}", kHeldPrefix, until, holder);
}

// The seconds of a held token, 0 for any other text.
uint64_t untilOf(const std::string& token) {
    if (token.rfind(kHeldPrefix, 0) != 0) return 0;
    try {
        return std::stoull(token.substr(std::char_traits<char>::length(kHeldPrefix)));
    } catch (...) {
        return 0;
    }
}

// The lease table's columns and the server's clock.
struct LeaseState {
    std::vector<std::string> columns;
    uint64_t now = 0;
};

LeaseState readLease(ClickHouseConnect& conn, const std::string& leaseTable) {
    LeaseState state;
    conn.select(
        fmt::format("SELECT name, toUInt64(now()) FROM system.columns WHERE "
                    "database=currentDatabase() AND table={}",
                    sqlString(leaseTable)),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.columns");
            auto now = chColumn<clickhouse::ColumnUInt64>(block, 1, "system.columns");
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                state.columns.emplace_back(names->At(i));
                state.now = now->At(i);
            }
        },
        [&] { state = LeaseState(); });
    if (state.columns.empty()) {
        state.now = selectCount(conn, "SELECT toUInt64(now())", "now()");
    }
    return state;
}

bool holds(const LeaseState& state, const std::string& token) {
    return std::find(state.columns.begin(), state.columns.end(), token) != state.columns.end();
}

// Replaces the column `from` of the lease table by `to`; false when `from`
// was gone (another operation replaced it first).
bool replaceToken(ClickHouseConnect& conn, const std::string& leaseTable, const std::string& from,
                  const std::string& to) {
    try {
        conn.exec(fmt::format("ALTER TABLE {} DROP COLUMN {}, ADD COLUMN {} UInt8",
                              sqlIdentifier(leaseTable), sqlIdentifier(from), sqlIdentifier(to)));
        return true;
    } catch (const clickhouse::ServerException& e) {
        if (e.GetCode() == kColumnNotFound || e.GetCode() == kUnknownTable) return false;
        throw;
    } catch (const ClickHouseOutcomeUnknown& e) {
        // The new column is a name of this object's own: found, the ALTER ran.
        const bool done = holds(readLease(conn, leaseTable), to);
        QVX_WARN("{}. Asked again, the lease table {} {}.", logText(e.what(), kLogErrorMax),
                 leaseTable, done ? "was changed" : "was not changed");
        return done;
    }
}

}  // namespace

std::string TableLease::leaseTableOf(const std::string& table) {
    // "factor_day" -> "factor_lease_day": no name that starts with the value
    // table's own, which its rebuild's tables share.
    const std::string prefix = "factor_";
    const std::string rest = table.rfind(prefix, 0) == 0 ? table.substr(prefix.size()) : table;
    return "factor_lease_" + rest;
}

TableLease::TableLease(Connect connect, const std::string& table, std::chrono::seconds timeout)
    : m_connect(std::move(connect)), m_table(table), m_leaseTable(leaseTableOf(table)),
      m_timeout(std::max(timeout, std::chrono::seconds(1))), m_holder(newHolder()) {
    auto pause = std::chrono::milliseconds(5);
    std::string waitedFor;
    for (;;) {
        const std::shared_ptr<ClickHouseConnect> conn = m_connect();
        const LeaseState state = readLease(*conn, m_leaseTable);
        if (state.columns.empty()) {
            // Made with the free lease as its column; an existing table is
            // left as it is.
            conn->exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (`{}` UInt8) ENGINE = MergeTree "
                                   "ORDER BY tuple()",
                                   sqlIdentifier(m_leaseTable), kFree),
                       Idempotent::Yes);
            continue;
        }
        const std::string& current = state.columns.front();
        const uint64_t until = untilOf(current);
        const bool free = current == kFree;
        if (free || until <= state.now) {
            const std::string mine = heldToken(state.now + m_timeout.count(), m_holder);
            if (replaceToken(*conn, m_leaseTable, current, mine)) {
                if (!free) {
                    QVX_WARN(
                        "The lease of {} ran out at {} without being given back ({}): taken "
                        "over.",
                        m_table, until, logText(current));
                }
                m_token = mine;
                m_renewed = std::chrono::steady_clock::now();
                return;
            }
            continue;
        }
        if (waitedFor != current) {
            QVX_INFO("Waiting for {}: another operation changes it ({}).", m_table,
                     logText(current));
            waitedFor = current;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
}

TableLease::~TableLease() {
    try {
        const std::shared_ptr<ClickHouseConnect> conn = m_connect();
        if (!replaceToken(*conn, m_leaseTable, m_token, kFree)) {
            QVX_WARN("The lease of {} had been taken over before it was given back.", m_table);
        }
    } catch (const std::exception& e) {
        QVX_WARN("The lease of {} was not given back ({}); it runs out by itself.", m_table,
                 logText(e.what()));
    } catch (...) {
        QVX_WARN("The lease of {} was not given back; it runs out by itself.", m_table);
    }
}

void TableLease::renewIfDue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::chrono::steady_clock::now() - m_renewed < m_timeout / 4) return;
    renew();
}

void TableLease::confirm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    renew();
}

void TableLease::renew() {
    const std::shared_ptr<ClickHouseConnect> conn = m_connect();
    const LeaseState state = readLease(*conn, m_leaseTable);
    const std::string next = heldToken(state.now + m_timeout.count(), m_holder);
    if (!holds(state, m_token) || !replaceToken(*conn, m_leaseTable, m_token, next)) {
        QVX_THROW(
            "The lease of {} ran out and was taken over by another operation; this one "
            "stops here",
            m_table);
    }
    m_token = next;
    m_renewed = std::chrono::steady_clock::now();
}

}  // namespace qvx
