// The statements of the importer on the K-data tables of one stock: its
// last stored date, its rows and the dates they are at, and the inserts of
// new rows, each batch sent once (when an answer is lost, the dates the table
// then holds, or its rows at each date, tell which rows are stored).
#pragma once

#include "KDataRows.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseQueries.h"

#include <spdlog/common.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The dates (UTC seconds) from first to last at which the table holds rows
// of the stock.
std::unordered_set<uint32_t> storedDates(ClickHouseConnect& conn, const std::string& table,
                                         bool legacy, const std::string& market,
                                         const std::string& code, uint32_t first, uint32_t last);

// The stock's rows at each date (UTC seconds) from first to last at which
// the table holds any.
std::unordered_map<uint32_t, size_t> storedCounts(ClickHouseConnect& conn, const std::string& table,
                                                  bool legacy, const std::string& market,
                                                  const std::string& code, uint32_t first,
                                                  uint32_t last);

// Sends rows of the stock, all dated after the last date it had, with send;
// when the answer is lost, the dates the table holds now tell which rows are
// stored (a block is stored whole in each partition, and one date's rows in
// one partition), and only the others are sent once more.
template <typename Row, typename Send>
void insertKDataOnce(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, bool legacy, const std::string& market,
                     const std::string& code, const std::vector<Row>& rows, Send send) {
    if (rows.empty()) return;
    auto stored = [&] {
        const auto [first, last] = std::minmax_element(
            rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.date < b.date; });
        return storedDates(conn, table, legacy, market, code, first->date, last->date);
    };
    insertOnce(
        where, rows, send, stored, [](const Row& row) { return row.date; }, market + code);
}

// Inserts the K-line rows that next(batch) hands out (up to kInsertBatch at a
// time; false when none is left), one insert per batch, in order, each sent
// once (insertKDataOnce). While the server stores a batch, the next one is
// made and put into its block, so that making the rows costs no time of
// their own; two batches and their blocks are all the memory it takes.
template <typename Next>
void insertKLineBatches(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const std::string& market,
                        const std::string& code, bool legacy, Next next) {
    KLineBlock blocks[2] = {KLineBlock(legacy), KLineBlock(legacy)};
    std::vector<ChKLineRow> batches[2];
    size_t cur = 0;
    bool have = next(batches[0]);
    if (have) blocks[0].fill(market, code, batches[0]);
    while (have) {
        const size_t following = cur ^ 1;
        bool prepared = false;
        bool more = false;
        const std::function<void()> prepare = [&] {
            prepared = true;
            more = next(batches[following]);
            if (more) blocks[following].fill(market, code, batches[following]);
        };
        insertKDataOnce(
            where, conn, table, legacy, market, code, batches[cur],
            [&](const std::vector<ChKLineRow>& rows) {
                if (&rows == &batches[cur]) {
                    conn.insert(table, blocks[cur].block(), nullptr, prepared ? nullptr : prepare);
                    return;
                }
                // The rows of a lost answer that the table lacks.
                insert_ch_krows(conn, table, market, code, rows, 0, rows.size(), legacy);
            });
        if (!prepared) prepare();
        cur = following;
        have = more;
    }
}

// The batches of rows in memory (derived rows).
void insertInBatches(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, const std::string& market, const std::string& code,
                     const std::vector<ChKLineRow>& rows, bool legacy);

// All rows of a time-line or transaction add in one insert, sent as blocks of
// up to kInsertBatch rows, each made while the server takes the one before;
// when the answer is lost, the rows the table lacks are sent once more, made
// again from the records. A date holds many rows here, and the server stores
// a long insert in pieces as it arrives: a link cut in the middle leaves the
// rows sent before some point, so the stored rows of a date are its first
// ones in input order, as many as the table holds now beyond those it held
// before (rows in the stock's last stored second, which new records of the
// same second join).
template <typename Rows, typename Survey>
void insertPriceVolRows(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const std::string& market,
                        const std::string& code, Rows& rows, const Survey& survey, bool legacy,
                        bool trans) {
    using Counts = std::unordered_map<uint32_t, size_t>;
    const Counts before = survey.joinsLastSecond ? storedCounts(conn, table, legacy, market, code,
                                                                survey.first, survey.first)
                                                 : Counts();
    PriceVolBlock block(legacy, trans);
    std::vector<PriceVolRow> batch;
    // Walks the rows again from the first, telling for each whether it is
    // among the first `held` rows of its date.
    struct HeldRows {
        const Counts& held;
        Counts seen;
        bool operator()(const PriceVolRow& r) {
            const auto it = held.find(r.date);
            return it != held.end() && seen[r.date]++ < it->second;
        }
    };
    auto send = [&](const Counts* held) {
        rows.rewind();
        std::optional<HeldRows> isHeld;
        if (held) isHeld.emplace(HeldRows{*held, {}});
        // The next block of rows that are to go, or null.
        auto nextBlock = [&]() -> const clickhouse::Block* {
            while (rows.next(batch)) {
                if (isHeld) {
                    batch.erase(std::remove_if(batch.begin(), batch.end(), std::ref(*isHeld)),
                                batch.end());
                }
                if (!batch.empty()) return &block.fill(market, code, batch);
            }
            return nullptr;
        };
        const clickhouse::Block* first = nextBlock();
        if (first) conn.insert(table, *first, nextBlock);
    };
    insertOnceStreamed(
        where, survey.rows, send,
        [&] {
            Counts now = storedCounts(conn, table, legacy, market, code, survey.first, survey.last);
            for (const auto& [date, n] : before) {
                auto it = now.find(date);
                if (it == now.end()) continue;
                it->second -= std::min(it->second, n);
            }
            return now;
        },
        [&](const Counts& held) {
            size_t n = 0;
            HeldRows isHeld{held, {}};
            rows.rewind();
            while (rows.next(batch)) {
                for (const PriceVolRow& r : batch) n += isHeld(r);
            }
            return n;
        },
        market + code);
}

}  // namespace qvx
