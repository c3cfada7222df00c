// TableLease: taking, renewing and giving back a wide table's lease by one
// ALTER of the lease table (see FactorLease.h).
#include "factor/FactorLease.h"

#include "factor/FactorSql.h"

#include "common_clickhouse/Backoff.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
#include <set>
#include <vector>

namespace qvx {

namespace {

using Idempotent = ClickHouseConnect::Idempotent;

const char* const kFree = "free";
const char* const kHeldPrefix = "held until ";
const char* const kHeldBy = " by ";

// A holder name no other lease object shares and that tells where it runs:
// the host, the process, a random number drawn once per process, a count;
// and its tag, the same without the host: "<pid>_<16 hex digits>_<count>".
struct Identity {
    std::string holder;
    std::string tag;
};

Identity newIdentity() {
    static const std::string host = [] {
        char name[256] = {0};
        if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == 0) return std::string("host");
        return std::string(name);
    }();
    static const uint64_t process = std::random_device{}() * 4294967296ull + std::random_device{}();
    static std::atomic<uint64_t> count{0};
    const uint64_t n = ++count;
    return Identity{fmt::format("{}-{}-{:016x}-{}", host, getpid(), process, n),
                    fmt::format("{}_{:016x}_{}", getpid(), process, n)};
}

bool isTag(const std::string& text) {
    // digits "_" 16 lower-case hex digits "_" digits
    const size_t first = text.find('_');
    if (first == 0 || first == std::string::npos) return false;
    const size_t second = first + 17;
    if (second >= text.size() - 1 || text[second] != '_') return false;
    const auto digits = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    };
    for (size_t i = first + 1; i < second; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return digits(0, first) && digits(second + 1, text.size());
}

std::string heldToken(uint64_t until, const std::string& holder) {
    return fmt::format("{}{}{}{}", kHeldPrefix, until, kHeldBy, holder);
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

// The holder of a held token, the whole text for any other.
std::string holderOf(const std::string& token) {
    const size_t by = token.find(kHeldBy);
    return token.rfind(kHeldPrefix, 0) == 0 && by != std::string::npos
               ? token.substr(by + std::char_traits<char>::length(kHeldBy))
               : token;
}

std::string utcText(uint64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32] = {0};
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
    return text;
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

std::string renameStatementOf(const std::string& from, const std::string& to) {
    return fmt::format("RENAME TABLE {} TO {}", sqlIdentifier(from), sqlIdentifier(to));
}

bool holds(const LeaseState& state, const std::string& token) {
    return std::find(state.columns.begin(), state.columns.end(), token) != state.columns.end();
}

void createLeaseTable(ClickHouseConnect& conn, const std::string& leaseTable,
                      const std::string& column) {
    conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ({} UInt8) ENGINE = MergeTree "
                          "ORDER BY tuple()",
                          sqlIdentifier(leaseTable), sqlIdentifier(column)),
              Idempotent::Yes);
}

// Replaces the column `from` of the lease table by `to`; false when `from`
// was gone (another operation replaced it first, or the table went). Which
// it was is read from the lease table after a failed ALTER, whatever the
// server's code: a failure with `from` still in place throws.
bool replaceToken(ClickHouseConnect& conn, const std::string& leaseTable, const std::string& from,
                  const std::string& to) {
    try {
        conn.exec(fmt::format("ALTER TABLE {} DROP COLUMN {}, ADD COLUMN {} UInt8",
                              sqlIdentifier(leaseTable), sqlIdentifier(from), sqlIdentifier(to)));
        return true;
    } catch (const clickhouse::ServerException&) {
        const LeaseState state = readLease(conn, leaseTable);
        if (holds(state, to)) return true;
        if (!holds(state, from)) return false;
        throw;
    } catch (const ClickHouseOutcomeUnknown& e) {
        // The new column is a name of this object's own: found, the ALTER ran.
        const bool done = holds(readLease(conn, leaseTable), to);
        QVX_WARN("{}. Asked again, the lease table {} {}.", logText(e.what(), kLogErrorMax),
                 leaseTable, done ? "was changed" : "was not changed");
        return done;
    }
}

// The leases the process holds, given back when the process exits normally.
struct Registry {
    std::mutex mutex;
    std::set<TableLease*> leases;
    ~Registry();
};
// Set once the registry is gone: a lease destroyed later leaves it alone.
std::atomic<bool> g_registryGone{false};

Registry& registry() {
    static Registry r;
    return r;
}

Registry::~Registry() {
    TableLease::giveBackAll();
    g_registryGone = true;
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
      m_timeout(std::max(timeout, std::chrono::seconds(1))) {
    const Identity me = newIdentity();
    m_holder = me.holder;
    m_tag = me.tag;
    Backoff pause(std::chrono::milliseconds(5), std::chrono::milliseconds(500));
    std::string waitedFor;
    auto lastLog = std::chrono::steady_clock::time_point();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ClickHouseConnect& conn = connection();
        const LeaseState state = readLease(conn, m_leaseTable);
        if (state.columns.empty()) {
            // Made with the free lease as its column; an existing table is
            // left as it is.
            createLeaseTable(conn, m_leaseTable, kFree);
            continue;
        }
        const std::string& current = state.columns.front();
        const uint64_t until = untilOf(current);
        const bool free = current == kFree;
        if (free || until <= state.now) {
            const std::string mine = heldToken(state.now + m_timeout.count() + 1, m_holder);
            if (replaceToken(conn, m_leaseTable, current, mine)) {
                if (!free) {
                    QVX_WARN(
                        "The lease of {} ran out at {} without being given back ({}): taken "
                        "over.",
                        m_table, until, logText(current));
                }
                m_token = mine;
                m_renewed = std::chrono::steady_clock::now();
                break;
            }
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (waitedFor != current || now - lastLog >= kWaitLogInterval) {
            QVX_INFO(
                "Waiting for {}: another operation changes it ({} holds its lease until {} UTC, "
                "{} s from now by the server's clock).",
                m_table, logText(holderOf(current)), utcText(until), until - state.now);
            waitedFor = current;
            lastLog = now;
        }
        lock.unlock();
        pause.wait();
        lock.lock();
    }
    // The fence, then the lease confirmed: a holder stopped before its fence
    // stood finds its lease gone here, and its late fence goes again.
    try {
        raiseFence(connection());
        renew();
    } catch (...) {
        if (!m_lost) giveBack();
        dropFence();
        throw;
    }
    lock.unlock();
    {
        std::lock_guard<std::mutex> reg(registry().mutex);
        registry().leases.insert(this);
    }
    m_renewer = std::thread([this] { renewals(); });
}

std::string TableLease::fenceStem() const { return m_leaseTable + "_fence"; }

std::string TableLease::fenceTable() const { return fenceStem() + "_" + m_tag; }

bool TableLease::isTaggedName(const std::string& name, const std::string& stem) {
    if (name == stem) return true;
    return name.size() > stem.size() + 1 && name.compare(0, stem.size(), stem) == 0 &&
           name[stem.size()] == '_' && isTag(name.substr(stem.size() + 1));
}

void TableLease::raiseFence(ClickHouseConnect& conn) {
    const std::string stem = fenceStem();
    std::vector<std::string> fences;
    conn.select(
        fmt::format("SELECT name FROM system.tables WHERE database=currentDatabase() AND "
                    "startsWith(name, {})",
                    sqlString(stem + "_")),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.tables");
            for (size_t i = 0; i < block.GetRowCount(); ++i) fences.emplace_back(names->At(i));
        },
        [&] { fences.clear(); });
    // This holder's fence first: the others' go by renames fenced with it,
    // so a holder stopped here past its lease drops no fence of the holder
    // that took over.
    const std::string own = fenceTable();
    conn.exec(
        fmt::format("CREATE TABLE IF NOT EXISTS {} (x UInt8) ENGINE = Memory", sqlIdentifier(own)),
        Idempotent::Yes);
    for (const std::string& name : fences) {
        // A fence put aside by a swap that was cut off ends in "_swap"; one
        // on its way out, in "_gone".
        const auto ends = [&](const char* end) {
            return name.size() > 5 && name.compare(name.size() - 5, 5, end) == 0;
        };
        const std::string bare =
            ends("_swap") || ends("_gone") ? name.substr(0, name.size() - 5) : name;
        if (!isTaggedName(bare, stem) || bare == stem || bare == own) continue;
        const std::string gone = own + "_gone";
        try {
            conn.exec(fmt::format("RENAME TABLE {0} TO {1}, {2} TO {3}, {1} TO {0}",
                                  sqlIdentifier(own), sqlIdentifier(own + "_swap"),
                                  sqlIdentifier(name), sqlIdentifier(gone)));
        } catch (const clickhouse::ServerException&) {
            const auto [fenceThere, asideThere] = fenceStands(conn);
            if (!fenceThere && !asideThere) {
                m_lost = true;
                throw LeaseLost(fmt::format(
                    "The lease of {} was taken over before this holder's fence stood: it "
                    "changed nothing; this operation stops here",
                    m_table));
            }
            if (asideThere && !fenceThere) conn.exec(renameStatementOf(own + "_swap", own));
            // Gone meanwhile (another holder's cleanup): nothing to drop.
            if (selectCount(conn,
                            fmt::format("SELECT count() FROM system.tables WHERE "
                                        "database=currentDatabase() AND name={}",
                                        sqlString(name)),
                            "system.tables") == 0) {
                continue;
            }
            throw;
        }
        conn.exec("DROP TABLE IF EXISTS " + sqlIdentifier(gone), Idempotent::Yes);
    }
}

void TableLease::dropFence() {
    // Best effort: a fence left behind goes with the next holder's.
    guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
        for (const std::string& name : {fenceTable(), fenceTable() + "_swap"}) {
            connection().exec("DROP TABLE IF EXISTS " + sqlIdentifier(name), Idempotent::Yes);
        }
    });
}

bool TableLease::lostNow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lost) return true;
    try {
        renew();
    } catch (const LeaseLost&) {
        return true;
    } catch (...) {
        m_conn.reset();
    }
    return m_lost;
}

std::pair<bool, bool> TableLease::fenceStands(ClickHouseConnect& conn) {
    const std::string fence = fenceTable();
    const std::string aside = fence + "_swap";
    bool fenceThere = false;
    bool asideThere = false;
    conn.select(
        fmt::format("SELECT name FROM system.tables WHERE database=currentDatabase() AND "
                    "name IN ({}, {})",
                    sqlString(fence), sqlString(aside)),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.tables");
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                fenceThere = fenceThere || names->At(i) == fence;
                asideThere = asideThere || names->At(i) == aside;
            }
        },
        [&] { fenceThere = asideThere = false; });
    return {fenceThere, asideThere};
}

void TableLease::markLost(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost = true;
    }
    throw LeaseLost(message);
}

void TableLease::fencedInsert(ClickHouseConnect& conn, const std::string& target,
                              const std::string& columns, const std::string& staging,
                              const std::string& condition) {
    // The fence is read by an IN subquery of the statement itself: a fence
    // that is gone fails the statement before any row is written.
    const std::string sql = fmt::format(
        "INSERT INTO {0} ({1}) SELECT {1} FROM {2} WHERE toUInt64(0) IN (SELECT count() FROM "
        "{3}){4}",
        sqlIdentifier(target), columns, sqlIdentifier(staging), sqlIdentifier(fenceTable()),
        condition.empty() ? "" : " AND (" + condition + ")");
    try {
        conn.execInsert(sql);
    } catch (const clickhouse::ServerException&) {
        const auto [fenceThere, asideThere] = fenceStands(conn);
        if (!fenceThere && !asideThere) {
            markLost(fmt::format(
                "The lease of {} was taken over before this holder's fenced insert into {} "
                "ran: the insert changed nothing; this operation stops here",
                m_table, target));
        }
        throw;
    }
}

void TableLease::fencedRename(ClickHouseConnect& conn,
                              const std::vector<std::pair<std::string, std::string>>& pairs,
                              bool again) {
    const std::string fence = fenceTable();
    const std::string aside = fence + "_swap";
    std::string sql =
        fmt::format("RENAME TABLE {} TO {}", sqlIdentifier(fence), sqlIdentifier(aside));
    for (const auto& [from, to] : pairs) {
        sql += fmt::format(", {} TO {}", sqlIdentifier(from), sqlIdentifier(to));
    }
    sql += fmt::format(", {} TO {}", sqlIdentifier(aside), sqlIdentifier(fence));
    try {
        conn.exec(sql);
    } catch (const clickhouse::ServerException&) {
        const auto [fenceThere, asideThere] = fenceStands(conn);
        if (!fenceThere && !asideThere) {
            markLost(fmt::format(
                "The lease of {} was taken over before this holder's fenced rename ran: the "
                "rename changed nothing; this operation stops here",
                m_table));
        }
        // Cut off after the fence went aside (by this statement, or by one
        // before whose answer was lost): it is put back, and the renames
        // run once more when the fence alone had gone aside.
        if (asideThere && !fenceThere) {
            conn.exec(renameStatementOf(aside, fence));
            if (!again) {
                fencedRename(conn, pairs, true);
                return;
            }
        }
        throw;
    }
}

TableLease::~TableLease() {
    if (!g_registryGone) {
        std::lock_guard<std::mutex> reg(registry().mutex);
        registry().leases.erase(this);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_renewer.joinable()) m_renewer.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The fence first: the lease is free only once it is gone.
    dropFence();
    if (m_lost) {
        if (!m_token.empty()) {
            QVX_WARN("The lease of {} had been taken over before it was given back.", m_table);
        }
        return;
    }
    giveBack();
}

void TableLease::giveBackAll() {
    std::lock_guard<std::mutex> reg(registry().mutex);
    for (TableLease* lease : registry().leases) {
        {
            std::lock_guard<std::mutex> lock(lease->m_mutex);
            lease->dropFence();
            if (!lease->m_lost) lease->giveBack();
            lease->m_lost = true;
            lease->m_stop = true;
        }
        lease->m_wake.notify_all();
        // Stopped: it waits for nothing but the mutex, released above.
        if (lease->m_renewer.joinable() &&
            lease->m_renewer.get_id() != std::this_thread::get_id()) {
            lease->m_renewer.join();
        }
    }
    registry().leases.clear();
}

ClickHouseConnect& TableLease::connection() {
    if (!m_conn) m_conn = m_connect();
    return *m_conn;
}

void TableLease::giveBack() {
    // A fresh connection for the second try: the first one's link may be
    // what broke. Only the second try's failure is logged.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failure = [&] {
            if (attempt == 0) return FailureLog::quiet();
            return FailureLog{
                fmt::format("The lease of {} was not given back (", m_table),
                fmt::format("The lease of {} was not given back; it runs out by itself.", m_table),
                true, "); it runs out by itself.",
                [](std::string_view what) { return logText(what); }}
                .at(spdlog::level::warn);
        };
        bool replaced = false;
        if (guardedRun(QVX_HERE, failure, [&] {
                if (attempt > 0) m_conn.reset();
                replaced = replaceToken(connection(), m_leaseTable, m_token, kFree);
            })) {
            if (!replaced) {
                QVX_WARN("The lease of {} had been taken over before it was given back.", m_table);
            }
            m_token.clear();
            return;
        }
    }
}

void TableLease::renewals() {
    const auto interval = std::max<std::chrono::steady_clock::duration>(
        m_timeout / 4, std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> lock(m_mutex);
    auto next = m_renewed + interval;
    while (!m_stop && !m_lost) {
        if (m_wake.wait_until(lock, next, [&] { return m_stop; })) break;
        if (m_lost) break;
        if (std::chrono::steady_clock::now() < m_renewed + interval) {
            next = m_renewed + interval;  // renewed by confirm meanwhile
            continue;
        }
        try {
            renew();
            next = m_renewed + interval;
        } catch (const std::exception& e) {
            if (m_lost) break;
            // Tried again soon on a fresh connection; the operation learns of
            // a lease taken over meanwhile at its next renewal.
            QVX_WARN("The lease of {} could not be renewed ({}); it is tried again.", m_table,
                     logText(e.what(), kLogErrorMax));
            m_conn.reset();
            next = std::chrono::steady_clock::now() +
                   std::min<std::chrono::steady_clock::duration>(interval, std::chrono::seconds(1));
        } catch (...) {
            m_conn.reset();
            next = std::chrono::steady_clock::now() + interval;
        }
    }
}

void TableLease::renewIfDue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lost) renew();  // throws
    // The renewals run on their own; only when they have failed for half the
    // lease's time is it renewed here.
    if (std::chrono::steady_clock::now() - m_renewed < m_timeout / 2) return;
    renew();
}

void TableLease::confirm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lost) renew();  // throws
    try {
        renew();
    } catch (const std::exception&) {
        if (m_lost) throw;
        m_conn.reset();  // once more, on a fresh connection
        renew();
    }
}

void TableLease::renew() {
    if (m_lost) {
        throw LeaseLost(fmt::format(
            "The lease of {} ran out and was taken over by another operation, or was given back "
            "as the process exits; this one stops here",
            m_table));
    }
    ClickHouseConnect& conn = connection();
    LeaseState state = readLease(conn, m_leaseTable);
    const std::string next = heldToken(state.now + m_timeout.count() + 1, m_holder);
    if (state.columns.empty()) {
        // The lease table went (dropped by hand): made again, with this
        // lease as its column, unless another operation has made it first.
        createLeaseTable(conn, m_leaseTable, next);
        state = readLease(conn, m_leaseTable);
        bool mine = holds(state, next);
        if (!mine && state.columns == std::vector<std::string>{kFree}) {
            mine = replaceToken(conn, m_leaseTable, kFree, next);
        }
        if (mine) {
            QVX_WARN("The lease table {} was gone: it is made again, holding the lease of {}.",
                     m_leaseTable, m_table);
            m_token = next;
            m_renewed = std::chrono::steady_clock::now();
            return;
        }
        m_lost = true;
        renew();  // throws
    }
    if (!holds(state, m_token) || !replaceToken(conn, m_leaseTable, m_token, next)) {
        m_lost = true;
        renew();  // throws
    }
    m_token = next;
    m_renewed = std::chrono::steady_clock::now();
}

}  // namespace qvx
