// ClickHouseKDataDriver: set-up, counting, date search, the K-line readers,
// the eight time-line and transaction readers and the bulk loaders.
//
// Stored numbers: prices in thousandths; in the K-line tables amount in
// ten-thousandths and volume in thousandths; time-line and transaction
// volumes unscaled. Dates are UTC seconds.
//
// Every select passes an onRestart hook to the connection: when a failed run
// is repeated on a new link, the rows of the failed run are dropped first, so
// each stored row reaches a result once.
#include "ClickHouseKDataDriver.h"
#include "DriverConnectParameter.h"
#include "StockRuns.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/Null.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/client.h>

#include <algorithm>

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

// The seven K-line columns from position first on, type-checked.
struct KLineColumns {
    const uint32_t *d, *o, *h, *l, *c;
    const uint64_t *a, *v;

    static KLineColumns bind(const Block& block, size_t first) {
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
        return {dataOf(date), dataOf(open), dataOf(high), dataOf(low), dataOf(close),
                dataOf(amount), dataOf(volume)};
    }

    KRecord record(size_t i) const {
        return KRecord(fromChSeconds(d[i]), o[i] / 1000.0, h[i] / 1000.0, l[i] / 1000.0,
                       c[i] / 1000.0, double(a[i]) / 10000.0, double(v[i]) / 1000.0);
    }
};

// Date, price and vol, and for transactions the direction, from position
// first on, type-checked in that order.
struct TickColumns {
    const uint32_t *d, *p, *v;
    const uint8_t* b = nullptr;

    static TickColumns bind(const Block& block, size_t first, bool trans) {
        auto date = block[first]->As<ColumnUInt32>();
        QVX_ASSERT(date);
        auto price = block[first + 1]->As<ColumnUInt32>();
        QVX_ASSERT(price);
        auto vol = block[first + 2]->As<ColumnUInt32>();
        QVX_ASSERT(vol);
        TickColumns t{dataOf(date), dataOf(price), dataOf(vol)};
        if (trans) {
            auto direct = block[first + 3]->As<ColumnUInt8>();
            QVX_ASSERT(direct);
            t.b = dataOf(direct);
        }
        return t;
    }

    TimeLineRecord timeLine(size_t i) const {
        return TimeLineRecord(fromChSeconds(d[i]), p[i] / 1000.0, double(v[i]));
    }
    TransRecord trans(size_t i) const {
        return TransRecord(fromChSeconds(d[i]), p[i] / 1000.0, double(v[i]), int(b[i]));
    }
    KRecord timeLineAsK(size_t i) const {
        return KRecord(fromChSeconds(d[i]), 0.0, 0.0, 0.0, p[i] / 1000.0, 0.0, double(v[i]));
    }
    KRecord transAsK(size_t i) const {
        return KRecord(fromChSeconds(d[i]), double(b[i]), 0.0, 0.0, p[i] / 1000.0, 0.0,
                       double(v[i]));
    }
};

// Runs a select whose blocks append to out; a repeated run first drops what
// the failed one appended.
template <typename Rec, typename Append>
void selectInto(ClickHouseConnect& conn, const std::string& sql, std::vector<Rec>& out,
                Append append) {
    const size_t base = out.size();
    conn.select(
        sql,
        [&out, &append](const Block& block) {
            const size_t rows = block.GetRowCount();
            if (rows == 0) return;
            append(block, rows, out);
        },
        [&out, base] { out.erase(out.begin() + static_cast<std::ptrdiff_t>(base), out.end()); });
}

// Room for another block's rows, growing geometrically: a reserve of the
// exact size at every block would copy the whole list each time.
template <typename Rec>
void makeRoom(std::vector<Rec>& out, size_t rows) {
    const size_t need = out.size() + rows;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

void appendKLines(const Block& block, size_t rows, KRecordList& out) {
    const KLineColumns cols = KLineColumns::bind(block, 0);
    makeRoom(out, rows);
    for (size_t i = 0; i < rows; ++i) out.push_back(cols.record(i));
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
    guardedRun(where, readerFailure(reader, market, code, query), [&] {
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
        selectInto(*conn, stmt, result, decode);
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
    guardedRun(where, readerFailure(reader, market, code, query), [&] {
        QVX_CHECK(conn, "the driver is not initialised");
        std::string stmt;
        if (openStart && start <= CH_MIN_DATETIME) {
            stmt = end.isNull()
                       ? fmt::format(fmt::runtime(sql.all), market, code)
                       : fmt::format(fmt::runtime(sql.until), market, code, chSeconds(end));
        } else {
            if (start <= CH_MIN_DATETIME) start = CH_MIN_DATETIME;
            if (end.isNull()) {
                stmt = fmt::format(fmt::runtime(sql.from), market, code, chSeconds(start));
            } else {
                if (end > CH_MAX_DATETIME) end = CH_MAX_DATETIME;
                stmt = fmt::format(fmt::runtime(sql.between), market, code, chSeconds(start),
                                   chSeconds(end));
            }
        }
        selectInto(*conn, stmt, result, decode);
    });
    return result;
}

template <typename Rec, typename Convert>
auto tickAppender(bool trans, Convert convert) {
    return [trans, convert](const Block& block, size_t rows, std::vector<Rec>& out) {
        const TickColumns cols = TickColumns::bind(block, 0, trans);
        makeRoom(out, rows);
        for (size_t i = 0; i < rows; ++i) out.push_back(convert(cols, i));
    };
}

const auto kTimeLineRows =
    tickAppender<TimeLineRecord>(false, [](const TickColumns& c, size_t i) { return c.timeLine(i); });
const auto kTimeLineAsKRows =
    tickAppender<KRecord>(false, [](const TickColumns& c, size_t i) { return c.timeLineAsK(i); });
const auto kTransRows =
    tickAppender<TransRecord>(true, [](const TickColumns& c, size_t i) { return c.trans(i); });
const auto kTransAsKRows =
    tickAppender<KRecord>(true, [](const TickColumns& c, size_t i) { return c.transAsK(i); });

}  // namespace

ClickHouseKDataDriver::ClickHouseKDataDriver() : KDataDriver("clickhouse") {}

ClickHouseKDataDriver::~ClickHouseKDataDriver() = default;

KDataDriverPtr ClickHouseKDataDriver::clone() {
    return std::make_shared<ClickHouseKDataDriver>();
}

ClickHouseConnect& ClickHouseKDataDriver::client() {
    QVX_CHECK(m_client, "the driver is not initialised");
    return *m_client;
}

bool ClickHouseKDataDriver::_init() {
    QVX_CHECK(!m_client, "Maybe repeat initialization!");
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
    return guardedCall(QVX_HERE, failure, size_t{0}, [&] {
        return selectCount(client(),
                           fmt::format("select count(1) from {} where market='{}' and code='{}'",
                                       table, market, code),
                           table);
    });
}

bool ClickHouseKDataDriver::getIndexRangeByDate(const std::string& market,
                                                const std::string& code, const KQuery& query,
                                                size_t& out_start, size_t& out_end) {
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

    const bool found = guardedRun(
        QVX_HERE,
        [&] {
            const std::string lead = fmt::format("Failed getIndexRangeByDate {}{} {}! ", market,
                                                 code, logText(query.str()));
            return FailureLog{lead + "error: ", lead + "Unknown error!"};
        },
        [&] {
            size_t startix = 0, endix = 0;
            client().select(
                fmt::format("select COUNT(CASE WHEN date <{} THEN 1 END) AS startix, COUNT(CASE "
                            "WHEN date <{} THEN 1 END) AS endix from {} where market='{}' and "
                            "code='{}'",
                            chSeconds(start), chSeconds(end), table, market, code),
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
                                                  const std::string& code,
                                                  const KQuery& query) {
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
    guardedRun(QVX_HERE, failure, [&] {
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
        selectInto(client(), sql, result, appendKLines);
    });
    return result;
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
    guardedRun(QVX_HERE, failure, [&] {
        const std::string table = _getTableName(ktype);
        std::string sql;
        if (start > CH_MIN_DATETIME) {
            if (!end.isNull()) {
                if (end > CH_MAX_DATETIME) end = CH_MAX_DATETIME;
                sql = fmt::format(
                    "select toUInt32(date), open, high, low, close, amount, volume from {} "
                    "where market='{}' and code='{}' and date>={} and date<{} order by date",
                    table, market, code, chSeconds(start), chSeconds(end));
            } else {
                sql = fmt::format(
                    "select toUInt32(date), open, high, low, close, amount, volume from {} "
                    "where market='{}' and code='{}' and date>={} order by date",
                    table, market, code, chSeconds(start));
            }
        } else if (!end.isNull()) {
            sql = fmt::format(
                "select toUInt32(date), open, high, low, close, amount, volume from {} where "
                "market='{}' and code='{}' and date<{} order by date",
                table, market, code, chSeconds(end));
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
                                                    const std::string& code,
                                                    const KQuery& query) {
    checkChStockKeys(market, code);
    if (query.queryType() == KQuery::DATE) return _getTimeLineListByDate(market, code, query);
    if (query.queryType() == KQuery::INDEX) return _getTimeLineListByIndex(market, code, query);
    QVX_ERROR("Invalid queryType! {}{} {}", market, code, logText(query.str()));
    return {};
}

TransList ClickHouseKDataDriver::getTransList(const std::string& market,
                                              const std::string& code, const KQuery& query) {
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
                                                     const std::string& code,
                                                     const KQuery& query) {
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
// are grouped by stock in one pass (StockRuns). The map is filled in place,
// so that what arrived before a failure stays.
template <typename Bind>
void loadAll(ClickHouseConnect& conn, const std::string& sql, const std::atomic<bool>& stop,
             Bind bind, std::unordered_map<std::string, KRecordList>& result) {
    StockRuns<KRecordList> runs(result);
    conn.select(
        sql,
        [&](const Block& block) {
            if (stop.load(std::memory_order_relaxed)) return;
            const size_t rows = block.GetRowCount();
            if (rows == 0) return;
            auto market = block[0]->As<ColumnString>();
            QVX_ASSERT(market);
            auto code = block[1]->As<ColumnString>();
            QVX_ASSERT(code);
            const auto row = bind(block);
            for (size_t i = 0; i < rows; ++i) {
                if (stop.load(std::memory_order_relaxed)) return;
                runs.of((*market)[i], (*code)[i]).push_back(row(i));
            }
        },
        [&] {
            // Once the stop is up the second run skips every block, so the
            // rows kept before the stop are all the load will have.
            if (stop.load(std::memory_order_relaxed)) return;
            runs.clear();
        });
}

// What tells the three bulk loaders apart: the statement (table, then the
// lower bound in seconds) and the columns a row is decoded from (market and
// code are columns 0 and 1).
struct KLineLoad {
    static constexpr const char* sql =
        "select toString(market), toString(code), toUInt32(date), open, high, low, close, "
        "amount, volume from {} where date>={} order by (market, code, date)";
    static auto bind(const Block& block) {
        const KLineColumns cols = KLineColumns::bind(block, 2);
        return [cols](size_t i) { return cols.record(i); };
    }
};

struct TimeLineLoad {
    static constexpr const char* sql =
        "select toString(market), toString(code), toUInt32(date), price, vol from {} where "
        "date>={} order by (market, code, date) asc";
    static auto bind(const Block& block) {
        const TickColumns cols = TickColumns::bind(block, 2, false);
        return [cols](size_t i) { return cols.timeLineAsK(i); };
    }
};

struct TransLoad {
    static constexpr const char* sql =
        "select toString(market), toString(code), toUInt32(date), price, vol, buyorsell from {} "
        "where date>={} order by (market, code, date) asc";
    static auto bind(const Block& block) {
        const TickColumns cols = TickColumns::bind(block, 2, true);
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
    guardedRun(where, FailureLog::prefixed("fetch data error! "), [&] {
        if (table.empty()) return;
        QVX_CHECK(conn, "the driver is not initialised");
        const Datetime from = start < CH_MIN_DATETIME ? CH_MIN_DATETIME : start;
        loadAll(*conn, fmt::format(Load::sql, table, chSeconds(from)), stop, Load::bind, result);
    });
    return result;
}

}  // namespace

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::loadAllKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    if (ktype == KQuery::TIMELINE) return _getAllTimeLineAsKRecordList(ktype, start, stop);
    if (ktype == KQuery::TRANS) return _getAllTransAsKRecordList(ktype, start, stop);
    return _getAllKRecordList(ktype, start, stop);
}

ClickHouseKDataDriver::KRecordMap ClickHouseKDataDriver::_getAllKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    if (stop.load() || start.isNull()) return {};
    return bulkLoad<KLineLoad>(m_client.get(), QVX_HERE, tableOrLog(ktype), start, stop);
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
