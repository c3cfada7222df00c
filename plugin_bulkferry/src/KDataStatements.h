// The statements of the importer on the K-data tables of one stock: its
// last stored date, its rows and the dates they are at, and the inserts of
// new rows, each batch sent once (when an answer is lost, the table's rows at
// each date then tell which rows are stored).
#pragma once

#include "KDataRows.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseQueries.h"

#include <spdlog/common.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvx {

// The stock's rows. In a table of the older layout the server compares a
// FixedString with a shorter literal as unequal, so the keys are compared in
// their zero-padded form there. Both keys have passed checkChStockKeys.
std::string keyCondition(bool legacy, const std::string& market, const std::string& code);

// The newest date (UTC seconds) of the stock's rows in table; false when
// it has none.
bool select_last_date(ClickHouseConnect& conn, const std::string& table, bool legacy,
                      const std::string& market, const std::string& code, uint32_t& out);

// The newest date (UTC seconds) of the stock's rows of table dated before
// `before`, into out; false when it has none there or the answer was not
// read.
bool select_last_date_before(ClickHouseConnect& conn, const std::string& table, bool legacy,
                             const std::string& market, const std::string& code, uint64_t before,
                             uint32_t& out);

// Appends the stock's rows of table (those that meet condition too, when it
// is not empty) in date order.
void select_ch_krows(ClickHouseConnect& conn, const std::string& table, bool legacy,
                     const std::string& market, const std::string& code,
                     const std::string& condition, std::vector<ChKLineRow>& rows);

// Inserts rows [begin, end) as one block: market, code, date, open, high,
// low, close, amount, volume.
void insert_ch_krows(ClickHouseConnect& conn, const std::string& table, const std::string& market,
                     const std::string& code, const std::vector<ChKLineRow>& rows, size_t begin,
                     size_t end, bool legacy);

// The stock's rows at each date (UTC seconds) from first to last at which
// the table holds any.
using DateCounts = std::unordered_map<uint32_t, size_t>;
DateCounts storedCounts(ClickHouseConnect& conn, const std::string& table, bool legacy,
                        const std::string& market, const std::string& code, uint32_t first,
                        uint32_t last);

// The counts of `now` less those of `before` (at least 0).
void subtractCounts(DateCounts& now, const DateCounts& before);

// Walks rows in input order, telling for each whether it is among the first
// `held` rows of its date.
class FirstRowsOfDate {
public:
    explicit FirstRowsOfDate(const DateCounts& held) : m_held(held) {}
    bool operator()(uint32_t date) {
        const auto it = m_held.find(date);
        return it != m_held.end() && m_seen[date]++ < it->second;
    }

private:
    const DateCounts& m_held;
    DateCounts m_seen;
};

// The rows of a list in memory, handed out kInsertBatch at a time, as
// NewerRows hands out those of records.
template <typename Row>
class RowBatches {
public:
    explicit RowBatches(const std::vector<Row>& rows) : m_rows(rows) {}
    bool next(std::vector<Row>& batch) {
        const size_t end = std::min(m_pos + kInsertBatch, m_rows.size());
        batch.assign(m_rows.begin() + static_cast<std::ptrdiff_t>(m_pos),
                     m_rows.begin() + static_cast<std::ptrdiff_t>(end));
        m_pos = end;
        return !batch.empty();
    }
    void rewind() { m_pos = 0; }

private:
    const std::vector<Row>& m_rows;
    size_t m_pos = 0;
};

// All `count` rows that rows.next(batch) hands out (dates first to last) in
// one insert, sent as blocks of up to kInsertBatch rows (objects that
// makeBlock() makes, filled by their fill(market, code, batch)). While one
// block goes out, the next is made on a thread of its own, so that the
// server never waits for the rows to be made. When the answer is lost, the
// rows the table lacks are sent once more, made again from the start
// (rows.rewind()). The server stores a long insert in pieces as it arrives,
// so a link cut in the middle leaves the rows sent before some point: the
// stored rows of a date are its first ones in input order, as many as the
// table holds there now beyond those it held before (`before`: rows in the
// stock's last stored second, which new records of the same second join).
// The count is asked only once the cut insert has ended on the server
// (ClickHouseConnect::insert), so nothing it commits later is missed.
template <typename Row, typename Rows, typename MakeBlock>
void insertRowsOnce(const spdlog::source_loc& where, ClickHouseConnect& conn,
                    const std::string& table, bool legacy, const std::string& market,
                    const std::string& code, Rows& rows, size_t count, uint32_t first,
                    uint32_t last, const DateCounts& before, MakeBlock makeBlock) {
    std::vector<Row> batch;
    auto send = [&](const DateCounts* held) {
        rows.rewind();
        std::optional<FirstRowsOfDate> isHeld;
        if (held) isHeld.emplace(*held);
        // Two blocks: one goes out while the other is made.
        auto blocks = std::array{makeBlock(), makeBlock()};
        std::vector<Row> batches[2];
        // Makes the next block of rows that are to go into blocks[slot], or
        // gives null.
        auto make = [&](size_t slot) -> const clickhouse::Block* {
            std::vector<Row>& b = batches[slot];
            while (rows.next(b)) {
                if (isHeld) {
                    b.erase(std::remove_if(b.begin(), b.end(),
                                           [&](const Row& r) { return (*isHeld)(r.date); }),
                            b.end());
                }
                if (!b.empty()) return &blocks[slot].fill(market, code, b);
            }
            return nullptr;
        };
        size_t slot = 0;
        // Destroyed first: a block being made is done before its buffers go.
        std::future<const clickhouse::Block*> pending;
        // The block made last; the other one starts to be made meanwhile.
        auto nextBlock = [&]() -> const clickhouse::Block* {
            const clickhouse::Block* ready = pending.valid() ? pending.get() : make(slot);
            if (ready) {
                slot ^= 1;
                pending = std::async(std::launch::async, make, slot);
            }
            return ready;
        };
        if (!held) {
            // The first sending holds rows: its first block is made while
            // the statement goes out and the server answers it, and a block
            // without rows names the columns meanwhile.
            const auto names = makeBlock();
            pending = std::async(std::launch::async, make, slot);
            conn.insert(table, names.block(), nextBlock);
        } else {
            const clickhouse::Block* firstBlock = nextBlock();
            if (firstBlock) conn.insert(table, *firstBlock, nextBlock);
        }
        if (pending.valid()) pending.get();
    };
    insertOnceStreamed(
        where, count, send,
        [&] {
            DateCounts now = storedCounts(conn, table, legacy, market, code, first, last);
            subtractCounts(now, before);
            return now;
        },
        [&](const DateCounts& held) {
            size_t n = 0;
            FirstRowsOfDate isHeld(held);
            rows.rewind();
            while (rows.next(batch)) {
                for (const Row& r : batch) n += isHeld(r.date);
            }
            return n;
        },
        market + code);
}

// The rows the table holds in the stock's last stored second (storedUpTo,
// UTC seconds; -1 for none) when the rows to add begin in it.
inline DateCounts heldInLastSecond(ClickHouseConnect& conn, const std::string& table, bool legacy,
                                   const std::string& market, const std::string& code,
                                   int64_t storedUpTo, uint32_t first) {
    return storedUpTo >= int64_t(first)
               ? storedCounts(conn, table, legacy, market, code, first, first)
               : DateCounts();
}

// All new K-line rows of an add in one insert (insertRowsOnce); the survey
// gives their count, their dates and the stock's last stored date.
template <typename Rows, typename Survey>
void insertKLineRows(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, const std::string& market, const std::string& code,
                     Rows& rows, const Survey& survey, bool legacy) {
    const DateCounts before =
        heldInLastSecond(conn, table, legacy, market, code, survey.lastStored, survey.first);
    insertRowsOnce<ChKLineRow>(where, conn, table, legacy, market, code, rows, survey.rows,
                               survey.first, survey.last, before,
                               [legacy] { return KLineBlock(legacy); });
}

// The derived rows in memory, in one insert.
void insertInBatches(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, const std::string& market, const std::string& code,
                     const std::vector<ChKLineRow>& rows, bool legacy);

// All rows of a time-line or transaction add in one insert (insertRowsOnce).
template <typename Rows, typename Survey>
void insertPriceVolRows(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const std::string& market,
                        const std::string& code, Rows& rows, const Survey& survey, bool legacy,
                        bool trans) {
    const DateCounts before =
        heldInLastSecond(conn, table, legacy, market, code, survey.lastStored, survey.first);
    insertRowsOnce<PriceVolRow>(where, conn, table, legacy, market, code, rows, survey.rows,
                                survey.first, survey.last, before,
                                [legacy, trans] { return PriceVolBlock(legacy, trans); });
}

}  // namespace qvx
