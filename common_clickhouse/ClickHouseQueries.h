// What every reader and writer of ClickHouse here needs besides the
// connection: the typed access to a result column, the one-value count, the
// wait for delete mutations, and the insert that leaves one copy of each row
// when its answer is lost.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/Log.h"

#include <clickhouse/block.h>
#include <clickhouse/exceptions.h>

#include <fmt/format.h>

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
// would hang the caller. A wait not over after a second logs a warning
// naming the tables, the server and the bound, and a line every 10 s after.
void waitForMutations(ClickHouseConnect& conn, const std::string& database,
                      const std::vector<std::string>& tables);

// Sends rows so that the table ends with one copy of each, also when the
// link fails after they were sent and before the server's answer
// (ClickHouseOutcomeUnknown): send(nullptr) sends all `rows` of them; when
// its answer is lost, stored() asks the table for the keys of the rows it
// holds now, among rows that only this send can have written (each row has a
// key that no row stored before has), held(keys) counts the rows whose key is
// among them, and send(&keys) sends the others once more. The rows need not
// be in memory: send and held may make them again as they go. A warning in a
// record of `where` says what was lost and what was sent again, naming the
// rows as `whose` ("SH600000", "market SZ"). Any other failure is thrown; a
// failure of stored() or of the second send is thrown as clickhouse::Error
// that says what the table was seen to hold. An insert that the server could
// not be seen to end (ClickHouseInsertNotEnded) is not sent again: when the
// server answers, the table is asked how many of the rows it holds so far,
// and the exception thrown again says it.
template <typename Send, typename Stored, typename Held>
void insertOnceStreamed(const spdlog::source_loc& where, size_t rows, Send send, Stored stored,
                        Held held, const std::string& whose) {
    try {
        send(nullptr);
        return;
    } catch (const ClickHouseOutcomeUnknown& e) {
        std::string kept_text;
        size_t kept = 0;
        // A failure from here on says what the table was seen to hold.
        decltype(stored()) keys;
        try {
            keys = stored();
            kept = held(keys);
        } catch (const std::exception& asked) {
            throw clickhouse::Error(
                fmt::format("{}; asking the table which of these {} rows of {} it holds failed "
                            "too ({}): it may hold any of them, and none was sent again",
                            e.what(), rows, whose, asked.what()));
        }
        getQuanvexLogger()->log(
            where, spdlog::level::warn,
            "{}. Asked again, the table holds {} of these {} rows of {}; the other {} were sent "
            "once more.",
            e.what(), kept, rows, whose, rows - kept);
        if (kept == rows) return;
        try {
            send(&keys);
        } catch (const std::exception& again) {
            throw clickhouse::Error(fmt::format(
                "{}; the table held {} of the {} rows of {} before the other {} were sent once "
                "more",
                again.what(), kept, rows, whose, rows - kept));
        }
    } catch (const ClickHouseInsertNotEnded& e) {
        // Not sent again; the table is asked what it holds when the server
        // answers, for the caller's record.
        if (!e.serverAnswered()) {
            throw ClickHouseInsertNotEnded(
                fmt::format("{}; the server did not answer, so how many of these {} rows of {} "
                            "the table holds is not known",
                            e.what(), rows, whose),
                false);
        }
        std::string holds;
        try {
            holds = fmt::format(
                "asked now, the table holds {} of these {} rows of {} (more may "
                "come while the insert ends there)",
                held(stored()), rows, whose);
        } catch (const std::exception& asked) {
            holds =
                fmt::format("asking the table which of these {} rows of {} it holds failed ({})",
                            rows, whose, asked.what());
        }
        throw ClickHouseInsertNotEnded(fmt::format("{}; {}", e.what(), holds), true);
    }
}

// insertOnceStreamed of rows in memory: send(rows) sends them; after a lost
// answer, heldBy(keys) gives a test that, asked of each row in order, tells
// whether the row is among those stored, and send(others) sends the rest.
template <typename Row, typename Send, typename Stored, typename HeldBy>
void insertOnceBy(const spdlog::source_loc& where, const std::vector<Row>& rows, Send send,
                  Stored stored, HeldBy heldBy, const std::string& whose) {
    using Keys = decltype(stored());
    insertOnceStreamed(
        where, rows.size(),
        [&](const Keys* held) {
            if (!held) {
                send(rows);
                return;
            }
            auto isHeld = heldBy(*held);
            std::vector<Row> missing;
            for (const Row& row : rows) {
                if (!isHeld(row)) missing.push_back(row);
            }
            send(missing);
        },
        stored,
        [&](const Keys& held) {
            auto isHeld = heldBy(held);
            size_t n = 0;
            for (const Row& row : rows) n += isHeld(row);
            return n;
        },
        whose);
}

// insertOnceBy where the rows sent again are those whose key(row) is not
// among the keys stored() finds.
template <typename Row, typename Send, typename Stored, typename KeyOf>
void insertOnce(const spdlog::source_loc& where, const std::vector<Row>& rows, Send send,
                Stored stored, KeyOf key, const std::string& whose) {
    insertOnceBy(
        where, rows, send, stored,
        [&key](const auto& held) {
            return [&held, &key](const Row& row) { return held.count(key(row)) != 0; };
        },
        whose);
}

}  // namespace qvx
