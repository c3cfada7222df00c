// The typed column access, the one-value count and the mutation wait.
#include "common_clickhouse/ClickHouseQueries.h"

#include "common_clickhouse/Backoff.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qvx {

namespace detail {

// Reads single counts from the server with a check of the column type, and builds on that count to
// wait for deletes to finish. A column of an unexpected type ends in a ClickHouseDataError thrown
// from here. The wait repeats one count statement until it gives zero, sleeping a little between
// polls, and throws once the connection's mutation time-out has passed.
void throwColumnType(const clickhouse::Block& block, size_t i, std::string_view table,
                     const std::string& expected) {
    throw ClickHouseDataError(fmt::format("column {} ({}) of {} is {}, expected {}", i,
                                          block.GetColumnName(i), table,
                                          block[i]->Type()->GetName(), expected));
}

std::string expectedTypeName(const clickhouse::Column& sample) { return sample.Type()->GetName(); }

}  // namespace detail

uint64_t selectCount(ClickHouseConnect& conn, const std::string& sql, std::string_view table) {
    uint64_t count = 0;
    conn.select(
        sql,
        [&count, table](const clickhouse::Block& block) {
            // A block can arrive with columns but no rows, and At(0) would then read past the end.
            // Skipping it keeps the count found so far, or 0.
            if (block.GetRowCount() == 0) return;
            count = chColumn<clickhouse::ColumnUInt64>(block, 0, table)->At(0);
        },
        [&count] { count = 0; });
    return count;
}

void waitForMutations(ClickHouseConnect& conn, const std::string& database,
                      const std::vector<std::string>& tables) {
    // An empty list would produce "table in ()", so there is nothing to ask and the server is not
    // contacted.
    if (tables.empty()) return;
    std::string names;
    for (const std::string& t : tables) {
        if (!names.empty()) names += ", ";
        names += chQuote(t);
    }
    // For tables day_k and min_k of qvx_data the filter reads database = 'qvx_data' and table in
    // ('day_k', 'min_k'). The currentDatabase() call must stay unquoted, or it would be compared
    // as plain text.
    const std::string sql = fmt::format(
        "select count() from system.mutations where database = {} and table in ({}) and "
        "is_done = 0",
        database.empty() ? std::string("currentDatabase()") : chQuote(database), names);
    using Clock = std::chrono::steady_clock;
    const auto timeout = conn.mutationTimeout();
    const auto begin = Clock::now();
    const auto deadline = begin + timeout;
    const std::string server = fmt::format("{}:{}", conn.options().host, conn.options().port);
    // A wait past a second says what it waits for, and again every 10 s.
    auto noteAt = begin + std::chrono::seconds(1);
    bool noted = false;
    Backoff pause(std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    // The count comes before the deadline test, so the server is asked at least once, and a zero
    // count ends the wait normally even if the deadline has just passed. The deadline is checked
    // only between polls, so a slow poll can stretch the wait beyond it.
    while (selectCount(conn, sql, "system.mutations") != 0) {
        const auto now = Clock::now();
        if (now >= deadline) {
            QVX_THROW("the deletes on {} did not finish within {} s on {}", names, timeout.count(),
                      server);
        }
        if (now >= noteAt) {
            const double waited =
                std::chrono::duration_cast<std::chrono::duration<double>>(now - begin).count();
            if (!noted) {
                QVX_WARN("Waiting for the deletes on {} to finish on {}: at most {} s in all.",
                         names, server, timeout.count());
            } else {
                QVX_WARN("The deletes on {} still run on {} after {:.0f} s (at most {} s).", names,
                         server, waited, timeout.count());
            }
            noted = true;
            // Counted from now rather than from the previous noteAt, so a poll that took long is
            // not followed by a burst of overdue warnings.
            noteAt = now + std::chrono::seconds(10);
        }
        pause.wait();
    }
    // Only a wait that was announced gets a closing line; short waits stay silent.
    if (noted) {
        QVX_INFO("The deletes on {} have finished on {}.", names, server);
    }
}

}  // namespace qvx
