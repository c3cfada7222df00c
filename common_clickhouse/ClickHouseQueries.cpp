// The typed column access, the one-value count and the mutation wait.
#include "common_clickhouse/ClickHouseQueries.h"

#include "common_clickhouse/Backoff.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "quanvex/exception.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qvx {

namespace detail {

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
            if (block.GetRowCount() == 0) return;
            count = chColumn<clickhouse::ColumnUInt64>(block, 0, table)->At(0);
        },
        [&count] { count = 0; });
    return count;
}

void waitForMutations(ClickHouseConnect& conn, const std::string& database,
                      const std::vector<std::string>& tables) {
    if (tables.empty()) return;
    std::string names;
    for (const std::string& t : tables) {
        if (!names.empty()) names += ", ";
        names += chQuote(t);
    }
    const std::string sql = fmt::format(
        "select count() from system.mutations where database = {} and table in ({}) and "
        "is_done = 0",
        database.empty() ? std::string("currentDatabase()") : chQuote(database), names);
    const auto timeout = conn.mutationTimeout();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Backoff pause(std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    while (selectCount(conn, sql, "system.mutations") != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QVX_THROW("the deletes on {} did not finish within {} s", names, timeout.count());
        }
        pause.wait();
    }
}

}  // namespace qvx
