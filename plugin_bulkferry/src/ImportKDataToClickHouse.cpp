// The importer plug-in: configuration and schema, appending records, derived
// tables and removal, market and stock-type rows, and the entry point.
#include "ImportKDataToClickHouse.h"

#include "KDataSchema.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <clickhouse/block.h>
#include <clickhouse/columns.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <locale>
#include <type_traits>
#include <unordered_set>

namespace qvx {

namespace {

using clickhouse::Block;
using clickhouse::ColumnDateTime;
using clickhouse::ColumnFixedString;
using clickhouse::ColumnFloat64;
using clickhouse::ColumnInt32;
using clickhouse::ColumnRef;
using clickhouse::ColumnString;
using clickhouse::ColumnUInt32;
using clickhouse::ColumnUInt64;
using clickhouse::ColumnUInt8;

constexpr size_t kInsertBatch = 50000;
// Widths of the keys in tables of the older layout.
constexpr size_t kLegacyMarketWidth = 2;
constexpr size_t kLegacyCodeWidth = 6;
// The database of the K-data tables, whatever the configuration names.
constexpr const char* kDataDb = "qvx_data";

const char* const kInfo =
  R"({{"name":"bulkferry","version": 1.0,"description":"","author":"quanvex.dev"}})";

// Market keys are stored in upper case, byte by byte.
std::string toUpper(const std::string& s) {
    return boost::algorithm::to_upper_copy(s, std::locale::classic());
}

// The table of a K-line type in qvx_data, or "" for a type that the schema
// has no table for. Only the host's own type names are known, so the name
// that reaches the statements is always one of the schema's tables.
std::string get_table_name(const KQuery::KType& ktype) {
    const std::string table = kdataTableName(ktype);
    return table.empty() ? table : fmt::format("{}.{}", kDataDb, table);
}

// The record of a failed last-date query, with the key as the operation
// passes it on.
auto lastDateFailure(const std::string& market, const std::string& code, const std::string& ktype) {
    return [&] {
        return FailureLog::prefixed(
            fmt::format("Failed get last datetime {}{} {}! ", market, code, logText(ktype)));
    };
}

// The table name without its database.
std::string bareTable(const std::string& table) {
    const size_t dot = table.find('.');
    return dot == std::string::npos ? table : table.substr(dot + 1);
}

std::string requireTable(const KQuery::KType& ktype) {
    std::string table = get_table_name(ktype);
    if (table.empty()) QVX_THROW("K-line type '{}' has no table in qvx_data!", logText(ktype));
    return table;
}

// The tables derived from a base type, in the order they are built.
const std::vector<KQuery::KType>* derivedTypes(const KQuery::KType& ktype) {
    static const std::vector<KQuery::KType> fromDay = {KQuery::WEEK, KQuery::MONTH,
                                                       KQuery::QUARTER, KQuery::HALFYEAR,
                                                       KQuery::YEAR};
    static const std::vector<KQuery::KType> fromMin5 = {KQuery::MIN15, KQuery::MIN30,
                                                        KQuery::MIN60, KQuery::HOUR2};
    if (ktype == KQuery::DAY) return &fromDay;
    if (ktype == KQuery::MIN5) return &fromMin5;
    return nullptr;
}

// A database name that needs no quoting: a letter or underscore, then
// letters, digits and underscores.
bool isPlainIdentifier(const std::string& s) {
    if (s.empty()) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == '_' || std::isalnum(static_cast<unsigned char>(c));
    });
}

void check_kdata_len(bool legacy, const std::string& market, const std::string& code) {
    QVX_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!",
              logText(market));
    QVX_CHECK(isValidChIdentifier(code, 16), "code '{}' is not a valid identifier!", logText(code));
    if (legacy) {
        QVX_CHECK(market.size() <= 2,
                  "market '{}' too long for legacy FixedString(2) qvx_data table (max 2, got {}). "
                  "Please migrate qvx_data tables from FixedString to String to support longer "
                  "market/code.",
                  logText(market), market.size());
        QVX_CHECK(code.size() <= 6,
                  "code '{}' too long for legacy FixedString(6) qvx_data table (max 6, got {}). "
                  "Please migrate qvx_data tables from FixedString to String to support longer "
                  "market/code.",
                  logText(code), code.size());
    }
}

// The stock's rows. In a table of the older layout the server compares a
// FixedString with a shorter literal as unequal, so the keys are compared in
// their zero-padded form there. Both keys have passed checkChStockKeys.
std::string keyCondition(bool legacy, const std::string& market, const std::string& code) {
    if (legacy) {
        return fmt::format("market=toFixedString('{}',{}) and code=toFixedString('{}',{})", market,
                           kLegacyMarketWidth, code, kLegacyCodeWidth);
    }
    return fmt::format("market='{}' and code='{}'", market, code);
}

// The nearest integer of value * scale (halves away from zero) when it lies
// in [0, max]; a negative, too large or NaN value does not fit.
bool toScaled(double value, double scale, uint64_t max, uint64_t& out) {
    const double x = value * scale;
    if (!(x > -0.5) || !(x < 9.2e18)) return false;
    const long long r = std::llround(x);
    if (r < 0 || static_cast<uint64_t>(r) > max) return false;
    out = static_cast<uint64_t>(r);
    return true;
}

bool toScaled32(double value, double scale, uint32_t& out) {
    uint64_t v = 0;
    if (!toScaled(value, scale, std::numeric_limits<uint32_t>::max(), v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool toChKLineRow(const KRecord& k, ChKLineRow& r) {
    return toChSeconds(k.datetime, r.date) && toScaled32(k.openPrice, 1000.0, r.open) &&
           toScaled32(k.highPrice, 1000.0, r.high) && toScaled32(k.lowPrice, 1000.0, r.low) &&
           toScaled32(k.closePrice, 1000.0, r.close) &&
           toScaled(k.transAmount, 10000.0, std::numeric_limits<uint64_t>::max(), r.amount) &&
           toScaled(k.transCount, 1000.0, std::numeric_limits<uint64_t>::max(), r.volume);
}

void logRefused(size_t count, const char* what, const std::string& market,
                const std::string& code, const std::string& ktype, const Datetime& first) {
    QVX_ERROR("Refused {} {} of {}{} {}: a price, amount or volume is negative, not a number or "
              "too large for its column, or the date lies outside 1970..2106 (the first at {}).",
              count, what, market, code, ktype, first.str());
}

ColumnRef repeatedKey(bool legacy, size_t width, const std::string& value, size_t rows) {
    if (legacy) {
        auto col = std::make_shared<ColumnFixedString>(width);
        col->Reserve(rows);
        for (size_t i = 0; i < rows; ++i) col->Append(value);
        return col;
    }
    auto col = std::make_shared<ColumnString>();
    col->Reserve(rows);
    for (size_t i = 0; i < rows; ++i) col->Append(value);
    return col;
}

bool select_last_date(ClickHouseConnect& conn, const std::string& table, bool legacy,
                      const std::string& market, const std::string& code, uint32_t& out) {
    bool found = false;
    conn.select(
      fmt::format("select max(toUInt32(date)) from {} where {}", table,
                  keyCondition(legacy, market, code)),
      [&](const Block& block) {
          if (block.GetRowCount() == 0) return;
          if (auto col = block[0]->As<ColumnUInt32>()) {
              out = col->At(0);
              found = true;
          }
      },
      [&] { found = false; });
    return found;
}

void select_ch_krows(ClickHouseConnect& conn, const std::string& table, bool legacy,
                     const std::string& market, const std::string& code,
                     const std::string& condition, std::vector<ChKLineRow>& rows) {
    std::string where = keyCondition(legacy, market, code);
    if (!condition.empty()) where += " and " + condition;
    const size_t before = rows.size();
    conn.select(
      fmt::format("select toUInt32(date), open, high, low, close, amount, volume from {} where "
                  "{} order by date asc",
                  table, where),
      [&](const Block& block) {
          const size_t n = block.GetRowCount();
          if (n == 0) return;
          auto date = block[0]->As<ColumnUInt32>();
          auto open = block[1]->As<ColumnUInt32>();
          auto high = block[2]->As<ColumnUInt32>();
          auto low = block[3]->As<ColumnUInt32>();
          auto close = block[4]->As<ColumnUInt32>();
          auto amount = block[5]->As<ColumnUInt64>();
          auto volume = block[6]->As<ColumnUInt64>();
          QVX_ASSERT(date && open && high && low && close && amount && volume);
          rows.reserve(rows.size() + n);
          for (size_t i = 0; i < n; ++i) {
              rows.push_back({(*date)[i], (*open)[i], (*high)[i], (*low)[i], (*close)[i],
                              (*amount)[i], (*volume)[i]});
          }
      },
      // A retried run delivers the whole result again.
      [&] { rows.resize(before); });
}

void insert_ch_krows(ClickHouseConnect& conn, const std::string& table, const std::string& market,
                     const std::string& code, const std::vector<ChKLineRow>& rows, size_t begin,
                     size_t end, bool legacy) {
    const size_t n = end - begin;
    auto date = std::make_shared<ColumnDateTime>();
    auto open = std::make_shared<ColumnUInt32>();
    auto high = std::make_shared<ColumnUInt32>();
    auto low = std::make_shared<ColumnUInt32>();
    auto close = std::make_shared<ColumnUInt32>();
    auto amount = std::make_shared<ColumnUInt64>();
    auto volume = std::make_shared<ColumnUInt64>();
    for (auto* col : {static_cast<clickhouse::Column*>(date.get()), static_cast<clickhouse::Column*>(open.get()),
                      static_cast<clickhouse::Column*>(high.get()), static_cast<clickhouse::Column*>(low.get()),
                      static_cast<clickhouse::Column*>(close.get()), static_cast<clickhouse::Column*>(amount.get()),
                      static_cast<clickhouse::Column*>(volume.get())}) {
        col->Reserve(n);
    }
    for (size_t i = begin; i < end; ++i) {
        const ChKLineRow& r = rows[i];
        date->AppendRaw(r.date);
        open->Append(r.open);
        high->Append(r.high);
        low->Append(r.low);
        close->Append(r.close);
        amount->Append(r.amount);
        volume->Append(r.volume);
    }
    Block block(9, n);
    block.AppendColumn("market", repeatedKey(legacy, kLegacyMarketWidth, market, n));
    block.AppendColumn("code", repeatedKey(legacy, kLegacyCodeWidth, code, n));
    block.AppendColumn("date", date);
    block.AppendColumn("open", open);
    block.AppendColumn("high", high);
    block.AppendColumn("low", low);
    block.AppendColumn("close", close);
    block.AppendColumn("amount", amount);
    block.AppendColumn("volume", volume);
    conn.insert(table, block);
}

// The dates (UTC seconds) from first to last at which the table holds rows
// of the stock.
std::unordered_set<uint32_t> storedDates(ClickHouseConnect& conn, const std::string& table,
                                         bool legacy, const std::string& market,
                                         const std::string& code, uint32_t first, uint32_t last) {
    std::unordered_set<uint32_t> dates;
    conn.select(
        fmt::format("select toUInt32(date) from {} where {} and date>={} and date<={}", table,
                    keyCondition(legacy, market, code), first, last),
        [&dates, &table](const Block& block) {
            if (block.GetRowCount() == 0) return;
            auto date = chColumn<ColumnUInt32>(block, 0, table);
            dates.insert(date->GetData().begin(), date->GetData().end());
        },
        [&dates] { dates.clear(); });
    return dates;
}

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

void insertInBatches(const spdlog::source_loc& where, ClickHouseConnect& conn,
                     const std::string& table, const std::string& market, const std::string& code,
                     const std::vector<ChKLineRow>& rows, bool legacy) {
    auto send = [&](const std::vector<ChKLineRow>& batch) {
        insert_ch_krows(conn, table, market, code, batch, 0, batch.size(), legacy);
    };
    if (rows.size() <= kInsertBatch) {
        insertKDataOnce(where, conn, table, legacy, market, code, rows, send);
        return;
    }
    for (size_t i = 0; i < rows.size(); i += kInsertBatch) {
        const std::vector<ChKLineRow> batch(
            rows.begin() + static_cast<std::ptrdiff_t>(i),
            rows.begin() + static_cast<std::ptrdiff_t>(std::min(i + kInsertBatch, rows.size())));
        insertKDataOnce(where, conn, table, legacy, market, code, batch, send);
    }
}

}  // namespace

ImportKDataToClickHouse::~ImportKDataToClickHouse() {
    m_legacy_tables.clear();
    baseinfo_db.clear();
    m_pool.reset();
}

std::string ImportKDataToClickHouse::info() const noexcept { return kInfo; }

ImportKDataToClickHouse::ConnectPtr ImportKDataToClickHouse::_getConnect() {
    QVX_CHECK(m_pool, "The importer has no connection pool: call setConfig first!");
    return m_pool->getWaitFor(0);
}

bool ImportKDataToClickHouse::_isLegacyTable(const std::string& table) const {
    auto it = m_legacy_tables.find(bareTable(table));
    return it != m_legacy_tables.end() && it->second;
}

void ImportKDataToClickHouse::_makePool() {
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(m_connectParam, 20, 20);
}

bool ImportKDataToClickHouse::setTimeouts(int recv_timeout, int send_timeout) {
    if (recv_timeout < 0 || send_timeout < 0) {
        QVX_ERROR(
            "Time-outs are whole seconds, 0 or more: recv_timeout {}, send_timeout {} "
            "refused!",
            recv_timeout, send_timeout);
        return false;
    }
    m_recvTimeout = recv_timeout;
    m_sendTimeout = send_timeout;
    if (m_pool) {
        m_connectParam.set("recv_timeout", recv_timeout);
        m_connectParam.set("send_timeout", send_timeout);
        _makePool();
    }
    return true;
}

bool ImportKDataToClickHouse::setConfig(const std::string& host, int port, const std::string& usr,
                                        const std::string& pwd, const std::string& baseinfo_db) {
    // The name becomes part of the market and stock-type statements.
    if (baseinfo_db.empty() || isPlainIdentifier(baseinfo_db)) {
        this->baseinfo_db = baseinfo_db;
    } else {
        QVX_ERROR(
            "baseinfo_db '{}' is not a valid database name! Markets and stock types will "
            "not be written.",
            logText(baseinfo_db));
        this->baseinfo_db.clear();
    }

    Parameter param;
    param.set<std::string>("host", host);
    param.set("port", port);
    param.set<std::string>("usr", usr);
    param.set<std::string>("pwd", pwd);
    // No default database: every statement names its own.
    param.set<std::string>("db", "");
    param.set("recv_timeout", m_recvTimeout);
    param.set("send_timeout", m_sendTimeout);
    m_connectParam = std::move(param);
    _makePool();

    // The configuration reports success even when the server stays away.
    guardedRun(
        QVX_HERE,
        FailureLog{"init clickhouse error: ", "init clickhouse error! Unknown exception!"}, [&] {
            ConnectPtr conn = m_pool->getWaitFor(0);
            for (std::string_view piece : split_by_char(KDATA_SCHEMA_SQL, ';')) {
                // Every statement is "if not exists": running one twice is harmless.
                if (!piece.empty()) {
                    conn->exec(clickhouse::Query(std::string(piece)),
                               ClickHouseConnect::Idempotent::Yes);
                }
            }

            m_legacy_tables.clear();
            conn->select(
                "select table, toString(type) from system.columns where database='qvx_data' and "
                "name='market'",
                [this](const Block& block) {
                    if (block.GetRowCount() == 0) return;
                    auto table = block[0]->As<ColumnString>();
                    auto type = block[1]->As<ColumnString>();
                    if (!table || !type) return;
                    for (size_t i = 0; i < block.GetRowCount(); ++i) {
                        m_legacy_tables[std::string(table->At(i))] =
                            type->At(i).find("FixedString") != std::string_view::npos;
                    }
                },
                [this] { m_legacy_tables.clear(); });

            const size_t legacy = std::count_if(m_legacy_tables.begin(), m_legacy_tables.end(),
                                                [](const auto& e) { return e.second; });
            if (legacy > 0) {
                QVX_WARN(
                    "检测到 {}/{} 张 qvx_data 表 market/code 仍为旧库 FixedString "
                    "结构：这些表可正常导入，"
                    "但受物理宽度限制 market<=2 / code<=6；如需 market<=4 / code<=16，请将其由 "
                    "FixedString "
                    "迁移为 String（新建 String 表 -> INSERT SELECT 旧数据 -> RENAME）。",
                    legacy, m_legacy_tables.size());
            } else {
                QVX_INFO(
                    "qvx_data 全部 {} 张表 market/code 为 String 结构：按 market<=4 / code<=16 "
                    "导入。",
                    m_legacy_tables.size());
            }
        });
    return true;
}

Datetime ImportKDataToClickHouse::_queryLastDatetime(ClickHouseConnect& conn,
                                                     const std::string& table,
                                                     const std::string& market,
                                                     const std::string& code) const {
    uint32_t seconds = 0;
    if (!select_last_date(conn, table, _isLegacyTable(table), market, code, seconds)) {
        return Datetime();
    }
    return fromChSeconds(seconds);
}

Datetime ImportKDataToClickHouse::getLastDatetime(const std::string& market,
                                                  const std::string& code,
                                                  const std::string& ktype) {
    checkChStockKeys(market, code);
    return guardedCall(QVX_HERE, lastDateFailure(market, code, ktype), Datetime(), [&] {
        const std::string table = requireTable(ktype);
        ConnectPtr conn = _getConnect();
        return _queryLastDatetime(*conn, table, toUpper(market), code);
    });
}

Datetime ImportKDataToClickHouse::_lastDatetimeForAdd(ClickHouseConnect& conn,
                                                      const std::string& table,
                                                      const std::string& upperMarket,
                                                      const std::string& code,
                                                      const std::string& ktype) const {
    // The add asks for the last date with the upper-cased key, so the record
    // names the key as getLastDatetime was given it.
    try {
        if (table.empty()) {
            QVX_THROW("K-line type '{}' has no table in qvx_data!", logText(ktype));
        }
        return _queryLastDatetime(conn, table, upperMarket, code);
    } catch (...) {
        logCurrentFailure(QVX_HERE, lastDateFailure(upperMarket, code, ktype));
        throw;
    }
}

template <typename Row, typename Record, typename Convert, typename Failure, typename Insert>
void ImportKDataToClickHouse::_addNewer(const spdlog::source_loc& where, const std::string& market,
                                        const std::string& code, const std::vector<Record>& records,
                                        const KQuery::KType& ktype, const char* what,
                                        const Failure& failure, Convert convert, Insert insert) {
    if (records.empty()) return;
    const std::string table = get_table_name(ktype);
    const bool legacy = _isLegacyTable(table);
    check_kdata_len(legacy, market, code);

    guardedRun(where, failure, [&] {
        const std::string upper = toUpper(market);
        ConnectPtr conn = _getConnect();
        const Datetime last = _lastDatetimeForAdd(*conn, table, upper, code, ktype);

        std::vector<Row> rows;
        rows.reserve(records.size());
        size_t refused = 0;
        Datetime firstRefused;
        for (const Record& r : records) {
            if (r.datetime.isNull()) continue;
            if (!last.isNull() && r.datetime <= last) continue;
            Row row;
            if (!convert(r, row)) {
                if (refused++ == 0) firstRefused = r.datetime;
                continue;
            }
            rows.push_back(row);
        }
        if (refused > 0) logRefused(refused, what, market, code, ktype, firstRefused);
        insert(*conn, table, upper, rows, legacy);
    });
}

void ImportKDataToClickHouse::addKRecordList(const std::string& market, const std::string& code,
                                             const KRecordList& ks, const std::string& ktype) {
    _addNewer<ChKLineRow>(
        QVX_HERE, market, code, ks, ktype, "krecords",
        [&] {
            return FailureLog::prefixed(
                fmt::format("Failed add krecords {}{} {}! ", market, code, logText(ktype)));
        },
        toChKLineRow,
        [&code](ClickHouseConnect& conn, const std::string& table, const std::string& upper,
                const std::vector<ChKLineRow>& rows, bool legacy) {
            insertInBatches(QVX_HERE, conn, table, upper, code, rows, legacy);
        });
}

namespace {

// A stored time-line or transaction row (the direction only for transactions).
struct PriceVolRow {
    uint32_t date = 0;
    uint32_t price = 0;
    uint32_t vol = 0;
    uint8_t direct = 0;
};

template <typename Record>
bool toPriceVolRow(const Record& t, PriceVolRow& r) {
    if (!toChSeconds(t.datetime, r.date) || !toScaled32(t.price, 1000.0, r.price) ||
        !toScaled32(t.vol, 1.0, r.vol)) {
        return false;
    }
    if constexpr (std::is_same_v<Record, TransRecord>) {
        r.direct = static_cast<uint8_t>(static_cast<uint32_t>(t.direct) & 0xff);
    }
    return true;
}

// The rows as one block, with the direction column for transactions.
void insertPriceVolRows(ClickHouseConnect& conn, const std::string& table,
                        const std::string& market, const std::string& code,
                        const std::vector<PriceVolRow>& rows, bool legacy, bool trans) {
    const size_t n = rows.size();
    if (n == 0) return;
    auto date = std::make_shared<ColumnDateTime>();
    auto price = std::make_shared<ColumnUInt32>();
    auto vol = std::make_shared<ColumnUInt32>();
    auto buyorsell = std::make_shared<ColumnUInt8>();
    for (const PriceVolRow& r : rows) {
        date->AppendRaw(r.date);
        price->Append(r.price);
        vol->Append(r.vol);
        if (trans) buyorsell->Append(r.direct);
    }
    Block block(trans ? 6 : 5, n);
    block.AppendColumn("market", repeatedKey(legacy, kLegacyMarketWidth, market, n));
    block.AppendColumn("code", repeatedKey(legacy, kLegacyCodeWidth, code, n));
    block.AppendColumn("date", date);
    block.AppendColumn("price", price);
    block.AppendColumn("vol", vol);
    if (trans) block.AppendColumn("buyorsell", buyorsell);
    conn.insert(table, block);
}

}  // namespace

template <typename Record>
void ImportKDataToClickHouse::_addPriceVolList(const spdlog::source_loc& where,
                                               const std::string& market, const std::string& code,
                                               const std::vector<Record>& ts,
                                               const KQuery::KType& ktype, const char* what) {
    _addNewer<PriceVolRow>(
        where, market, code, ts, ktype, what,
        [&] {
            return FailureLog::prefixed(fmt::format("Failed add {} {}{}! ", what, market, code));
        },
        toPriceVolRow<Record>,
        [&code, &where](ClickHouseConnect& conn, const std::string& table, const std::string& upper,
                        const std::vector<PriceVolRow>& rows, bool legacy) {
            insertKDataOnce(where, conn, table, legacy, upper, code, rows,
                            [&](const std::vector<PriceVolRow>& subset) {
                                insertPriceVolRows(conn, table, upper, code, subset, legacy,
                                                   std::is_same_v<Record, TransRecord>);
                            });
        });
}

void ImportKDataToClickHouse::addTimeLineList(const std::string& market, const std::string& code,
                                              const std::vector<TimeLineRecord>& ts) {
    _addPriceVolList(QVX_HERE, market, code, ts, KQuery::TIMELINE, "timeline");
}

void ImportKDataToClickHouse::addTransList(const std::string& market, const std::string& code,
                                           const std::vector<TransRecord>& ts) {
    _addPriceVolList(QVX_HERE, market, code, ts, KQuery::TRANS, "trans");
}

void ImportKDataToClickHouse::updateIndex(const std::string& market, const std::string& code,
                                          const std::string& ktype) {
    checkChStockKeys(market, code);
    _updateIndexOn(nullptr, market, code, ktype);
}

void ImportKDataToClickHouse::_updateIndexOn(ClickHouseConnect* conn, const std::string& market,
                                             const std::string& code, const std::string& ktype) {
    const std::vector<KQuery::KType>* targets = derivedTypes(ktype);
    if (!targets) {
        QVX_ERROR("Can't support ktype! {}", logText(ktype));
        return;
    }
    auto failure = [&] {
        return FailureLog::prefixed(
            fmt::format("Failed update index {}{} {}! ", market, code, ktype));
    };
    guardedRun(QVX_HERE, failure, [&] {
        const std::string upper = toUpper(market);
        ConnectPtr own;
        if (!conn) {
            own = _getConnect();
            conn = own.get();
        }
        _buildDerived(*conn, upper, code, ktype, *targets);
    });
}

void ImportKDataToClickHouse::_buildDerived(ClickHouseConnect& conn, const std::string& market,
                                            const std::string& code, const std::string& ktype,
                                            const std::vector<KQuery::KType>& targets) {
    const std::string base = requireTable(ktype);
    const bool baseLegacy = _isLegacyTable(base);
    std::vector<ChKLineRow> rows;
    for (const KQuery::KType& target : targets) {
        const std::string table = requireTable(target);
        const bool legacy = _isLegacyTable(table);

        uint32_t lastSeconds = 0;
        const bool hasLast = select_last_date(conn, table, legacy, market, code, lastSeconds);
        Datetime last;
        std::string condition;
        if (hasLast) {
            last = fromChSeconds(lastSeconds);
            // Read from the start of the newest stored period on. On an empty
            // table the first week starts in 1969; reading from the first
            // stored second then finds every base row.
            const Period period = get_new_date(target, last.number());
            condition = fmt::format("date>={}", chSecondsFromEpoch(period.first));
        }
        rows.clear();
        select_ch_krows(conn, base, baseLegacy, market, code, condition, rows);

        const DerivedRows derived = groupIntoPeriods(target, rows, hasLast, last);
        if (derived.outside > 0) {
            QVX_WARN("{} {} rows of {}{} lie outside the {} period of their own date (the first "
                     "at {}); each was put into that period.",
                     derived.outside, ktype, market, code, target,
                     fromChSeconds(derived.firstOutside).str());
        }
        insertInBatches(QVX_HERE, conn, table, market, code, derived.rows, legacy);
    }
}

void ImportKDataToClickHouse::remove(const std::string& market, const std::string& code,
                                     const std::string& ktype, Datetime start) {
    checkChStockKeys(market, code);
    guardedRun(QVX_HERE, FailureLog::prefixed("Failed remove data! "), [&] {
        const std::string upper = toUpper(market);
        ConnectPtr conn = _getConnect();
        // A start before 1970 removes from the first stored second on.
        const uint64_t seconds = chSecondsFromEpoch(start);

        std::vector<std::string> tables = {requireTable(ktype)};
        if (const auto* targets = derivedTypes(ktype)) {
            for (const KQuery::KType& t : *targets) tables.push_back(requireTable(t));
        }
        // The server has no DELETE statement before version 22.8; the ALTER
        // form is a mutation that runs after the statement returns, so every
        // table is waited for before the rows are rebuilt or read.
        for (const std::string& table : tables) {
            // A delete by condition done twice deletes what it deleted once.
            conn->exec(fmt::format("ALTER TABLE {} DELETE WHERE {} and date>={}", table,
                                   keyCondition(_isLegacyTable(table), upper, code), seconds),
                       ClickHouseConnect::Idempotent::Yes);
        }
        std::vector<std::string> bare;
        for (const std::string& table : tables) bare.push_back(bareTable(table));
        waitForMutations(*conn, kDataDb, bare);

        if (derivedTypes(ktype)) _updateIndexOn(conn.get(), upper, code, ktype);
    });
}

bool ImportKDataToClickHouse::_baseinfoDbReady() const {
    if (baseinfo_db.empty()) {
        QVX_ERROR("baseinfo_db not configured! Please pass it via setConfig.");
        return false;
    }
    if (!isPlainIdentifier(baseinfo_db)) {
        QVX_ERROR("baseinfo_db '{}' is not a valid database name!", logText(baseinfo_db));
        return false;
    }
    return true;
}

namespace {

// Inserts the one row of a market or stock type (`whose`); when the answer
// is lost, asks the table again (countSql) and sends the row once more only
// when it is not there.
void insertUnlessStored(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const Block& block, const std::string& countSql,
                        const std::string& whose) {
    insertOnce(
        where, std::vector<int>{0}, [&](const std::vector<int>&) { conn.insert(table, block); },
        [&] {
            return selectCount(conn, countSql, table) != 0 ? std::unordered_set<int>{0}
                                                           : std::unordered_set<int>{};
        },
        [](int row) { return row; }, whose);
}

// A column of one value, for the one-row inserts of markets and stock types.
template <typename Col, typename Value>
std::shared_ptr<Col> oneValue(const Value& v) {
    auto col = std::make_shared<Col>();
    col->Append(v);
    return col;
}

}  // namespace

bool ImportKDataToClickHouse::addMarket(const std::string& market, const std::string& name,
                                        const std::string& description, const std::string& code,
                                        uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                                        uint64_t closeTime2) {
    if (!_baseinfoDbReady()) return false;
    if (!isValidChIdentifier(market, 4)) {
        QVX_ERROR(
            "market '{}' is not a valid identifier! A market key has 1 to 4 letters, "
            "digits or underscores.",
            logText(market));
        return false;
    }
    const std::string upper = toUpper(market);
    const std::string table = fmt::format("{}.market", baseinfo_db);
    auto failure = [&] {
        return FailureLog::prefixed(fmt::format("Failed to add market {}! ", upper));
    };
    return guardedCall(QVX_HERE, failure, false, [&] {
        ConnectPtr conn = _getConnect();
        const std::string countSql =
            fmt::format("select count() from {} where market='{}'", table, upper);
        if (selectCount(*conn, countSql, table) != 0) {
            QVX_INFO("Market {} already exists, skip.", upper);
            return true;
        }
        auto text = [](const std::string& s) { return oneValue<ColumnString>(s); };
        auto int32 = [](int32_t v) { return oneValue<ColumnInt32>(v); };
        auto time = [&](uint64_t t) { return int32(static_cast<int32_t>(static_cast<uint32_t>(t))); };
        Block block(9, 1);
        block.AppendColumn("market", text(upper));
        block.AppendColumn("name", text(name));
        block.AppendColumn("description", text(description));
        block.AppendColumn("code", text(code));
        block.AppendColumn("lastDate", int32(19901219));
        block.AppendColumn("openTime1", time(openTime1));
        block.AppendColumn("closeTime1", time(closeTime1));
        block.AppendColumn("openTime2", time(openTime2));
        block.AppendColumn("closeTime2", time(closeTime2));
        insertUnlessStored(QVX_HERE, *conn, table, block, countSql, "market " + upper);
        QVX_INFO("Added market {} (index_code={}). Please restart quanvex_init().", upper,
                 logText(code));
        return true;
    });
}

bool ImportKDataToClickHouse::addStockType(uint32_t type, const std::string& description,
                                           int32_t precision, double tick, double tickValue,
                                           double minTradeNumber, double maxTradeNumber) {
    if (type == 999 || (type < 12 && type != 10)) {
        QVX_ERROR("Invalid type_id {}: built-in types 0..11 (except 10=CRYPTO) and 999(TMP) are "
                  "reserved!",
                  type);
        return false;
    }
    if (!_baseinfoDbReady()) return false;
    const std::string table = fmt::format("{}.stocktypeinfo", baseinfo_db);
    auto failure = [&] {
        return FailureLog::prefixed(fmt::format("Failed to add stocktype {}! ", type));
    };
    return guardedCall(QVX_HERE, failure, false, [&] {
        ConnectPtr conn = _getConnect();
        const std::string countSql =
            fmt::format("select count() from {} where type={}", table, type);
        if (selectCount(*conn, countSql, table) != 0) {
            QVX_INFO("StockType {} already exists, skip.", type);
            return true;
        }
        auto int32 = [](int32_t v) { return oneValue<ColumnInt32>(v); };
        auto float64 = [](double v) { return oneValue<ColumnFloat64>(v); };
        auto desc = oneValue<ColumnString>(description);
        Block block(7, 1);
        block.AppendColumn("type", int32(static_cast<int32_t>(type)));
        block.AppendColumn("precision", int32(precision));
        block.AppendColumn("tickValue", float64(tickValue));
        block.AppendColumn("tick", float64(tick));
        block.AppendColumn("minTradeNumber", float64(minTradeNumber));
        block.AppendColumn("maxTradeNumber", float64(maxTradeNumber));
        block.AppendColumn("description", desc);
        insertUnlessStored(QVX_HERE, *conn, table, block, countSql,
                           fmt::format("stock type {}", type));
        QVX_INFO("Added stocktype type={} ({}). Please restart quanvex_init().", type,
                 logText(description));
        return true;
    });
}

}  // namespace qvx

QVX_DEFINE_CREATE_PLUGIN(qvx::ImportKDataToClickHouse)
