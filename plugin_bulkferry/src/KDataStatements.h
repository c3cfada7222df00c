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
#include <cstdint>
#include <functional>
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

// Sends rows of the stock (one block) with send; when the answer is lost,
// the rows the table holds now at their dates, less those it held there
// before (`before`), tell which are stored (a block is stored whole or not
// at all), and only the others are sent once more.
template <typename Row, typename Send>
void insertKDataOnce(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, bool legacy, const std::string& market,
                     const std::string& code, const std::vector<Row>& rows, Send send,
                     const DateCounts& before) {
    if (rows.empty()) return;
    auto stored = [&] {
        const auto [first, last] = std::minmax_element(
            rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.date < b.date; });
        DateCounts now = storedCounts(conn, table, legacy, market, code, first->date, last->date);
        subtractCounts(now, before);
        return now;
    };
    insertOnceBy(
        where, rows, send, stored,
        [](const DateCounts& held) {
            return [isHeld = FirstRowsOfDate(held)](const Row& row) mutable {
                return isHeld(row.date);
            };
        },
        market + code);
}

// Inserts the K-line rows that next(batch) hands out (up to kInsertBatch at a
// time; false when none is left), one insert per batch, in order, each sent
// once (insertKDataOnce). While the server stores a batch, the next one is
// made and put into its block, so that making the rows costs no time of
// their own; two batches and their blocks are all the memory it takes.
// storedUpTo is the stock's last stored date (UTC seconds; -1 for none): a
// batch whose dates reach back to it or to an earlier batch's (a record in
// the last stored second, a date repeated) first asks what the table holds
// at its dates.
template <typename Next>
void insertKLineBatches(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const std::string& market,
                        const std::string& code, bool legacy, int64_t storedUpTo, Next next) {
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
        const auto [low, high] = std::minmax_element(
            batches[cur].begin(), batches[cur].end(),
            [](const ChKLineRow& a, const ChKLineRow& b) { return a.date < b.date; });
        const DateCounts before =
            storedUpTo >= 0 && low->date <= storedUpTo
                ? storedCounts(conn, table, legacy, market, code, low->date, high->date)
                : DateCounts();
        storedUpTo = std::max<int64_t>(storedUpTo, high->date);
        insertKDataOnce(
            where, conn, table, legacy, market, code, batches[cur],
            [&](const std::vector<ChKLineRow>& rows) {
                if (&rows == &batches[cur]) {
                    conn.insert(table, blocks[cur].block(), nullptr, prepared ? nullptr : prepare);
                    return;
                }
                // The rows of a lost answer that the table lacks.
                insert_ch_krows(conn, table, market, code, rows, 0, rows.size(), legacy);
            },
            before);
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
    // Records later within the last stored second are stored in it too.
    const DateCounts before =
        survey.lastStored >= int64_t(survey.first)
            ? storedCounts(conn, table, legacy, market, code, survey.first, survey.first)
            : DateCounts();
    PriceVolBlock block(legacy, trans);
    std::vector<PriceVolRow> batch;
    auto send = [&](const DateCounts* held) {
        rows.rewind();
        std::optional<FirstRowsOfDate> isHeld;
        if (held) isHeld.emplace(*held);
        // The next block of rows that are to go, or null.
        auto nextBlock = [&]() -> const clickhouse::Block* {
            while (rows.next(batch)) {
                if (isHeld) {
                    batch.erase(
                        std::remove_if(batch.begin(), batch.end(),
                                       [&](const PriceVolRow& r) { return (*isHeld)(r.date); }),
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
            DateCounts now =
                storedCounts(conn, table, legacy, market, code, survey.first, survey.last);
            subtractCounts(now, before);
            return now;
        },
        [&](const DateCounts& held) {
            size_t n = 0;
            FirstRowsOfDate isHeld(held);
            rows.rewind();
            while (rows.next(batch)) {
                for (const PriceVolRow& r : batch) n += isHeld(r.date);
            }
            return n;
        },
        market + code);
}

}  // namespace qvx
