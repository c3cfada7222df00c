// ClickHouseKDataDriver: set-up, counting, date search, the K-line readers,
// the eight time-line and transaction readers and the bulk loaders. The
// reads of the derived K-line types (WEEK .. YEAR, MIN15 .. HOUR2) are those
// of DerivedKReads.cpp, which these operations call.
//
// Stored numbers: prices in thousandths; in the K-line tables amount in
// ten-thousandths and volume in thousandths; time-line and transaction
// volumes unscaled. Dates are UTC seconds. A host date that bounds a read
// becomes the seconds of windowSecond (quanvex/Datetime.h), which rounds its
// microseconds up: a stored row lies in the window [start, end) here exactly
// when it does in memory, so "up to the last bar plus one microsecond" holds
// that bar and a start just after a bar leaves it out.
//
// Every select passes an onRestart hook to the connection: when a failed run
// is repeated on a new link, the rows of the failed run are dropped first, so
// each stored row reaches a result once.
#include "ClickHouseKDataDriver.h"
#include "DerivedKReads.h"
#include "DriverConnectParameter.h"
#include "ResultRoom.h"
#include "SettingKeys.h"
#include "StockKeysSql.h"
#include "StockRuns.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "common_clickhouse/SetupHint.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/Log.h"
#include "quanvex/Null.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/client.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>

namespace qvx {

using clickhouse::Block;
using clickhouse::ColumnString;
using clickhouse::ColumnUInt32;
using clickhouse::ColumnUInt64;
using clickhouse::ColumnUInt8;

namespace {

// 1970-01-01 00:00: no row is stored before it, and the seconds of an earlier
// date would wrap to a huge unsigned number.
Datetime epoch() { return Datetime::fromTicks(0); }

template <typename Col>
const typename Col::ValueType* dataOf(const std::shared_ptr<Col>& col) {
    return col->GetData().data();
}

// The host date-times of a block's dates, made in a pass of their own before
// the records: the records are then built in a loop without calls.
class BlockDates {
public:
    const Datetime* of(const uint32_t* seconds, size_t rows) {
        m_dates.clear();
        m_dates.reserve(rows);
        for (size_t i = 0; i < rows; ++i) m_dates.push_back(fromChSeconds(seconds[i]));
        return m_dates.data();
    }

private:
    std::vector<Datetime> m_dates;
};

// The seven K-line columns from position first on, type-checked.
struct KLineColumns {
    const Datetime* d;
    const uint32_t *o, *h, *l, *c;
    const uint64_t *a, *v;

    static KLineColumns bind(const Block& block, size_t first, BlockDates& dates) {
        auto date = block[first]->As<ColumnUInt32>();
        QVX_ASSERT(date);
        auto open = block[first + 1]->As<ColumnUInt32>();
        QVX_ASSERT(open);
        auto high = block[first + 2]->As<ColumnUInt32>();
        QVX_ASSERT(high);
        auto low = block[first + 3]->As<ColumnUInt32>();
        QVX_ASSERT(low);
        auto close = block[first + 4]->As<ColumnUInt32>();
        QVX_ASSERT(close);
        auto amount = block[first + 5]->As<ColumnUInt64>();
        QVX_ASSERT(amount);
        auto volume = block[first + 6]->As<ColumnUInt64>();
        QVX_ASSERT(volume);
        return {dates.of(dataOf(date), block.GetRowCount()),
                dataOf(open),
                dataOf(high),
                dataOf(low),
                dataOf(close),
                dataOf(amount),
                dataOf(volume)};
    }

    KRecord record(size_t i) const {
        return KRecord(d[i], o[i] / kStoredPriceScale, h[i] / kStoredPriceScale,
                       l[i] / kStoredPriceScale, c[i] / kStoredPriceScale,
                       double(a[i]) / kStoredAmountScale, double(v[i]) / kStoredVolumeScale);
    }
};

// Date, price and vol, and for transactions the direction, from position
// first on, type-checked in that order.
struct TickColumns {
    const Datetime* d;
    const uint32_t *p, *v;
    const uint8_t* b = nullptr;

    static TickColumns bind(const Block& block, size_t first, bool trans, BlockDates& dates) {
        auto date = block[first]->As<ColumnUInt32>();
        QVX_ASSERT(date);
        auto price = block[first + 1]->As<ColumnUInt32>();
        QVX_ASSERT(price);
        auto vol = block[first + 2]->As<ColumnUInt32>();
        QVX_ASSERT(vol);
        TickColumns t{nullptr, dataOf(price), dataOf(vol)};
        if (trans) {
            auto direct = block[first + 3]->As<ColumnUInt8>();
            QVX_ASSERT(direct);
            t.b = dataOf(direct);
        }
        t.d = dates.of(dataOf(date), block.GetRowCount());
        return t;
    }

    TimeLineRecord timeLine(size_t i) const {
        return TimeLineRecord(d[i], p[i] / kStoredPriceScale, double(v[i]));
    }
    TransRecord trans(size_t i) const {
        return TransRecord(d[i], p[i] / kStoredPriceScale, double(v[i]), int(b[i]));
    }
    KRecord timeLineAsK(size_t i) const {
        return KRecord(d[i], 0.0, 0.0, 0.0, p[i] / kStoredPriceScale, 0.0, double(v[i]));
    }
    KRecord transAsK(size_t i) const {
        return KRecord(d[i], double(b[i]), 0.0, 0.0, p[i] / kStoredPriceScale, 0.0, double(v[i]));
    }
};

// The records of rows [0, n) of a block, made one by one as a vector
// constructs its elements from a range: appended with one room check, and
// each record written once, in place.
template <typename Make>
class RecordIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::decay_t<std::invoke_result_t<const Make&, size_t>>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    RecordIterator(const Make* make, size_t i) : m_make(make), m_i(i) {}
    value_type operator*() const { return (*m_make)(m_i); }
    RecordIterator& operator++() {
        ++m_i;
        return *this;
    }
    RecordIterator operator++(int) {
        RecordIterator old = *this;
        ++m_i;
        return old;
    }
    bool operator==(const RecordIterator& o) const { return m_i == o.m_i; }
    bool operator!=(const RecordIterator& o) const { return m_i != o.m_i; }
    difference_type operator-(const RecordIterator& o) const {
        return static_cast<difference_type>(m_i) - static_cast<difference_type>(o.m_i);
    }

private:
    const Make* m_make;
    size_t m_i;
};

// Appends make(i) for i in [first, last) to out.
template <typename Rec, typename Make>
void appendRecords(std::vector<Rec>& out, size_t first, size_t last, const Make& make) {
    out.insert(out.end(), RecordIterator<Make>(&make, first), RecordIterator<Make>(&make, last));
}

// Room for another block of rows in a result whose size is not known before
// its rows come. The first block gets its own room alone: it is often the
// whole result. When more come, the list takes at once the room for the rows
// the server reported it reads (serverRows, counted from the start of the
// result; 0 when no report has come yet), which the result cannot exceed, so
// it grows once more at most; without that report it doubles.
template <typename Rec>
void makeRoom(std::vector<Rec>& out, size_t rows, uint64_t serverRows) {
    const size_t need = out.size() + rows;
    if (need <= out.capacity()) return;
    if (out.capacity() == 0) {
        reserveResult(out, need);
        return;
    }
    const size_t doubled = std::max(need, 2 * out.capacity());
    if (serverRows >= need && serverRows < out.max_size()) {
        try {
            reserveResult(out, static_cast<size_t>(serverRows));
            return;
        } catch (const std::bad_alloc&) {
            // A report much larger than what arrives: grow step by step.
        }
    }
    reserveResult(out, doubled);
}

// Runs a select whose blocks append to out, which starts empty. A reader
// that knows how many rows come (an index range: `expected`) reserves them
// at once; otherwise the server's progress reports tell (makeRoom), never
// beyond `most` rows when the reader knows that no more can come. A
// repeated run first drops what the failed one appended.
template <typename Rec, typename Append>
void selectInto(ClickHouseConnect& conn, const std::string& sql, std::vector<Rec>& out,
                Append append, size_t expected = 0,
                size_t most = std::numeric_limits<size_t>::max()) {
    const size_t base = out.size();
    if (expected > 0) reserveResult(out, base + expected);
    uint64_t serverRows = 0;
    BlockDates dates;
    ClickHouseConnect::ProgressCallback onProgress;
    if (expected == 0) {
        onProgress = [&serverRows](const clickhouse::Progress& p) { serverRows += p.total_rows; };
    }
    conn.select(
        sql,
        [&out, &append, &serverRows, &dates, expected, most](const Block& block) {
            const size_t rows = block.GetRowCount();
            if (rows == 0) return;
            if (expected == 0) makeRoom(out, rows, std::min<uint64_t>(serverRows, most));
            append(block, rows, out, dates);
        },
        [&out, &serverRows, base] {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
            serverRows = 0;
        },
        onProgress);
}

void appendKLines(const Block& block, size_t rows, KRecordList& out, BlockDates& dates) {
    const KLineColumns cols = KLineColumns::bind(block, 0, dates);
    appendRecords(out, 0, rows, [&cols](size_t i) { return cols.record(i); });
}

// Statements of the time-line and transaction tables. The transaction table
// has no "all" and no "until" form: its date readers always have a lower
// bound.
struct TickSql {
    const char* table;
    const char* count;
    const char* forward;
    const char* backward;
    const char* all;
    const char* from;
    const char* until;
    const char* between;
};

const TickSql kTimeLineSql = {
    "timeline",
    "select count(1) from timeline where market='{}' and code='{}'",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' order by "
    "date limit {}, {}",
    "select * from (select toUInt32(date) as date, price, vol from timeline where market='{}' "
    "and code='{}' order by date desc limit {}) a order by date limit 0, {}",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' order by "
    "date",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' and "
    "date>={} order by date",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' and "
    "date<{} order by date",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' and "
    "date>={} and date<{} order by date",
};

const TickSql kTransSql = {
    "transdata",
    "select count(1) from transdata where market='{}' and code='{}'",
    "select toUInt32(date), price, vol, buyorsell from transdata where market='{}' and "
    "code='{}' order by date limit {}, {}",
    "select date, price, vol, buyorsell from (select toUInt32(date) as date, price, vol, "
    "buyorsell from transdata where market='{}' and code='{}' order by date desc limit {}) a "
    "order by date limit 0, {}",
    nullptr,
    "select toUInt32(date), price, vol, buyorsell from transdata where market='{}' and "
    "code='{}' and date>={} order by date",
    nullptr,
    "select toUInt32(date), price, vol, buyorsell from transdata where market='{}' and "
    "code='{}' and date>={} and date<{} order by date",
};

// How a reader logs its failure: "Failed <reader> <market><code> <what was
// asked> error! <what>", or "... Unknown error!". The keys have passed their
// check; the query's text comes from the caller (its K-line type is not
// checked by the time-line and transaction readers).
FailureLog readFailed(const char* reader, const std::string& market, const std::string& code,
                      const std::string& asked) {
    const std::string lead = fmt::format("Failed {} {}{} {} ", reader, market, code, asked);
    return FailureLog{lead + "error! ", lead + "Unknown error!"};
}

auto readerFailure(const char* reader, const std::string& market, const std::string& code,
                   const KQuery& query) {
    return [=, &market, &code, &query] {
        return readFailed(reader, market, code, logText(query.str()));
    };
}

// Index path of the time-line and transaction readers: a count, then the
// forward or, from the second half on, the backward statement.
template <typename Rec, typename Decode>
std::vector<Rec> readTicksByIndex(ClickHouseConnect* conn, const spdlog::source_loc& where,
                                  const char* reader, const TickSql& sql, const std::string& market,
                                  const std::string& code, const KQuery& query, Decode decode) {
    std::vector<Rec> result;
    guardedRunWithSetupStep(where, readerFailure(reader, market, code, query), [&] {
        QVX_CHECK(conn, "the driver is not initialised");
        const int64_t start = query.start();
        const int64_t end = query.end();
        const int64_t total = static_cast<int64_t>(
            selectCount(*conn, fmt::format(fmt::runtime(sql.count), market, code), sql.table));
        const int64_t first = start >= 0 ? start : std::max<int64_t>(total + start, 0);
        int64_t last = end >= 0 ? end : std::max<int64_t>(total + end, 0);
        // Also a huge end that is not the open end: the server refuses
        // "limit offset, n" once offset + n reaches 2^63.
        last = std::min(last, total);
        const int64_t n = last - first;
        if (n <= 0 || first >= total) return;
        std::string stmt =
            first >= total / 2
                ? fmt::format(fmt::runtime(sql.backward), market, code, total - first, n)
                : fmt::format(fmt::runtime(sql.forward), market, code, first, n);
        selectInto(*conn, stmt, result, decode, static_cast<size_t>(n));
    });
    return result;
}

// Date path. With openStart (the time-line reader of TimeLineRecords) a start
// at or before CH_MIN_DATETIME reads without a lower bound and the end is not
// limited; otherwise the start is raised to CH_MIN_DATETIME and the end
// lowered to CH_MAX_DATETIME.
template <typename Rec, typename Decode>
std::vector<Rec> readTicksByDate(ClickHouseConnect* conn, const spdlog::source_loc& where,
                                 const char* reader, const TickSql& sql, bool openStart,
                                 const std::string& market, const std::string& code,
                                 const KQuery& query, Decode decode) {
    std::vector<Rec> result;
    Datetime start = query.startDatetime();
    Datetime end = query.endDatetime();
    if (start.isNull()) return result;
    if (!end.isNull() && start >= end) return result;
    if (!end.isNull() && end <= epoch()) return result;
    guardedRunWithSetupStep(where, readerFailure(reader, market, code, query), [&] {
        QVX_CHECK(conn, "the driver is not initialised");
        std::string stmt;
        if (openStart && start <= CH_MIN_DATETIME) {
            stmt = end.isNull()
                       ? fmt::format(fmt::runtime(sql.all), market, code)
                       : fmt::format(fmt::runtime(sql.until), market, code, windowSecond(end));
        } else {
            if (start <= CH_MIN_DATETIME) start = CH_MIN_DATETIME;
            if (end.isNull()) {
                stmt = fmt::format(fmt::runtime(sql.from), market, code, windowSecond(start));
            } else {
                if (end > CH_MAX_DATETIME) end = CH_MAX_DATETIME;
                stmt = fmt::format(fmt::runtime(sql.between), market, code, windowSecond(start),
                                   windowSecond(end));
            }
        }
        selectInto(*conn, stmt, result, decode);
    });
    return result;
}

template <typename Rec, typename Convert>
auto tickAppender(bool trans, Convert convert) {
    return [trans, convert](const Block& block, size_t rows, std::vector<Rec>& out,
                            BlockDates& dates) {
        const TickColumns cols = TickColumns::bind(block, 0, trans, dates);
        appendRecords(out, 0, rows, [&cols, &convert](size_t i) { return convert(cols, i); });
    };
}

const auto kTimeLineRows = tickAppender<TimeLineRecord>(
    false, [](const TickColumns& c, size_t i) { return c.timeLine(i); });
const auto kTimeLineAsKRows =
    tickAppender<KRecord>(false, [](const TickColumns& c, size_t i) { return c.timeLineAsK(i); });
const auto kTransRows =
    tickAppender<TransRecord>(true, [](const TickColumns& c, size_t i) { return c.trans(i); });
const auto kTransAsKRows =
    tickAppender<KRecord>(true, [](const TickColumns& c, size_t i) { return c.transAsK(i); });

// The date condition of a K-line read by date, as _getKRecordList sends it
// for [start, end): "" when the window is open on both sides; nothing (false)
// when no row can lie in it.
bool dateWindow(Datetime start, Datetime end, std::string& condition) {
    if (start.isNull()) return false;
    if (!end.isNull() && end <= start) return false;
    if (!end.isNull() && end <= epoch()) return false;
    if (start > CH_MIN_DATETIME) {
        if (!end.isNull()) {
            if (end > CH_MAX_DATETIME) end = CH_MAX_DATETIME;
            condition =
                fmt::format(" and date>={} and date<{}", windowSecond(start), windowSecond(end));
        } else {
            condition = fmt::format(" and date>={}", windowSecond(start));
        }
    } else if (!end.isNull()) {
        condition = fmt::format(" and date<{}", windowSecond(end));
    }
    return true;
}

// LIMIT's row count for "up to the newest row": a server of 18.16 fails once
// offset + count reaches 2^63.
constexpr uint64_t kToTheNewestRow = uint64_t(1) << 62;

// How many rows a negative position lies before the end.
uint64_t beforeTheEnd(int64_t position) { return static_cast<uint64_t>(-(position + 1)) + 1; }

// The one statement of an index read [start, end) of the stored rows of a
// stock, without their count (a negative position counts from the end; the
// host's open end is Null<int64_t>()): from the front with an offset, from
// the end through the newest rows in descending order, and an end counted
// from the end by passing over the newest rows first; the server gives
// fewer rows, or none, where the range reaches past the stored ones. Empty
// when no row can lie in the range (`none`), or when the range runs from a
// position counted from the end to one counted from the front, which only
// the count relates.
std::string indexReadStatement(const std::string& table, const std::string& market,
                               const std::string& code, int64_t start, int64_t end, bool& none) {
    none = false;
    const bool open = end == Null<int64_t>();
    const std::string forward = fmt::format(
        "select toUInt32(date), open, high, low, close, amount, volume from {} where "
        "market='{}' and code='{}' order by date",
        table, market, code);
    auto backward = [&](uint64_t skip, uint64_t rows) {
        return fmt::format(
            "select * from (select toUInt32(date) as date, open, high, low, close, amount, "
            "volume from {} where market='{}' and code='{}' order by date desc limit {}, {}) a "
            "order by date",
            table, market, code, skip, rows);
    };
    if (start >= 0) {
        const uint64_t offset = static_cast<uint64_t>(start);
        if (open) {
            return offset == 0 ? forward
                               : fmt::format("{} limit {}, {}", forward, offset, kToTheNewestRow);
        }
        if (end >= 0) {
            if (start >= end) {
                none = true;
                return {};
            }
            return fmt::format("{} limit {}, {}", forward, offset,
                               std::min(static_cast<uint64_t>(end - start), kToTheNewestRow));
        }
        const std::string older = backward(beforeTheEnd(end), kToTheNewestRow);
        return offset == 0 ? older : fmt::format("{} limit {}, {}", older, offset, kToTheNewestRow);
    }
    if (open) return backward(0, beforeTheEnd(start));
    if (end >= 0) return {};
    if (start >= end) {
        none = true;
        return {};
    }
    return backward(beforeTheEnd(end), static_cast<uint64_t>(end - start));
}

}  // namespace

ClickHouseKDataDriver::ClickHouseKDataDriver() : KDataDriver("clickhouse") {}

ClickHouseKDataDriver::~ClickHouseKDataDriver() = default;

KDataDriverPtr ClickHouseKDataDriver::clone() { return std::make_shared<ClickHouseKDataDriver>(); }

ClickHouseConnect& ClickHouseKDataDriver::client() {
    QVX_CHECK(m_client, "the driver is not initialised");
    return *m_client;
}

bool ClickHouseKDataDriver::_init() {
    QVX_CHECK(!m_client, "Maybe repeat initialization!");
    warnUnknownSettingKeys(getParameter(), "K-data driver's settings", driverSettingKeys());
    const Parameter connectParam = driverConnectParameter<int>(*this, "qvx_data");
    m_client = std::make_unique<ClickHouseConnect>(connectParam);
    return true;
}

std::string ClickHouseKDataDriver::_getTableName(const KQuery::KType& ktype) {
    return kdataTableName(ktype, KTypeCase::Any);
}

std::string ClickHouseKDataDriver::tableOrLog(const KQuery::KType& ktype) {
    std::string table = _getTableName(ktype);
    if (table.empty()) QVX_ERROR("No K-data table for the K-line type '{}'!", logText(ktype));
    return table;
}

size_t ClickHouseKDataDriver::getCount(const std::string& market, const std::string& code,
                                       const KQuery::KType& ktype) {
    checkChStockKeys(market, code);
    const std::string table = tableOrLog(ktype);
    if (table.empty()) return 0;
    // Every failure counts 0 and is logged, so that a lost server does not
    // pass for a stock without records.
    auto failure = [&] { return readFailed("getCount", market, code, ktype); };
    DerivedTables derived;
    if (derivedTables(ktype, derived)) {
        return guardedCallWithSetupStep(QVX_HERE, failure, size_t{0}, [&] {
            return derivedCount(client(), market, code, derived);
        });
    }
    return guardedCallWithSetupStep(QVX_HERE, failure, size_t{0}, [&] {
        return selectCount(client(),
                           fmt::format("select count(1) from {} where market='{}' and code='{}'",
                                       table, market, code),
                           table);
    });
}

bool ClickHouseKDataDriver::getIndexRangeByDate(const std::string& market, const std::string& code,
                                                const KQuery& query, size_t& out_start,
                                                size_t& out_end) {
    out_start = 0;
    out_end = 0;
    checkChStockKeys(market, code);
    if (query.queryType() != KQuery::DATE) {
        QVX_ERROR("queryType must be  KQuery::DATE ");
        return false;
    }
    Datetime start = query.startDatetime();
    const Datetime end = query.endDatetime();
    if (end <= start) return false;
    if (start > Datetime::max()) return false;
    // No row lies before the epoch; a date before it would wrap to a huge
    // number of seconds and count every row.
    if (end <= epoch()) return false;
    if (start < CH_MIN_DATETIME) start = CH_MIN_DATETIME;
    const std::string table = tableOrLog(query.kType());
    if (table.empty()) return false;

    const bool found = guardedRunWithSetupStep(
        QVX_HERE,
        [&] {
            const std::string lead = fmt::format("Failed getIndexRangeByDate {}{} {}! ", market,
                                                 code, logText(query.str()));
            return FailureLog{lead + "error: ", lead + "Unknown error!"};
        },
        [&] {
            size_t startix = 0, endix = 0;
            DerivedTables derived;
            if (derivedTables(query.kType(), derived)) {
                derivedIndexRange(client(), market, code, derived, windowSecond(start),
                                  windowSecond(end), startix, endix);
                out_start = startix;
                out_end = endix;
                return;
            }
            client().select(
                fmt::format("select COUNT(CASE WHEN date <{} THEN 1 END) AS startix, COUNT(CASE "
                            "WHEN date <{} THEN 1 END) AS endix from {} where market='{}' and "
                            "code='{}'",
                            windowSecond(start), windowSecond(end), table, market, code),
                [&startix, &endix, &table](const Block& block) {
                    if (block.GetRowCount() == 0) return;
                    startix = chColumn<ColumnUInt64>(block, 0, table)->At(0);
                    endix = chColumn<ColumnUInt64>(block, 1, table)->At(0);
                },
                [&startix, &endix] { startix = endix = 0; });
            out_start = startix;
            out_end = endix;
        });
    if (!found) {
        out_start = 0;
        out_end = 0;
    }
    return found;
}

KRecordList ClickHouseKDataDriver::getKRecordList(const std::string& market,
                                                  const std::string& code, const KQuery& query) {
    checkChStockKeys(market, code);
    const KQuery::KType& ktype = query.kType();
    if (ktype == KQuery::TIMELINE) return _getTimeLineListAsKRecord(market, code, query);
    if (ktype == KQuery::TRANS) return _getTransListAsKRecord(market, code, query);
    if (tableOrLog(ktype).empty()) return {};
    if (query.queryType() == KQuery::INDEX) {
        return _getKRecordList(market, code, ktype, query.start(), query.end());
    }
    return _getKRecordList(market, code, ktype, query.startDatetime(), query.endDatetime());
}

KRecordList ClickHouseKDataDriver::_getKRecordList(const std::string& market,
                                                   const std::string& code,
                                                   const KQuery::KType& ktype, int64_t start,
                                                   int64_t end) {
    KRecordList result;
    if (start >= 0 && end >= 0 && start >= end) return result;
    // A failure is logged; the rows read before it are returned.
    auto failure = [&] {
        return readFailed("_getKRecordList", market, code,
                          fmt::format("{} [{}, {})", ktype, start, end));
    };
    guardedRunWithSetupStep(QVX_HERE, failure, [&] {
        DerivedTables derived;
        if (derivedTables(ktype, derived)) {
            // Every period is the read of the whole window, in one statement.
            if (start == 0 && end == Null<int64_t>()) {
                readDerivedWindow(client(), market, code, derived, Datetime::min(),
                                  Null<Datetime>(), result);
                return;
            }
            readDerivedRange(client(), market, code, derived, start, end, result);
            return;
        }
        // One statement, without counting the rows first, where the range
        // allows it.
        bool none = false;
        const std::string sql =
            indexReadStatement(_getTableName(ktype), market, code, start, end, none);
        if (none) return;
        if (!sql.empty()) {
            // A range closed at both ends from the front holds at most its
            // length.
            const size_t most = start >= 0 && end >= 0 && end != Null<int64_t>()
                                    ? static_cast<size_t>(end - start)
                                    : std::numeric_limits<size_t>::max();
            selectInto(client(), sql, result, appendKLines, 0, most);
            return;
        }
        const int64_t count = static_cast<int64_t>(getCount(market, code, ktype));
        if (count == 0) return;
        const int64_t first = start >= 0 ? start : std::max<int64_t>(count + start, 0);
        int64_t last = end == Null<int64_t>() ? count
                       : end >= 0             ? end
                                              : std::max<int64_t>(count + end, 0);
        // An end past the last row reads up to it. Passing a huge end on
        // would fail on the server once offset + n reaches 2^63.
        last = std::min(last, count);
        if (first >= count || first >= last) return;
        readStoredRange(market, code, ktype, count, first, last, result);
    });
    return result;
}

void ClickHouseKDataDriver::readStoredRange(const std::string& market, const std::string& code,
                                            const KQuery::KType& ktype, int64_t count,
                                            int64_t first, int64_t last, KRecordList& result) {
    // The stored rows [first, last) of count; from the second half on they
    // are read from the newest row back.
    {
        const uint64_t n = static_cast<uint64_t>(last - first);
        const std::string table = _getTableName(ktype);
        std::string sql;
        if (first >= (count >> 1)) {
            sql = fmt::format(
                "select * from (select toUInt32(date) as date, open, high, low, close, amount, "
                "volume from {} where market='{}' and code='{}' order by date desc limit {}) a "
                "order by date limit 0, {}",
                table, market, code, static_cast<uint64_t>(count - first), n);
        } else {
            sql = fmt::format(
                "select toUInt32(date), open, high, low, close, amount, volume from {} where "
                "market='{}' and code='{}' order by date limit {}, {}",
                table, market, code, static_cast<uint64_t>(first), n);
        }
        selectInto(client(), sql, result, appendKLines, static_cast<size_t>(n));
    }
}

KRecordList ClickHouseKDataDriver::_getKRecordList(const std::string& market,
                                                   const std::string& code,
                                                   const KQuery::KType& ktype, Datetime start,
                                                   Datetime end) {
    KRecordList result;
    if (start.isNull()) return result;
    if (!end.isNull() && end <= start) return result;
    // Nothing is stored before the epoch, and the seconds of an earlier end
    // would wrap to a huge number.
    if (!end.isNull() && end <= epoch()) return result;
    auto failure = [&] {
        return readFailed("_getKRecordList", market, code,
                          fmt::format("{} [{}, {})", ktype, start.str(), end.str()));
    };
    DerivedTables derived;
    if (derivedTables(ktype, derived)) {
        guardedRunWithSetupStep(QVX_HERE, failure, [&] {
            readDerivedWindow(client(), market, code, derived, start, end, result);
        });
        return result;
    }
    guardedRunWithSetupStep(QVX_HERE, failure, [&] {
        const std::string table = _getTableName(ktype);
        std::string sql;
        if (start > CH_MIN_DATETIME) {
            if (!end.isNull()) {
                if (end > CH_MAX_DATETIME) end = CH_MAX_DATETIME;
                sql = fmt::format(
                    "select toUInt32(date), open, high, low, close, amount, volume from {} "
                    "where market='{}' and code='{}' and date>={} and date<{} order by date",
                    table, market, code, windowSecond(start), windowSecond(end));
            } else {
                sql = fmt::format(
                    "select toUInt32(date), open, high, low, close, amount, volume from {} "
                    "where market='{}' and code='{}' and date>={} order by date",
                    table, market, code, windowSecond(start));
            }
        } else if (!end.isNull()) {
            sql = fmt::format(
                "select toUInt32(date), open, high, low, close, amount, volume from {} where "
                "market='{}' and code='{}' and date<{} order by date",
                table, market, code, windowSecond(end));
        } else {
            sql = fmt::format(
                "select toUInt32(date), open, high, low, close, amount, volume from {} where "
                "market='{}' and code='{}' order by date",
                table, market, code);
        }
        selectInto(client(), sql, result, appendKLines);
    });
    return result;
}

TimeLineList ClickHouseKDataDriver::getTimeLineList(const std::string& market,
                                                    const std::string& code, const KQuery& query) {
    checkChStockKeys(market, code);
    if (query.queryType() == KQuery::DATE) return _getTimeLineListByDate(market, code, query);
    if (query.queryType() == KQuery::INDEX) return _getTimeLineListByIndex(market, code, query);
    QVX_ERROR("Invalid queryType! {}{} {}", market, code, logText(query.str()));
    return {};
}

TransList ClickHouseKDataDriver::getTransList(const std::string& market, const std::string& code,
                                              const KQuery& query) {
    checkChStockKeys(market, code);
    if (query.queryType() == KQuery::DATE) return _getTransListByDate(market, code, query);
    if (query.queryType() == KQuery::INDEX) return _getTransListByIndex(market, code, query);
    QVX_ERROR("Invalid queryType! {}{} {}", market, code, logText(query.str()));
    return {};
}

KRecordList ClickHouseKDataDriver::_getTimeLineListAsKRecord(const std::string& market,
                                                             const std::string& code,
                                                             const KQuery& query) {
    if (query.queryType() == KQuery::DATE) {
        return _getTimeLineListByDateAsKRecord(market, code, query);
    }
    if (query.queryType() == KQuery::INDEX) {
        return _getTimeLineListByIndexAsKRecord(market, code, query);
    }
    QVX_ERROR("Invalid queryType! {}{} {}", market, code, logText(query.str()));
    return {};
}

KRecordList ClickHouseKDataDriver::_getTransListAsKRecord(const std::string& market,
                                                          const std::string& code,
                                                          const KQuery& query) {
    if (query.queryType() == KQuery::DATE) {
        return _getTransListByDateAsKRecord(market, code, query);
    }
    if (query.queryType() == KQuery::INDEX) {
        return _getTransListByIndexAsRecord(market, code, query);
    }
    QVX_ERROR("Invalid queryType! {}{} {}", market, code, logText(query.str()));
    return {};
}

TimeLineList ClickHouseKDataDriver::_getTimeLineListByIndex(const std::string& market,
                                                            const std::string& code,
                                                            const KQuery& query) {
    return readTicksByIndex<TimeLineRecord>(m_client.get(), QVX_HERE, "_getTimeLineListByIndex",
                                            kTimeLineSql, market, code, query, kTimeLineRows);
}

TimeLineList ClickHouseKDataDriver::_getTimeLineListByDate(const std::string& market,
                                                           const std::string& code,
                                                           const KQuery& query) {
    return readTicksByDate<TimeLineRecord>(m_client.get(), QVX_HERE, "_getTimeLineListByDate",
                                           kTimeLineSql, true, market, code, query, kTimeLineRows);
}

KRecordList ClickHouseKDataDriver::_getTimeLineListByIndexAsKRecord(const std::string& market,
                                                                    const std::string& code,
                                                                    const KQuery& query) {
    return readTicksByIndex<KRecord>(m_client.get(), QVX_HERE, "_getTimeLineListByIndexAsKRecord",
                                     kTimeLineSql, market, code, query, kTimeLineAsKRows);
}

KRecordList ClickHouseKDataDriver::_getTimeLineListByDateAsKRecord(const std::string& market,
                                                                   const std::string& code,
                                                                   const KQuery& query) {
    return readTicksByDate<KRecord>(m_client.get(), QVX_HERE, "_getTimeLineListByDateAsKRecord",
                                    kTimeLineSql, false, market, code, query, kTimeLineAsKRows);
}

TransList ClickHouseKDataDriver::_getTransListByIndex(const std::string& market,
                                                      const std::string& code,
                                                      const KQuery& query) {
    return readTicksByIndex<TransRecord>(m_client.get(), QVX_HERE, "_getTransListByIndex",
                                         kTransSql, market, code, query, kTransRows);
}

TransList ClickHouseKDataDriver::_getTransListByDate(const std::string& market,
                                                     const std::string& code, const KQuery& query) {
    return readTicksByDate<TransRecord>(m_client.get(), QVX_HERE, "_getTransListByDate", kTransSql,
                                        false, market, code, query, kTransRows);
}

KRecordList ClickHouseKDataDriver::_getTransListByIndexAsRecord(const std::string& market,
                                                                const std::string& code,
                                                                const KQuery& query) {
    return readTicksByIndex<KRecord>(m_client.get(), QVX_HERE, "_getTransListByIndexAsRecord",
                                     kTransSql, market, code, query, kTransAsKRows);
}

KRecordList ClickHouseKDataDriver::_getTransListByDateAsKRecord(const std::string& market,
                                                                const std::string& code,
                                                                const KQuery& query) {
    return readTicksByDate<KRecord>(m_client.get(), QVX_HERE, "_getTransListByDateAsKRecord",
                                    kTransSql, false, market, code, query, kTransAsKRows);
}

namespace {

// One statement over a whole table, ordered by market, code and date; rows
// are grouped by stock in one pass (StockRuns), a run of one stock's rows of
// a block at a time. The map is filled in place, so that what arrived
// before a failure or the stop stays.
template <typename Bind, typename List>
void loadAll(ClickHouseConnect& conn, const std::string& sql, const std::atomic<bool>& stop,
             Bind bind, std::unordered_map<std::string, List>& result) {
    StockRuns<List> runs(result);
    BlockDates dates;
    auto stopped = [&stop] { return stop.load(std::memory_order_relaxed); };
    try {
        conn.select(
            sql,
            [&](const Block& block) {
                if (stopped()) return;
                const size_t rows = block.GetRowCount();
                if (rows == 0) return;
                auto market = block[0]->As<ColumnString>();
                QVX_ASSERT(market);
                auto code = block[1]->As<ColumnString>();
                QVX_ASSERT(code);
                const auto row = bind(block, dates);
                for (size_t i = 0; i < rows && !stopped();) {
                    const std::string_view m = (*market)[i], c = (*code)[i];
                    // The row after the run of this stock, or the first row
                    // that finds the stop set.
                    size_t end = i + 1;
                    while (end < rows && (*market)[end] == m && (*code)[end] == c && !stopped()) {
                        ++end;
                    }
                    appendRecords(runs.of(m, c), i, end, row);
                    i = end;
                }
            },
            [&] {
                // Once the stop is up the second run skips every block, so the
                // rows kept before the stop are all the load will have.
                if (stopped()) return;
                runs.clear();
            });
    } catch (...) {
        runs.finish();
        throw;
    }
    runs.finish();
}

// What tells the three bulk loaders apart: the statement (table, then the
// lower bound in seconds) and the columns a row is decoded from (market and
// code are columns 0 and 1).
struct KLineLoad {
    static constexpr const char* sql =
        "select toString(market), toString(code), toUInt32(date), open, high, low, close, "
        "amount, volume from {} where date>={} order by (market, code, date)";
    static auto bind(const Block& block, BlockDates& dates) {
        const KLineColumns cols = KLineColumns::bind(block, 2, dates);
        return [cols](size_t i) { return cols.record(i); };
    }
};

struct TimeLineLoad {
    static constexpr const char* sql =
        "select toString(market), toString(code), toUInt32(date), price, vol from {} where "
        "date>={} order by (market, code, date) asc";
    static auto bind(const Block& block, BlockDates& dates) {
        const TickColumns cols = TickColumns::bind(block, 2, false, dates);
        return [cols](size_t i) { return cols.timeLineAsK(i); };
    }
};

struct TransLoad {
    static constexpr const char* sql =
        "select toString(market), toString(code), toUInt32(date), price, vol, buyorsell from {} "
        "where date>={} order by (market, code, date) asc";
    static auto bind(const Block& block, BlockDates& dates) {
        const TickColumns cols = TickColumns::bind(block, 2, true, dates);
        return [cols](size_t i) { return cols.transAsK(i); };
    }
};

// One bulk load: nothing for a set stop flag or a Null start; a start before
// CH_MIN_DATETIME reads from it. Rows handed over before a failure stay in
// the result, and the failure is logged as "fetch data error! {}".
template <typename Load>
std::unordered_map<std::string, KRecordList> bulkLoad(ClickHouseConnect* conn,
                                                      const spdlog::source_loc& where,
                                                      const std::string& table,
                                                      const Datetime& start,
                                                      const std::atomic<bool>& stop) {
    std::unordered_map<std::string, KRecordList> result;
    if (stop.load() || start.isNull()) return result;
    guardedRunWithSetupStep(where, FailureLog::prefixed("fetch data error! "), [&] {
        if (table.empty()) return;
        QVX_CHECK(conn, "the driver is not initialised");
        const Datetime from = start < CH_MIN_DATETIME ? CH_MIN_DATETIME : start;
        loadAll(*conn, fmt::format(Load::sql, table, windowSecond(from)), stop, Load::bind, result);
    });
    return result;
}

}  // namespace

bool ClickHouseKDataDriver::getKRecordListOfStocks(
    const std::vector<std::pair<std::string, std::string>>& stocks, const KQuery& query,
    std::unordered_map<std::string, KRecordList>& out) {
    out.clear();
    const KQuery::KType& ktype = query.kType();
    if (query.queryType() != KQuery::DATE || ktype == KQuery::TIMELINE || ktype == KQuery::TRANS ||
        !m_client) {
        return false;
    }
    const std::string table = _getTableName(ktype);
    std::string window;
    if (table.empty() || !dateWindow(query.startDatetime(), query.endDatetime(), window)) {
        return false;
    }
    DerivedTables derived;
    const bool isDerived = derivedTables(ktype, derived);
    const std::vector<std::vector<const StockKey*>> parts = checkedStockKeyParts(stocks);
    // Quiet: after a failure the caller reads stock by stock, and those reads
    // log as they always do.
    const bool done = guardedRunWithSetupStep(QVX_HERE, FailureLog::quiet(), [&] {
        const std::atomic<bool> running{false};
        for (const std::vector<const StockKey*>& part : parts) {
            KRecordMap rows;
            if (isDerived) {
                readDerivedOfStocks(client(), derived, part, query.startDatetime(),
                                    query.endDatetime(), rows);
            } else {
                const std::string sql = fmt::format(
                    "select toString(market), toString(code), toUInt32(date), open, high, low, "
                    "close, amount, volume from {} where ({}){} order by market, code, date",
                    table, stockKeysCondition(part), window);
                loadAll(client(), sql, running, KLineLoad::bind, rows);
            }
            for (const StockKey* key : part) {
                // A stock listed twice takes its rows once.
                auto [slot, added] = out.try_emplace(key->first + key->second);
                auto it = rows.find(slot->first);
                if (added && it != rows.end()) slot->second = std::move(it->second);
            }
        }
    });
    if (!done) out.clear();
    return done;
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::loadAllKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    if (ktype == KQuery::TIMELINE) return _getAllTimeLineAsKRecordList(ktype, start, stop);
    if (ktype == KQuery::TRANS) return _getAllTransAsKRecordList(ktype, start, stop);
    return _getAllKRecordList(ktype, start, stop);
}

ClickHouseKDataDriver::KRecordMap ClickHouseKDataDriver::_getAllKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    if (stop.load() || start.isNull()) return {};
    DerivedTables derived;
    if (!derivedTables(ktype, derived)) {
        return bulkLoad<KLineLoad>(m_client.get(), QVX_HERE, tableOrLog(ktype), start, stop);
    }
    // The stored rows and the periods after them, of every stock.
    KRecordMap result;
    guardedRunWithSetupStep(QVX_HERE, FailureLog::prefixed("fetch data error! "), [&] {
        QVX_CHECK(m_client, "the driver is not initialised");
        loadAllDerived(client(), derived, start < CH_MIN_DATETIME ? CH_MIN_DATETIME : start, stop,
                       result);
    });
    return result;
}

ClickHouseKDataDriver::KRecordMap ClickHouseKDataDriver::_getAllTimeLineAsKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    return bulkLoad<TimeLineLoad>(m_client.get(), QVX_HERE, _getTableName(ktype), start, stop);
}

ClickHouseKDataDriver::KRecordMap ClickHouseKDataDriver::_getAllTransAsKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    return bulkLoad<TransLoad>(m_client.get(), QVX_HERE, _getTableName(ktype), start, stop);
}

}  // namespace qvx
