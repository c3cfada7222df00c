// The rows that the importer stores and the blocks that carry them: the
// conversion of host records into stored units (prices in thousandths,
// amounts in ten-thousandths, UTC seconds), the insert blocks of K-line and of
// time-line and transaction rows, whose columns keep their memory from one
// batch to the next, and the walk over the records of an add that are newer
// than the stock's last stored date.
#pragma once

#include "common_clickhouse/ClickHouseKData.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/KRecord.h"

#include <clickhouse/block.h>
#include <clickhouse/columns.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace qvx {

// Rows per insert block.
constexpr size_t kInsertBatch = 50000;
// Widths of the keys in tables of the older layout.
constexpr size_t kLegacyMarketWidth = 2;
constexpr size_t kLegacyCodeWidth = 6;

// std::llround of x for -0.5 < x < 9.2e18 (the nearest integer, halves away
// from zero), without the library call, which took as long as the rest of
// the conversion. x - t is exact: below 2^52 t is 0 or within a factor of
// two of x, and from 2^52 on x is a whole number.
inline uint64_t roundHalfAway(double x) {
    const long long t = static_cast<long long>(x);
    return static_cast<uint64_t>(t + (x - static_cast<double>(t) >= 0.5 ? 1 : 0));
}

// The nearest integer of value * scale (halves away from zero) when it lies
// in [0, max]; a negative, too large or NaN value does not fit.
inline bool toScaled(double value, double scale, uint64_t max, uint64_t& out) {
    const double x = value * scale;
    if (!(x > -0.5) || !(x < 9.2e18)) return false;
    const uint64_t r = roundHalfAway(x);
    if (r > max) return false;
    out = r;
    return true;
}

inline bool toScaled32(double value, double scale, uint32_t& out) {
    uint64_t v = 0;
    if (!toScaled(value, scale, std::numeric_limits<uint32_t>::max(), v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

inline bool toChKLineRow(const KRecord& k, ChKLineRow& r) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return toChSeconds(k.datetime, r.date) && toScaled32(k.openPrice, kStoredPriceScale, r.open) &&
           toScaled32(k.highPrice, kStoredPriceScale, r.high) &&
           toScaled32(k.lowPrice, kStoredPriceScale, r.low) &&
           toScaled32(k.closePrice, kStoredPriceScale, r.close) &&
           toScaled(k.transAmount, kStoredAmountScale, kMax, r.amount) &&
           toScaled(k.transCount, kStoredVolumeScale, kMax, r.volume);
}

// A stored time-line or transaction row (the direction only for transactions).
struct PriceVolRow {
    uint32_t date = 0;
    uint32_t price = 0;
    uint32_t vol = 0;
    uint8_t direct = 0;
};

template <typename Record>
bool toPriceVolRow(const Record& t, PriceVolRow& r) {
    if (!toChSeconds(t.datetime, r.date) || !toScaled32(t.price, kStoredPriceScale, r.price) ||
        !toScaled32(t.vol, 1.0, r.vol)) {
        return false;
    }
    if constexpr (std::is_same_v<Record, TransRecord>) {
        r.direct = static_cast<uint8_t>(static_cast<uint32_t>(t.direct) & 0xff);
    }
    return true;
}

// The market or code column of an insert: the one key in every row, as String
// or, in a table of the older layout, as FixedString of the legacy width.
class KeyColumn {
public:
    KeyColumn(bool legacy, size_t width) {
        if (legacy) {
            m_fixed = std::make_shared<clickhouse::ColumnFixedString>(width);
        } else {
            m_text = std::make_shared<clickhouse::ColumnString>();
        }
    }
    clickhouse::ColumnRef column() const {
        return m_fixed ? clickhouse::ColumnRef(m_fixed) : clickhouse::ColumnRef(m_text);
    }
    // The value in each of the rows: stored and sent as one value repeated.
    void fill(const std::string& value, size_t rows) {
        if (m_fixed) {
            m_fixed->Clear();
            m_fixed->AppendRepeated(value, rows);
        } else {
            m_text->Clear();
            m_text->AppendRepeated(value, rows);
        }
    }

private:
    std::shared_ptr<clickhouse::ColumnFixedString> m_fixed;
    std::shared_ptr<clickhouse::ColumnString> m_text;
};

// The block of one K-line insert: market, code, date, open, high, low,
// close, amount, volume. Its columns keep their memory from one batch to the
// next.
class KLineBlock {
public:
    // Its block holds its own columns: it is never copied.
    KLineBlock(const KLineBlock&) = delete;
    KLineBlock& operator=(const KLineBlock&) = delete;
    explicit KLineBlock(bool legacy)
        : m_market(legacy, kLegacyMarketWidth), m_code(legacy, kLegacyCodeWidth) {
        m_block.AppendColumn("market", m_market.column());
        m_block.AppendColumn("code", m_code.column());
        m_block.AppendColumn("date", m_date);
        m_block.AppendColumn("open", m_open);
        m_block.AppendColumn("high", m_high);
        m_block.AppendColumn("low", m_low);
        m_block.AppendColumn("close", m_close);
        m_block.AppendColumn("amount", m_amount);
        m_block.AppendColumn("volume", m_volume);
    }

    // Rows [begin, end) of rows, or all of them.
    const clickhouse::Block& fill(const std::string& market, const std::string& code,
                                  const std::vector<ChKLineRow>& rows, size_t begin = 0,
                                  size_t end = std::numeric_limits<size_t>::max()) {
        end = std::min(end, rows.size());
        const size_t n = end - begin;
        m_market.fill(market, n);
        m_code.fill(code, n);
        auto& date = m_date->GetWritableData();
        auto& open = m_open->GetWritableData();
        auto& high = m_high->GetWritableData();
        auto& low = m_low->GetWritableData();
        auto& close = m_close->GetWritableData();
        auto& amount = m_amount->GetWritableData();
        auto& volume = m_volume->GetWritableData();
        for (auto* v : {&open, &high, &low, &close}) v->resize(n);
        date.resize(n);
        amount.resize(n);
        volume.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const ChKLineRow& r = rows[begin + i];
            date[i] = r.date;
            open[i] = r.open;
            high[i] = r.high;
            low[i] = r.low;
            close[i] = r.close;
            amount[i] = r.amount;
            volume[i] = r.volume;
        }
        m_block.RefreshRowCount();
        return m_block;
    }
    const clickhouse::Block& block() const { return m_block; }

private:
    KeyColumn m_market, m_code;
    std::shared_ptr<clickhouse::ColumnDateTime> m_date =
        std::make_shared<clickhouse::ColumnDateTime>();
    std::shared_ptr<clickhouse::ColumnUInt32> m_open = std::make_shared<clickhouse::ColumnUInt32>();
    std::shared_ptr<clickhouse::ColumnUInt32> m_high = std::make_shared<clickhouse::ColumnUInt32>();
    std::shared_ptr<clickhouse::ColumnUInt32> m_low = std::make_shared<clickhouse::ColumnUInt32>();
    std::shared_ptr<clickhouse::ColumnUInt32> m_close =
        std::make_shared<clickhouse::ColumnUInt32>();
    std::shared_ptr<clickhouse::ColumnUInt64> m_amount =
        std::make_shared<clickhouse::ColumnUInt64>();
    std::shared_ptr<clickhouse::ColumnUInt64> m_volume =
        std::make_shared<clickhouse::ColumnUInt64>();
    clickhouse::Block m_block;
};

// The block of a time-line or transaction insert: market, code, date, price,
// vol and, for transactions, buyorsell; its columns keep their memory from
// one batch to the next.
class PriceVolBlock {
public:
    // Its block holds its own columns: it is never copied.
    PriceVolBlock(const PriceVolBlock&) = delete;
    PriceVolBlock& operator=(const PriceVolBlock&) = delete;
    PriceVolBlock(bool legacy, bool trans)
        : m_trans(trans), m_market(legacy, kLegacyMarketWidth), m_code(legacy, kLegacyCodeWidth) {
        m_block.AppendColumn("market", m_market.column());
        m_block.AppendColumn("code", m_code.column());
        m_block.AppendColumn("date", m_date);
        m_block.AppendColumn("price", m_price);
        m_block.AppendColumn("vol", m_vol);
        if (trans) m_block.AppendColumn("buyorsell", m_direct);
    }

    const clickhouse::Block& fill(const std::string& market, const std::string& code,
                                  const std::vector<PriceVolRow>& rows) {
        const size_t n = rows.size();
        m_market.fill(market, n);
        m_code.fill(code, n);
        auto& date = m_date->GetWritableData();
        auto& price = m_price->GetWritableData();
        auto& vol = m_vol->GetWritableData();
        auto& direct = m_direct->GetWritableData();
        date.resize(n);
        price.resize(n);
        vol.resize(n);
        if (m_trans) direct.resize(n);
        for (size_t i = 0; i < n; ++i) {
            date[i] = rows[i].date;
            price[i] = rows[i].price;
            vol[i] = rows[i].vol;
            if (m_trans) direct[i] = rows[i].direct;
        }
        m_block.RefreshRowCount();
        return m_block;
    }
    const clickhouse::Block& block() const { return m_block; }

private:
    bool m_trans;
    KeyColumn m_market, m_code;
    std::shared_ptr<clickhouse::ColumnDateTime> m_date =
        std::make_shared<clickhouse::ColumnDateTime>();
    std::shared_ptr<clickhouse::ColumnUInt32> m_price =
        std::make_shared<clickhouse::ColumnUInt32>();
    std::shared_ptr<clickhouse::ColumnUInt32> m_vol = std::make_shared<clickhouse::ColumnUInt32>();
    std::shared_ptr<clickhouse::ColumnUInt8> m_direct = std::make_shared<clickhouse::ColumnUInt8>();
    clickhouse::Block m_block;
};

// The records of an add that are newer than the stock's last stored date,
// made into stored rows in input order, a batch at a time; a record that does
// not convert is passed over, and so is one that dropRepeatedDates() found
// given again later. survey() walks them all once without keeping any;
// rewind() starts the batches again from the first record.
template <typename Record, typename Row, typename Convert>
class NewerRows {
public:
    struct Survey {
        size_t rows = 0;     // rows to store
        size_t refused = 0;  // newer records that do not convert, and dates out of range
        Datetime firstRefused;
        // Records dated at or before the stock's last stored date (a bar
        // sent again, or a correction sent the wrong way): not stored.
        size_t older = 0;
        uint32_t firstOlder = std::numeric_limits<uint32_t>::max();
        uint32_t first = std::numeric_limits<uint32_t>::max();  // dates of the rows
        uint32_t last = 0;
        int64_t lastStored = -1;  // the stock's last stored date (UTC seconds); -1: none
        // The dates of the newer records (of those with a storable date,
        // refused or not) rise strictly from each to the next: none repeats.
        bool ascending = true;
    };

    NewerRows(const std::vector<Record>& records, const Datetime& last, Convert convert)
        : m_records(records), m_last(last), m_convert(convert) {}

    // A date (UTC seconds) that the newer records give more than once, and
    // how often.
    struct Repeat {
        uint32_t date = 0;
        size_t copies = 0;
    };

    // Keeps one row per stored date: of the records that convert and share a
    // date, the last one given, as a later correction of the earlier ones;
    // the earlier ones are passed over from then on. Returns the repeated
    // dates in ascending order. Records in ascending order of date, the
    // usual case, are seen to be free of repeats in one walk over the dates.
    std::vector<Repeat> dropRepeatedDates() {
        std::vector<Repeat> repeats;
        if (ascendingDates()) return repeats;

        std::unordered_map<uint32_t, size_t> lastOf;  // date -> index of its last record
        std::unordered_map<uint32_t, size_t> copies;
        m_skip.assign(m_records.size(), 0);
        for (size_t i = 0; i < m_records.size(); ++i) {
            Row row;
            if (!newer(m_records[i]) || !convert(m_records[i], row)) continue;
            auto [it, added] = lastOf.try_emplace(row.date, i);
            if (!added) {
                m_skip[it->second] = 1;
                it->second = i;
                size_t& n = copies[row.date];
                n = n == 0 ? 2 : n + 1;
            }
        }
        for (const auto& [date, n] : copies) repeats.push_back({date, n});
        std::sort(repeats.begin(), repeats.end(),
                  [](const Repeat& a, const Repeat& b) { return a.date < b.date; });
        return repeats;
    }

    // A long list is walked in a few pieces at once (it is read only), so
    // that the walk costs little time before the first rows go out.
    Survey survey() const {
        const size_t n = m_records.size();
        const size_t pieces = walkPieces();
        struct Part {
            Survey survey;
            DateRun dates;
        };
        std::vector<Part> part(pieces);
        // Each walk counts in a survey of its own on its stack and stores it
        // once at the end: the parts share cache lines.
        auto walk = [&](size_t k) {
            Survey s;
            DateRun dates;
            const size_t end = n * (k + 1) / pieces;
            for (size_t i = n * k / pieces; i < end; ++i) {
                const Record& r = m_records[i];
                if (!newer(r)) {
                    // A date no column holds is refused whatever is stored:
                    // before 1970 it would also seem older than any stored.
                    // So is 1970-01-01 00:00, the last date of a stock
                    // without rows.
                    uint32_t date = 0;
                    if (r.datetime.isNull()) continue;
                    if (!storableDate(r.datetime, date)) {
                        if (s.refused++ == 0) s.firstRefused = r.datetime;
                    } else {
                        ++s.older;
                        s.firstOlder = std::min(s.firstOlder, date);
                    }
                    continue;
                }
                if (skipped(i)) continue;
                Row row;
                if (!convert(r, row)) {
                    if (s.refused++ == 0) s.firstRefused = r.datetime;
                    uint32_t date = 0;
                    if (toChSeconds(r.datetime, date)) dates.add(date);
                    continue;
                }
                ++s.rows;
                s.first = std::min(s.first, row.date);
                s.last = std::max(s.last, row.date);
                dates.add(row.date);
            }
            part[k] = {s, dates};
        };
        walkAtOnce(pieces, walk);
        Survey s;
        DateRun dates;
        for (const Part& piece : part) {
            const Survey& p = piece.survey;
            if (s.refused == 0 && p.refused > 0) s.firstRefused = p.firstRefused;
            s.refused += p.refused;
            s.older += p.older;
            s.firstOlder = std::min(s.firstOlder, p.firstOlder);
            s.rows += p.rows;
            s.first = std::min(s.first, p.first);
            s.last = std::max(s.last, p.last);
            dates.join(piece.dates);
        }
        s.ascending = dates.ascending;
        uint32_t lastSecond = 0;
        if (!m_last.isNull() && toChSeconds(m_last, lastSecond)) s.lastStored = lastSecond;
        return s;
    }

    // The next rows, at most kInsertBatch, into batch (emptied first); false
    // when none is left.
    bool next(std::vector<Row>& batch) {
        batch.clear();
        batch.reserve(kInsertBatch);
        while (m_pos < m_records.size() && batch.size() < kInsertBatch) {
            const size_t i = m_pos++;
            const Record& r = m_records[i];
            Row row;
            if (newer(r) && !skipped(i) && convert(r, row)) batch.push_back(row);
        }
        return !batch.empty();
    }

    void rewind() { m_pos = 0; }

private:
    // The number of pieces that a walk over the records is split into.
    size_t walkPieces() const {
        constexpr size_t kPieceRecords = 250000;
        constexpr size_t kMaxPieces = 4;
        return std::max<size_t>(1, std::min(kMaxPieces, m_records.size() / kPieceRecords));
    }

    // walk(k) for every piece k, the first on this thread and the others on
    // threads of their own.
    template <typename Walk>
    static void walkAtOnce(size_t pieces, Walk& walk) {
        std::vector<std::future<void>> others;
        for (size_t k = 1; k < pieces; ++k) {
            others.push_back(std::async(std::launch::async, walk, k));
        }
        walk(0);
        for (auto& f : others) f.get();
    }

    // Whether dates seen in turn rise strictly from each to the next; runs of
    // neighbouring pieces join into the run of both.
    struct DateRun {
        bool ascending = true;
        bool any = false;
        uint32_t first = 0, last = 0;
        void add(uint32_t date) {
            if (!any) {
                first = date;
                any = true;
            } else if (date <= last) {
                ascending = false;
            }
            last = date;
        }
        void join(const DateRun& next) {
            ascending = ascending && next.ascending && !(any && next.any && next.first <= last);
            if (!next.any) return;
            if (!any) first = next.first;
            any = true;
            last = next.last;
        }
    };

    // Whether the dates of the newer records rise strictly, seen in pieces at
    // once.
    bool ascendingDates() const {
        const size_t n = m_records.size();
        const size_t pieces = walkPieces();
        std::vector<DateRun> part(pieces);
        auto walk = [&](size_t k) {
            DateRun run;
            const size_t end = n * (k + 1) / pieces;
            for (size_t i = n * k / pieces; i < end && run.ascending; ++i) {
                uint32_t date = 0;
                if (newer(m_records[i]) && toChSeconds(m_records[i].datetime, date)) run.add(date);
            }
            part[k] = run;
        };
        walkAtOnce(pieces, walk);
        DateRun run;
        for (const DateRun& p : part) run.join(p);
        return run.ascending;
    }

    // The seconds of a date that a row can store: 1970-01-01 00:00 is not
    // one, as the last date of a stock without rows is read as it.
    static bool storableDate(const Datetime& d, uint32_t& date) {
        return toChSeconds(d, date) && date > 0;
    }

    bool convert(const Record& r, Row& row) const { return m_convert(r, row) && row.date > 0; }

    bool newer(const Record& r) const {
        return !r.datetime.isNull() && (m_last.isNull() || r.datetime > m_last);
    }

    bool skipped(size_t i) const { return !m_skip.empty() && m_skip[i] != 0; }

    const std::vector<Record>& m_records;
    Datetime m_last;
    Convert m_convert;
    size_t m_pos = 0;
    std::vector<uint8_t> m_skip;  // per record: given again later; empty: none
};

}  // namespace qvx
