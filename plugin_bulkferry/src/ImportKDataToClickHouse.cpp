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
#include <functional>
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
    static const std::vector<KQuery::KType> fromDay = {KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER,
                                                       KQuery::HALFYEAR, KQuery::YEAR};
    static const std::vector<KQuery::KType> fromMin5 = {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60,
                                                        KQuery::HOUR2};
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
bool toScaled(double value, double scale, uint64_t max, uint64_t& out) {
    const double x = value * scale;
    if (!(x > -0.5) || !(x < 9.2e18)) return false;
    const uint64_t r = roundHalfAway(x);
    if (r > max) return false;
    out = r;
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

void logRefused(size_t count, const char* what, const std::string& market, const std::string& code,
                const std::string& ktype, const Datetime& first) {
    QVX_ERROR(
        "Refused {} {} of {}{} {}: a price, amount or volume is negative, not a number or "
        "too large for its column, or the date lies outside 1970..2106 (the first at {}).",
        count, what, market, code, ktype, first.str());
}

// The market or code column of an insert: the one key in every row, as String
// or, in a table of the older layout, as FixedString of the legacy width.
class KeyColumn {
public:
    KeyColumn(bool legacy, size_t width) {
        if (legacy) {
            m_fixed = std::make_shared<ColumnFixedString>(width);
        } else {
            m_text = std::make_shared<ColumnString>();
        }
    }
    ColumnRef column() const { return m_fixed ? ColumnRef(m_fixed) : ColumnRef(m_text); }
    void fill(const std::string& value, size_t rows) {
        if (m_fixed) {
            m_fixed->Clear();
            m_fixed->Reserve(rows);
            for (size_t i = 0; i < rows; ++i) m_fixed->Append(value);
        } else {
            m_text->Clear();
            m_text->Reserve(rows);
            for (size_t i = 0; i < rows; ++i) m_text->Append(value);
        }
    }

private:
    std::shared_ptr<ColumnFixedString> m_fixed;
    std::shared_ptr<ColumnString> m_text;
};

// The block of one K-line insert: market, code, date, open, high, low,
// close, amount, volume. Its columns keep their memory from one batch to the
// next.
class KLineBlock {
public:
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
    const Block& fill(const std::string& market, const std::string& code,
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
    const Block& block() const { return m_block; }

private:
    KeyColumn m_market, m_code;
    std::shared_ptr<ColumnDateTime> m_date = std::make_shared<ColumnDateTime>();
    std::shared_ptr<ColumnUInt32> m_open = std::make_shared<ColumnUInt32>();
    std::shared_ptr<ColumnUInt32> m_high = std::make_shared<ColumnUInt32>();
    std::shared_ptr<ColumnUInt32> m_low = std::make_shared<ColumnUInt32>();
    std::shared_ptr<ColumnUInt32> m_close = std::make_shared<ColumnUInt32>();
    std::shared_ptr<ColumnUInt64> m_amount = std::make_shared<ColumnUInt64>();
    std::shared_ptr<ColumnUInt64> m_volume = std::make_shared<ColumnUInt64>();
    Block m_block;
};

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

// Inserts rows [begin, end) as one block: market, code, date, open, high,
// low, close, amount, volume.
void insert_ch_krows(ClickHouseConnect& conn, const std::string& table, const std::string& market,
                     const std::string& code, const std::vector<ChKLineRow>& rows, size_t begin,
                     size_t end, bool legacy) {
    KLineBlock block(legacy);
    conn.insert(table, block.fill(market, code, rows, begin, end));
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
                     const std::vector<ChKLineRow>& rows, bool legacy) {
    size_t pos = 0;
    insertKLineBatches(where, conn, table, market, code, legacy,
                       [&](std::vector<ChKLineRow>& batch) {
                           const size_t end = std::min(pos + kInsertBatch, rows.size());
                           batch.assign(rows.begin() + static_cast<std::ptrdiff_t>(pos),
                                        rows.begin() + static_cast<std::ptrdiff_t>(end));
                           pos = end;
                           return !batch.empty();
                       });
}

// The records of an add that are newer than the stock's last stored date,
// made into stored rows in input order, a batch at a time; a record that does
// not convert is passed over. survey() walks them all once without keeping
// any; rewind() starts the batches again from the first record.
template <typename Record, typename Row, typename Convert>
class NewerRows {
public:
    struct Survey {
        size_t rows = 0;     // rows to store
        size_t refused = 0;  // newer records that do not convert
        Datetime firstRefused;
        uint32_t first = std::numeric_limits<uint32_t>::max();  // dates of the rows
        uint32_t last = 0;
    };

    NewerRows(const std::vector<Record>& records, const Datetime& last, Convert convert)
        : m_records(records), m_last(last), m_convert(convert) {}

    Survey survey() const {
        Survey s;
        for (const Record& r : m_records) {
            if (!newer(r)) continue;
            Row row;
            if (!m_convert(r, row)) {
                if (s.refused++ == 0) s.firstRefused = r.datetime;
                continue;
            }
            ++s.rows;
            s.first = std::min(s.first, row.date);
            s.last = std::max(s.last, row.date);
        }
        return s;
    }

    // The next rows, at most kInsertBatch, into batch (emptied first); false
    // when none is left.
    bool next(std::vector<Row>& batch) {
        batch.clear();
        batch.reserve(kInsertBatch);
        while (m_pos < m_records.size() && batch.size() < kInsertBatch) {
            const Record& r = m_records[m_pos++];
            Row row;
            if (newer(r) && m_convert(r, row)) batch.push_back(row);
        }
        return !batch.empty();
    }

    void rewind() { m_pos = 0; }

private:
    bool newer(const Record& r) const {
        return !r.datetime.isNull() && (m_last.isNull() || r.datetime > m_last);
    }

    const std::vector<Record>& m_records;
    Datetime m_last;
    Convert m_convert;
    size_t m_pos = 0;
};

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

        // The rows are made a batch at a time as they are sent; a first walk
        // over the records finds the refused ones, so that they are logged
        // before anything is stored, and the span of the dates.
        NewerRows<Record, Row, Convert> rows(records, last, convert);
        const auto survey = rows.survey();
        if (survey.refused > 0) {
            logRefused(survey.refused, what, market, code, ktype, survey.firstRefused);
        }
        if (survey.rows == 0) return;
        insert(*conn, table, upper, rows, survey, legacy);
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
                auto& rows, const auto& survey, bool legacy) {
            (void)survey;
            insertKLineBatches(
                QVX_HERE, conn, table, upper, code, legacy,
                [&rows](std::vector<ChKLineRow>& batch) { return rows.next(batch); });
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

// The block of a time-line or transaction insert: market, code, date, price,
// vol and, for transactions, buyorsell; its columns keep their memory from
// one batch to the next.
class PriceVolBlock {
public:
    PriceVolBlock(bool legacy, bool trans)
        : m_trans(trans), m_market(legacy, kLegacyMarketWidth), m_code(legacy, kLegacyCodeWidth) {
        m_block.AppendColumn("market", m_market.column());
        m_block.AppendColumn("code", m_code.column());
        m_block.AppendColumn("date", m_date);
        m_block.AppendColumn("price", m_price);
        m_block.AppendColumn("vol", m_vol);
        if (trans) m_block.AppendColumn("buyorsell", m_direct);
    }

    const Block& fill(const std::string& market, const std::string& code,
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

private:
    bool m_trans;
    KeyColumn m_market, m_code;
    std::shared_ptr<ColumnDateTime> m_date = std::make_shared<ColumnDateTime>();
    std::shared_ptr<ColumnUInt32> m_price = std::make_shared<ColumnUInt32>();
    std::shared_ptr<ColumnUInt32> m_vol = std::make_shared<ColumnUInt32>();
    std::shared_ptr<ColumnUInt8> m_direct = std::make_shared<ColumnUInt8>();
    Block m_block;
};

// All rows of a time-line or transaction add in one insert, sent as blocks of
// up to kInsertBatch rows, each made while the server takes the one before;
// when the answer is lost, the rows the table lacks are sent once more, made
// again from the records.
template <typename Rows, typename Survey>
void insertPriceVolRows(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const std::string& market,
                        const std::string& code, Rows& rows, const Survey& survey, bool legacy,
                        bool trans) {
    using Dates = std::unordered_set<uint32_t>;
    PriceVolBlock block(legacy, trans);
    std::vector<PriceVolRow> batch;
    auto send = [&](const Dates* held) {
        rows.rewind();
        // The next block of rows that are to go, or null.
        auto nextBlock = [&]() -> const Block* {
            while (rows.next(batch)) {
                if (held) {
                    batch.erase(std::remove_if(batch.begin(), batch.end(),
                                               [held](const PriceVolRow& r) {
                                                   return held->count(r.date) != 0;
                                               }),
                                batch.end());
                }
                if (!batch.empty()) return &block.fill(market, code, batch);
            }
            return nullptr;
        };
        const Block* first = nextBlock();
        if (first) conn.insert(table, *first, nextBlock);
    };
    insertOnceStreamed(
        where, survey.rows, send,
        [&] { return storedDates(conn, table, legacy, market, code, survey.first, survey.last); },
        [&](const Dates& held) {
            size_t n = 0;
            rows.rewind();
            while (rows.next(batch)) {
                for (const PriceVolRow& r : batch) n += held.count(r.date) != 0;
            }
            return n;
        },
        market + code);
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
                        auto& rows, const auto& survey, bool legacy) {
            insertPriceVolRows(where, conn, table, upper, code, rows, survey, legacy,
                               std::is_same_v<Record, TransRecord>);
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
            QVX_WARN(
                "{} {} rows of {}{} lie outside the {} period of their own date (the first "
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
        // A start before 1970 removes from the first stored second on; a
        // start within a second removes from the next one (windowSecond), so
        // the bar stamped just before it stays.
        const uint64_t seconds = start.ticks() < 0 ? 0 : uint64_t(windowSecond(start));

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
        auto time = [&](uint64_t t) {
            return int32(static_cast<int32_t>(static_cast<uint32_t>(t)));
        };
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
        QVX_ERROR(
            "Invalid type_id {}: built-in types 0..11 (except 10=CRYPTO) and 999(TMP) are "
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
