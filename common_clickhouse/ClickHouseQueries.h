// What every reader and writer of ClickHouse here needs besides the
// connection: the typed access to a result column, the one-value count, and
// the wait for delete mutations.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"

#include <clickhouse/block.h>
#include <clickhouse/exceptions.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// A result of the server that does not have the shape its statement's reader
// expects (a column of another type, say, when a table was made outside the
// schema). The fault lies with the stored data, not with the caller, so it is
// no clickhouse::ValidationError, which the client keeps for misuse of its API.
class ClickHouseDataError : public clickhouse::Error {
public:
    using clickhouse::Error::Error;
};

namespace detail {
// "column 3 (type) of stocktypeinfo is String, expected Int32"
[[noreturn]] void throwColumnType(const clickhouse::Block& block, size_t i, std::string_view table,
                                  const std::string& expected);
std::string expectedTypeName(const clickhouse::Column& sample);
}  // namespace detail

// Column i of a result block as the client class Col (ColumnString,
// ColumnInt32, ...). Another ClickHouse type throws ClickHouseDataError that
// names the column by position and name, the table the statement reads, the
// type found and the type expected.
template <typename Col>
std::shared_ptr<Col> chColumn(const clickhouse::Block& block, size_t i, std::string_view table) {
    auto typed = block[i]->As<Col>();
    if (!typed) detail::throwColumnType(block, i, table, detail::expectedTypeName(Col()));
    return typed;
}

// Runs a statement whose result is one UInt64 value (a count) and returns
// it; a result without rows gives 0, one of another type throws
// ClickHouseDataError naming the table.
uint64_t selectCount(ClickHouseConnect& conn, const std::string& sql, std::string_view table);

// Waits until the server reports no unfinished mutation of the tables
// (bare names) of database ("" for the connection's current database).
// Deletes on servers before 22.8 are ALTER TABLE ... DELETE mutations that run
// after their statement returns, so a reader that must see the rows gone waits
// here first. Polls system.mutations, pausing from 1 ms up to 100 ms between
// polls; throws qvx::exception once the connection's mutation time-out has
// passed, since 18.16 never reports a failed mutation done and a stuck one
// would hang the caller.
void waitForMutations(ClickHouseConnect& conn, const std::string& database,
                      const std::vector<std::string>& tables);

}  // namespace qvx
