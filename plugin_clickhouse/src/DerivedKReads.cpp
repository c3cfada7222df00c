// The reads of the derived K-line types: one statement of a derived arm and
// a base arm per answer, decided from that answer alone (DerivedKReads.h).
#include "DerivedKReads.h"

#include "StockRuns.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/Null.h"

#include <clickhouse/client.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace qvx {

using clickhouse::Block;
using clickhouse::ColumnString;
using clickhouse::ColumnUInt32;
using clickhouse::ColumnUInt64;
using clickhouse::ColumnUInt8;

bool derivedTables(const KQuery::KType& ktype, DerivedTables& out) {
    const KQuery::KType base = derivedBaseType(ktype, KTypeCase::Any);
    if (base.empty()) return false;
    for (const KQuery::KType* t :
         {&KQuery::WEEK, &KQuery::MONTH, &KQuery::QUARTER, &KQuery::HALFYEAR, &KQuery::YEAR,
          &KQuery::MIN15, &KQuery::MIN30, &KQuery::MIN60, &KQuery::HOUR2}) {
        if (kdataTableName(*t) == kdataTableName(ktype, KTypeCase::Any)) out.ktype = *t;
    }
    out.derived = kdataTableName(ktype, KTypeCase::Any);
    out.base = kdataTableName(base);
    return true;
}

SecondsWindow secondsWindow(Datetime start, Datetime end) {
    SecondsWindow w;
    if (start > CH_MIN_DATETIME) {
        w.lo = static_cast<uint64_t>(windowSecond(start));
        if (!end.isNull()) {
            if (end > CH_MAX_DATETIME) end = CH_MAX_DATETIME;
            w.hi = static_cast<uint64_t>(windowSecond(end));
        }
    } else if (!end.isNull()) {
        w.hi = static_cast<uint64_t>(windowSecond(end));
    }
    return w;
}

namespace {

constexpr uint64_t kOpenEnd = std::numeric_limits<uint64_t>::max();

// LIMIT's row count for "up to the newest row": a server of 18.16 fails once
// offset + count reaches 2^63.
constexpr uint64_t kToTheNewestRow = uint64_t(1) << 62;

// Parts of a statement: stored rows, base rows, and the stored rows' counts
// and newest date as one row per stock (date: the newest; open and high:
// the rows before the two bounds of a window; amount: all rows).
enum Part : uint8_t { kStored = 0, kBase = 1, kCounts = 2, kBaseOfTheRest = 3 };

// The columns of a statement over many stocks (kColumns) and over one
// (kStockColumns, without the keys, which cost 18.16 a good part of a short
// read), after the part.
#define QVX_STOCK_COLUMNS "toUInt32(date) as date_, open, high, low, close, amount, volume"
constexpr const char* kStockColumns = QVX_STOCK_COLUMNS;
constexpr const char* kColumns = "toString(market), toString(code), " QVX_STOCK_COLUMNS;
#undef QVX_STOCK_COLUMNS

KRecord toKRecord(const ChKLineRow& r) {
    return KRecord(fromChSeconds(r.date), r.open / kStoredPriceScale, r.high / kStoredPriceScale,
                   r.low / kStoredPriceScale, r.close / kStoredPriceScale,
                   double(r.amount) / kStoredAmountScale, double(r.volume) / kStoredVolumeScale);
}

bool byDate(const ChKLineRow& a, const ChKLineRow& b) { return a.date < b.date; }

void sortByDate(std::vector<ChKLineRow>& rows) {
    if (!std::is_sorted(rows.begin(), rows.end(), byDate)) {
        std::sort(rows.begin(), rows.end(), byDate);
    }
}

// What one statement brought of one stock.
struct StockAnswer {
    StockKey key;
    std::vector<ChKLineRow> stored;  // in date order
    std::vector<ChKLineRow> base;    // in date order
    bool counted = false;            // a kCounts row came
    uint64_t count = 0, below1 = 0, below2 = 0;
    uint32_t newest = 0;
    bool baseOfTheRest = false;  // the stock's base rows came in a kBaseOfTheRest part

    // Whether a stored row came, and the newest date of those that came
    // (of the counts row, when one came).
    bool anyStored() const { return counted ? count > 0 : !stored.empty(); }
    uint32_t newestStored() const { return counted ? newest : stored.back().date; }
};

using Answers = std::unordered_map<std::string, StockAnswer>;

// Runs a statement of the parts above (columns: part, market, code and the
// seven K-line columns) into answers, keyed by market and code; or, with
// `only` (market followed by code), a statement of one stock, whose columns
// are the part and the seven K-line columns. A repeated run starts again
// from nothing.
void runParts(ClickHouseConnect& conn, const std::string& sql, Answers& answers,
              const std::string* only = nullptr) {
    StockAnswer* current = nullptr;
    std::string key;
    conn.select(
        sql,
        [&](const Block& block) {
            const size_t rows = block.GetRowCount();
            if (rows == 0) return;
            auto part = chColumn<ColumnUInt8>(block, 0, "K-line");
            const size_t k = only ? 1 : 3;
            std::shared_ptr<ColumnString> market, code;
            if (!only) {
                market = chColumn<ColumnString>(block, 1, "K-line");
                code = chColumn<ColumnString>(block, 2, "K-line");
            }
            auto date = chColumn<ColumnUInt32>(block, k, "K-line");
            auto open = chColumn<ColumnUInt32>(block, k + 1, "K-line");
            auto high = chColumn<ColumnUInt32>(block, k + 2, "K-line");
            auto low = chColumn<ColumnUInt32>(block, k + 3, "K-line");
            auto close = chColumn<ColumnUInt32>(block, k + 4, "K-line");
            auto amount = chColumn<ColumnUInt64>(block, k + 5, "K-line");
            auto volume = chColumn<ColumnUInt64>(block, k + 6, "K-line");
            if (only) current = &answers[*only];
            for (size_t i = 0; i < rows; ++i) {
                if (only) {
                    // One stock: its answer is at hand.
                } else if (const std::string_view m = market->At(i), c = code->At(i);
                           !current || key.size() != m.size() + c.size() ||
                           std::string_view(key).substr(0, m.size()) != m ||
                           std::string_view(key).substr(m.size()) != c) {
                    key.assign(m.data(), m.size());
                    key.append(c.data(), c.size());
                    current = &answers[key];
                    if (current->key.first.empty()) current->key = {std::string(m), std::string(c)};
                }
                const ChKLineRow row{date->At(i),  open->At(i),   high->At(i),  low->At(i),
                                     close->At(i), amount->At(i), volume->At(i)};
                switch (part->At(i)) {
                    case kStored:
                        current->stored.push_back(row);
                        break;
                    case kCounts:
                        current->counted = true;
                        current->newest = row.date;
                        current->below1 = row.open;
                        current->below2 = row.high;
                        current->count = row.amount;
                        break;
                    case kBaseOfTheRest:
                        current->baseOfTheRest = true;
                        current->base.push_back(row);
                        break;
                    default:
                        current->base.push_back(row);
                }
            }
        },
        [&] {
            answers.clear();
            current = nullptr;
        });
    for (auto& [k, a] : answers) {
        sortByDate(a.stored);
        sortByDate(a.base);
    }
}

// Whether the base rows of an answer hold every base row that a period after
// the newest stored row of the same answer, and from `from` on, is made of.
// The base arm brought every row from armLo on below hi (with a row limit:
// when that many came, only those from the first that came on). A window
// whose end the stored rows reach needs no base row.
bool covered(const StockAnswer& a, uint64_t from, uint64_t hi, uint64_t armLo, uint64_t limit) {
    const bool any = a.anyStored();
    if (any && a.newestStored() >= hi) return true;
    const uint64_t need = any ? std::max<uint64_t>(uint64_t(a.newestStored()) + 1, from) : from;
    uint64_t lo = armLo;
    if (limit != 0 && a.base.size() >= limit) lo = a.base.front().date;
    return lo <= need;
}

// The periods after the answer's newest stored row that its base rows give.
KRecordList newPeriods(const KQuery::KType& ktype, const StockAnswer& a) {
    KRecordList out;
    if (a.base.empty()) return out;
    const uint32_t after = a.anyStored() ? a.newestStored() : 0;
    const DerivedRows derived = derivedPeriodsAfter(ktype, a.base, after, false);
    out.reserve(derived.rows.size());
    for (const ChKLineRow& r : derived.rows) out.push_back(toKRecord(r));
    return out;
}

// How many of a stock's newest base rows a read takes beside the stored
// rows: about twice the base rows of one period of the type, so that the
// open period is among them whenever the derived rows are kept up to date,
// and more than the base rows of a whole period (for the intraday types, of
// a day: a window's base rows start at the first moment of its first day),
// so that a window that starts after the newest stored row finds them all.
uint64_t baseTailRows(const KQuery::KType& ktype) {
    if (ktype == KQuery::WEEK) return 16;
    if (ktype == KQuery::MONTH) return 48;
    if (ktype == KQuery::QUARTER) return 128;
    if (ktype == KQuery::HALFYEAR) return 256;
    if (ktype == KQuery::YEAR) return 512;
    return 64;  // MIN15 .. HOUR2: more than the 48 5-minute bars of a day
}

bool intraday(const KQuery::KType& ktype) {
    return ktype == KQuery::MIN15 || ktype == KQuery::MIN30 || ktype == KQuery::MIN60 ||
           ktype == KQuery::HOUR2;
}

// The first second of the period that holds the second lo (its day's first
// moment, for the intraday periods): a base row before it is in no period
// that ends at or after lo. 0 for lo at or before CH_MIN_DATETIME.
uint64_t periodStart(const KQuery::KType& ktype, uint64_t lo) {
    const Datetime d = fromChSeconds(lo);
    if (d <= CH_MIN_DATETIME) return 0;
    const Datetime first = get_new_date(ktype, d.number()).first;
    return std::min<uint64_t>(lo, chSecondsFromEpoch(intraday(ktype) ? first.startOfDay() : first));
}

// More than the stored rows a window [lo, hi) of the type can hold: one row
// per period, and no period is shorter than the shortest of its type.
uint64_t mostRowsIn(const KQuery::KType& ktype, uint64_t lo, uint64_t hi) {
    if (hi == kOpenEnd || hi <= lo) return kToTheNewestRow;
    const uint64_t span = hi - lo;
    const uint64_t days = span / 86400 + 2;
    uint64_t n = 0;
    if (ktype == KQuery::WEEK)
        n = span / (7 * 86400);
    else if (ktype == KQuery::MONTH)
        n = span / (28 * 86400);
    else if (ktype == KQuery::QUARTER)
        n = span / (89 * 86400);
    else if (ktype == KQuery::HALFYEAR)
        n = span / (181 * 86400);
    else if (ktype == KQuery::YEAR)
        n = span / (365 * 86400);
    else if (ktype == KQuery::MIN15)
        n = days * 16;
    else if (ktype == KQuery::MIN30)
        n = days * 8;
    else if (ktype == KQuery::MIN60)
        n = days * 4;
    else
        n = days * 2;
    return std::min<uint64_t>(n + 3, kToTheNewestRow);
}

std::string keysOf(const std::string& market, const std::string& code) {
    return fmt::format("market='{}' and code='{}'", market, code);
}

std::string below(uint64_t hi) { return hi == kOpenEnd ? "" : fmt::format(" and date<{}", hi); }

// The base arm of one stock: its newest `limit` base rows from `lo` on
// below hi, or (limit 0) all of them.
std::string baseArm(const DerivedTables& t, const std::string& keys, uint64_t lo, uint64_t hi,
                    uint64_t limit) {
    std::string sql = fmt::format("select toUInt8({}) as part_, {} from {} where {} and date>={}{}",
                                  int(kBase), kStockColumns, t.base, keys, lo, below(hi));
    if (limit != 0) fmt::format_to(std::back_inserter(sql), " order by date_ desc limit {}", limit);
    return sql;
}

// One stock's answer to the derived arm and the base rows from `from` on
// below hi: first with the newest few base rows, and when they do not reach
// back to the newest stored row of the answer, again with the base rows
// after that row, and at last with all from `from` on.
StockAnswer askStock(ClickHouseConnect& conn, const DerivedTables& t, const std::string& market,
                     const std::string& code, const std::string& derivedArm, uint64_t from,
                     uint64_t hi) {
    const std::string keys = keysOf(market, code);
    const std::string key = market + code;
    uint64_t armLo = from;
    uint64_t limit = baseTailRows(t.ktype);
    for (int attempt = 0;; ++attempt) {
        Answers answers;
        runParts(conn, derivedArm + " union all " + baseArm(t, keys, armLo, hi, limit), answers,
                 &key);
        StockAnswer a = std::move(answers[key]);
        if (attempt == 2 || covered(a, from, hi, armLo, limit)) return a;
        limit = 0;
        armLo = attempt == 0 && a.anyStored()
                    ? std::max<uint64_t>(uint64_t(a.newestStored()) + 1, from)
                    : from;
    }
}

std::string countsArm(const DerivedTables& t, const std::string& keys, int64_t s, int64_t e) {
    return fmt::format(
        "select toUInt8({}) as part_, toUInt32(max(date)) as date_, toUInt32(count(CASE WHEN date "
        "<{} THEN 1 END)), toUInt32(count(CASE WHEN date <{} THEN 1 END)), toUInt32(0), "
        "toUInt32(0), toUInt64(count()), toUInt64(0) from {} where {}",
        int(kCounts), s, e, t.derived, keys);
}

// The answer's periods after its stored rows.
KRecordList openOf(const DerivedTables& t, const StockAnswer& a) { return newPeriods(t.ktype, a); }

}  // namespace

size_t derivedCount(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                    const DerivedTables& t) {
    const StockAnswer a =
        askStock(conn, t, market, code, countsArm(t, keysOf(market, code), 0, 0), 0, kOpenEnd);
    return static_cast<size_t>(a.count + openOf(t, a).size());
}

void derivedIndexRange(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                       const DerivedTables& t, int64_t s, int64_t e, size_t& startix,
                       size_t& endix) {
    const StockAnswer a =
        askStock(conn, t, market, code, countsArm(t, keysOf(market, code), s, e), 0, kOpenEnd);
    startix = static_cast<size_t>(a.below1);
    endix = static_cast<size_t>(a.below2);
    for (const KRecord& k : openOf(t, a)) {
        const int64_t date = int64_t(chSeconds(k.datetime));
        if (date < s) ++startix;
        if (date < e) ++endix;
    }
}

void readDerivedRange(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                      const DerivedTables& t, int64_t start, int64_t end, KRecordList& result) {
    const bool open = end == Null<int64_t>();
    if (start >= 0 && !open && end >= 0 && start >= end) return;
    if (start < 0 && !open && end < 0 && start >= end) return;
    const std::string keys = keysOf(market, code);
    auto storedArm = [&](const std::string& tail) {
        return fmt::format("select toUInt8({}) as part_, {} from {} where {} order by date_{}",
                           int(kStored), kStockColumns, t.derived, keys, tail);
    };
    // The stored rows the range can need, with the newest one among them:
    // the newest -start for a start from the end; from the start on for one
    // from the front (all of them when the end counts from the front, or
    // when none lies from the start on, as then only their count places the
    // open periods).
    uint64_t offset = 0;
    std::string arm;
    if (start < 0 && (open || end < 0)) {
        arm = storedArm(fmt::format(" desc limit {}", uint64_t(-(start + 1)) + 1));
    } else if (start > 0 && (open || end < 0 || end > start)) {
        offset = static_cast<uint64_t>(start);
        arm = storedArm(fmt::format(" limit {}, {}", offset, kToTheNewestRow));
    } else {
        arm = storedArm("");
    }
    StockAnswer a = askStock(conn, t, market, code, arm, 0, kOpenEnd);
    if (offset > 0 && a.stored.empty()) {
        offset = 0;
        a = askStock(conn, t, market, code, storedArm(""), 0, kOpenEnd);
    }
    const KRecordList periods = openOf(t, a);
    // The records as positions of the whole list: the stored rows that came
    // are [offset, offset + stored) of n stored ones, the periods follow.
    const bool fromEnd = start < 0 && (open || end < 0);
    const int64_t got = static_cast<int64_t>(a.stored.size());
    const int64_t n = fromEnd ? got : static_cast<int64_t>(offset) + got;  // as placed below
    const int64_t count = n + static_cast<int64_t>(periods.size());
    if (count == 0) return;
    // A start from the end places the rows from the end: the stored rows
    // that came are then the newest, counted as if they were all.
    const int64_t first = start >= 0 ? start : std::max<int64_t>(count + start, 0);
    int64_t last = open ? count : end >= 0 ? end : std::max<int64_t>(count + end, 0);
    last = std::min(last, count);
    const int64_t from = fromEnd ? 0 : static_cast<int64_t>(offset);
    for (int64_t i = std::max(first, from); i < last; ++i) {
        if (i >= n) {
            result.push_back(periods[static_cast<size_t>(i - n)]);
        } else {
            result.push_back(toKRecord(a.stored[static_cast<size_t>(i - from)]));
        }
    }
}

void readDerivedWindow(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                       const DerivedTables& t, Datetime start, Datetime end, KRecordList& result) {
    if (start.isNull()) return;
    if (!end.isNull() && end <= start) return;
    if (!end.isNull() && end <= Datetime::fromTicks(0)) return;
    const SecondsWindow w = secondsWindow(start, end);
    const uint64_t hi = end.isNull() ? kOpenEnd : w.hi;
    // The stored rows from the window's start on, no more than the window
    // can hold and one: the newest stored row comes, or one at or after the
    // window's end.
    std::string arm =
        fmt::format("select toUInt8({}) as part_, {} from {} where {}{} order by date_",
                    int(kStored), kStockColumns, t.derived, keysOf(market, code),
                    w.lo > 0 ? fmt::format(" and date>={}", w.lo) : "");
    if (hi != kOpenEnd) {
        fmt::format_to(std::back_inserter(arm), " limit {}", mostRowsIn(t.ktype, w.lo, hi));
    }
    const StockAnswer a = askStock(conn, t, market, code, arm, periodStart(t.ktype, w.lo), hi);
    for (const ChKLineRow& r : a.stored) {
        if (w.holds(r.date)) result.push_back(toKRecord(r));
    }
    for (const KRecord& k : openOf(t, a)) {
        if (w.holds(chSeconds(k.datetime))) result.push_back(k);
    }
}

namespace {

// A stock and the newest date of its stored derived rows.
struct StockNewest {
    StockKey key;
    uint32_t newest = 0;
};

// The newest stored date of every stock of a derived table that `keys` (a
// stockKeysCondition, or "" for all) names, keyed by market and code: where
// the base rows of a statement start. The statement's own stored rows decide
// whether that reaches back far enough.
std::unordered_map<std::string, StockNewest> newestStored(ClickHouseConnect& conn,
                                                          const std::string& table,
                                                          const std::string& keys) {
    std::unordered_map<std::string, StockNewest> out;
    conn.select(
        fmt::format("select toString(market), toString(code), toUInt32(max(date)) from {}{} "
                    "group by market, code",
                    table, keys.empty() ? "" : " where (" + keys + ")"),
        [&](const Block& block) {
            if (block.GetRowCount() == 0) return;
            auto market = chColumn<ColumnString>(block, 0, table);
            auto code = chColumn<ColumnString>(block, 1, table);
            auto last = chColumn<ColumnUInt32>(block, 2, table);
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                StockNewest s{{std::string(market->At(i)), std::string(code->At(i))}, last->At(i)};
                out[s.key.first + s.key.second] = std::move(s);
            }
        },
        [&] { out.clear(); });
    return out;
}

// The base arm of many stocks: each from its own bound on (the stocks of one
// bound in one term).
std::string boundedBaseArm(const DerivedTables& t,
                           const std::map<uint64_t, std::vector<const StockKey*>>& byBound,
                           uint64_t hi) {
    std::string terms;
    for (const auto& [bound, keys] : byBound) {
        if (!terms.empty()) terms += " or ";
        fmt::format_to(std::back_inserter(terms), "(({}) and date>={})", stockKeysCondition(keys),
                       bound);
    }
    return fmt::format("select toUInt8({}) as part_, {} from {} where ({}){}", int(kBase), kColumns,
                       t.base, terms, below(hi));
}

// Moves the answers into out as records: the stored rows in the window and
// the periods after them that the window holds. The stocks whose base rows
// do not reach back far enough (bound: where their base rows start) are
// left to `retry`.
template <typename Bound>
void takeAnswers(const DerivedTables& t, Answers& answers, uint64_t from, const SecondsWindow& w,
                 uint64_t hi, Bound bound, std::vector<std::string>& retry,
                 std::unordered_map<std::string, KRecordList>& out) {
    for (auto& [key, a] : answers) {
        uint64_t lo = 0;
        // Without stored rows from the window's start on, base rows after a
        // stored period that ends before that start hold every later period.
        if (!bound(key, a, lo) ||
            !(covered(a, from, hi, lo, 0) || (!a.anyStored() && lo <= w.lo))) {
            retry.push_back(key);
            continue;
        }
        KRecordList list;
        list.reserve(a.stored.size() + 1);
        for (const ChKLineRow& r : a.stored) {
            if (w.holds(r.date)) list.push_back(toKRecord(r));
        }
        for (const KRecord& k : openOf(t, a)) {
            if (w.holds(chSeconds(k.datetime))) list.push_back(k);
        }
        if (!list.empty()) out[key] = std::move(list);
    }
}

// The stocks of `keys` (market followed by code) that the first answer left
// out: read one by one in a window.
void readEachAlone(ClickHouseConnect& conn, const DerivedTables& t,
                   const std::unordered_map<std::string, const StockKey*>& byKey,
                   const std::vector<std::string>& keys, Datetime start, Datetime end,
                   std::unordered_map<std::string, KRecordList>& out) {
    for (const std::string& key : keys) {
        auto it = byKey.find(key);
        if (it == byKey.end()) continue;
        KRecordList list;
        readDerivedWindow(conn, it->second->first, it->second->second, t, start, end, list);
        if (list.empty()) {
            out.erase(key);
        } else {
            out[key] = std::move(list);
        }
    }
}

}  // namespace

void readDerivedOfStocks(ClickHouseConnect& conn, const DerivedTables& t,
                         const std::vector<const StockKey*>& stocks, Datetime start, Datetime end,
                         std::unordered_map<std::string, KRecordList>& out) {
    if (stocks.empty()) return;
    const SecondsWindow w = secondsWindow(start, end);
    const uint64_t hi = end.isNull() ? kOpenEnd : w.hi;
    const uint64_t from = periodStart(t.ktype, w.lo);
    const std::string keys = stockKeysCondition(stocks);
    // Where each stock's base rows start: after its newest stored row as a
    // statement before saw it; the answer's own stored rows tell whether
    // that reaches back far enough.
    const auto newest = newestStored(conn, t.derived, keys);
    std::unordered_map<std::string, uint64_t> boundOf;
    std::unordered_map<std::string, const StockKey*> byKey;
    std::map<uint64_t, std::vector<const StockKey*>> byBound;
    for (const StockKey* key : stocks) {
        const std::string k = key->first + key->second;
        if (!byKey.emplace(k, key).second) continue;
        const auto found = newest.find(k);
        const uint64_t b = found == newest.end()
                               ? from
                               : std::max<uint64_t>(uint64_t(found->second.newest) + 1, from);
        boundOf[k] = b;
        byBound[b].push_back(key);
    }
    std::string arm = fmt::format(
        "select toUInt8({}) as part_, {} from {} where ({}){} order by market, code, date_",
        int(kStored), kColumns, t.derived, keys,
        w.lo > 0 ? fmt::format(" and date>={}", w.lo) : "");
    if (hi != kOpenEnd) {
        fmt::format_to(std::back_inserter(arm), " limit {} by market, code",
                       mostRowsIn(t.ktype, w.lo, hi));
    }
    Answers answers;
    runParts(conn, arm + " union all " + boundedBaseArm(t, byBound, hi), answers);
    // A stock without rows in the answer: nothing stored from the start on
    // and no base row from its bound on, which is then `from` or after its
    // stored rows as they were: nothing to read either way, unless its
    // stored rows have gone since.
    for (const auto& [k, b] : boundOf) {
        if (b != from && !answers.count(k)) answers[k];
    }
    std::vector<std::string> retry;
    takeAnswers(
        t, answers, from, w, hi,
        [&](const std::string& k, const StockAnswer&, uint64_t& lo) {
            auto it = boundOf.find(k);
            if (it == boundOf.end()) return false;
            lo = it->second;
            return true;
        },
        retry, out);
    readEachAlone(conn, t, byKey, retry, start, end, out);
}

void loadAllDerived(ClickHouseConnect& conn, const DerivedTables& t, const Datetime& from,
                    const std::atomic<bool>& stop,
                    std::unordered_map<std::string, KRecordList>& out) {
    const uint64_t lo = static_cast<uint64_t>(windowSecond(from));
    const uint64_t periodFrom = periodStart(t.ktype, lo);
    SecondsWindow w;
    w.lo = lo;
    // Where each stock's base rows start, as in readDerivedOfStocks; the
    // stocks without stored rows then take theirs from the period of the
    // start on, in a part of their own.
    const auto newest = newestStored(conn, t.derived, "");
    if (stop.load()) return;
    std::unordered_map<std::string, uint64_t> boundOf;
    std::map<uint64_t, std::vector<const StockKey*>> byBound;
    for (const auto& [k, s] : newest) {
        const uint64_t b = std::max<uint64_t>(uint64_t(s.newest) + 1, periodFrom);
        boundOf[k] = b;
        byBound[b].push_back(&s.key);
    }
    std::string sql = fmt::format(
        "select toUInt8({}) as part_, {} from {} where date>={} order by market, code, date_",
        int(kStored), kColumns, t.derived, lo);
    // The base arms of the stocks with stored rows, a few thousand stocks
    // to an arm.
    std::map<uint64_t, std::vector<const StockKey*>> part;
    size_t inPart = 0;
    auto flush = [&] {
        if (part.empty()) return;
        sql += " union all " + boundedBaseArm(t, part, kOpenEnd);
        part.clear();
        inPart = 0;
    };
    for (const auto& [bound, keys] : byBound) {
        for (const StockKey* key : keys) {
            part[bound].push_back(key);
            if (++inPart == kStockKeysPerStatement) flush();
        }
    }
    flush();
    // GLOBAL: behind Distributed tables, the server runs the subquery once
    // and sends its answer to every shard (a plain IN over two Distributed
    // tables is refused); on plain tables it reads the same.
    fmt::format_to(std::back_inserter(sql),
                   " union all select toUInt8({}) as part_, {} from {} where date>={} and "
                   "(market, code) global not in (select market, code from {})",
                   int(kBaseOfTheRest), kColumns, t.base, periodFrom, t.derived);
    Answers answers;
    runParts(conn, sql, answers);
    if (stop.load()) return;
    std::vector<std::string> retry;
    std::unordered_map<std::string, KRecordList> lists;
    takeAnswers(
        t, answers, periodFrom, w, kOpenEnd,
        [&](const std::string& k, const StockAnswer& a, uint64_t& bound) {
            auto it = boundOf.find(k);
            if (it != boundOf.end()) {
                bound = it->second;
                return true;
            }
            // A stock without stored rows before: its base rows came in
            // the part of the rest, unless it had stored rows by then.
            bound = periodFrom;
            return a.baseOfTheRest || !a.anyStored();
        },
        retry, lists);
    for (auto& [k, list] : lists) {
        KRecordList& into = out[k];
        into.insert(into.end(), std::make_move_iterator(list.begin()),
                    std::make_move_iterator(list.end()));
    }
    // The few stocks whose stored rows moved under the statement: read
    // alone. (A stock whose first stored rows came meanwhile has them in
    // the answer, from which its key is taken.)
    for (const std::string& k : retry) {
        const StockKey& key = answers[k].key;
        if (key.first.empty()) continue;
        KRecordList list;
        readDerivedWindow(conn, key.first, key.second, t, from, Null<Datetime>(), list);
        if (list.empty()) {
            out.erase(k);
        } else {
            out[k] = std::move(list);
        }
    }
}

}  // namespace qvx
