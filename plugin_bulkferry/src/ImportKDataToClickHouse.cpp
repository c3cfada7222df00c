// The importer plug-in: configuration and schema, appending records, derived
// tables and removal, and the entry point. The rows and their blocks are in
// KDataRows.h, the statements on the K-data tables in KDataStatements.h, the
// market and stock-type rows in ImportBaseInfo.cpp.
#include "ImportKDataToClickHouse.h"

#include "KDataStatements.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/KDataSchema.h"
#include "common_clickhouse/LogText.h"
#include "common_clickhouse/SetupHint.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <clickhouse/block.h>
#include <clickhouse/columns.h>

#include <algorithm>
#include <cctype>
#include <locale>
#include <type_traits>

namespace qvx {

std::string upperKey(const std::string& s) {
    return boost::algorithm::to_upper_copy(s, std::locale::classic());
}

bool isPlainIdentifier(const std::string& s) {
    if (s.empty()) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == '_' || std::isalnum(static_cast<unsigned char>(c));
    });
}

namespace {

using clickhouse::Block;
using clickhouse::ColumnString;

// The database of the K-data tables, whatever the configuration names.
constexpr const char* kDataDb = "qvx_data";

const char* const kInfo =
    R"({{"name":"bulkferry","version": 1.0,"description":"","author":"quanvex.dev"}})";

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

void logRefused(size_t count, const char* what, const std::string& market, const std::string& code,
                const std::string& ktype, const Datetime& first) {
    QVX_ERROR(
        "Refused {} {} of {}{} {}: a price, amount or volume is negative, not a number or "
        "too large for its column, or the date lies outside 1970..2106 (the first at {}).",
        count, what, market, code, ktype, first.str());
}

// The dates that a batch gives more than once, the first ten of them named.
template <typename Repeats>
void logRepeatedDates(const Repeats& repeats, const char* what, const std::string& market,
                      const std::string& code, const std::string& ktype) {
    constexpr size_t kNamed = 10;
    std::string dates;
    for (size_t i = 0; i < repeats.size() && i < kNamed; ++i) {
        dates += fmt::format("{}{} ({} copies)", i == 0 ? "" : ", ",
                             fromChSeconds(repeats[i].date).str(), repeats[i].copies);
    }
    if (repeats.size() > kNamed) dates += fmt::format(" and {} more", repeats.size() - kNamed);
    QVX_WARN(
        "{} of {}{} {} give {} date(s) more than once: {}. One bar is stored for each date: the "
        "last one given, taken as a correction of the earlier ones.",
        what, logText(market), logText(code), logText(ktype), repeats.size(), dates);
}

// The bars of an add dated at or before the stock's last stored date, which
// are not stored: a bar sent again, or a correction sent the wrong way.
void logOlderBars(size_t count, const char* what, const std::string& market,
                  const std::string& code, const std::string& ktype, const Datetime& last,
                  uint32_t first) {
    QVX_WARN(
        "{} of {}{} {} give {} bar(s) at or before the last stored date {} (the first at {}): "
        "they are not stored. A stored bar is replaced by remove from its date and a new add.",
        what, logText(market), logText(code), logText(ktype), count, last.str(),
        fromChSeconds(first).str());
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

bool ImportKDataToClickHouse::setTimeouts(int recv_timeout, int send_timeout, int connect_timeout) {
    if (recv_timeout < 0 || send_timeout < 0 || connect_timeout < 0) {
        QVX_ERROR(
            "Time-outs are whole seconds, 0 or more: recv_timeout {}, send_timeout {}{} "
            "refused!",
            recv_timeout, send_timeout,
            connect_timeout < 0 ? fmt::format(", connect_timeout {}", connect_timeout)
                                : std::string());
        return false;
    }
    m_recvTimeout = recv_timeout;
    m_sendTimeout = send_timeout;
    m_connectTimeout = connect_timeout;
    if (m_pool) {
        m_connectParam.set("recv_timeout", recv_timeout);
        m_connectParam.set("send_timeout", send_timeout);
        m_connectParam.set("connect_timeout", connect_timeout);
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
    param.set("connect_timeout", m_connectTimeout);
    m_connectParam = std::move(param);
    _makePool();
    m_marketsLookedUp.clear();

    // The configuration reports success even when the server stays away.
    guardedRunWithSetupStep(
        kKDataDbSetting, QVX_HERE,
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
    return guardedCallWithSetupStep(
        kKDataDbSetting, QVX_HERE, lastDateFailure(market, code, ktype), Datetime(), [&] {
            const std::string table = requireTable(ktype);
            ConnectPtr conn = _getConnect();
            return _queryLastDatetime(*conn, table, upperKey(market), code);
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
        return withSetupStepOnFailure(
            [&] { return _queryLastDatetime(conn, table, upperMarket, code); }, kKDataDbSetting);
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

    guardedRunWithSetupStep(kKDataDbSetting, where, failure, [&] {
        const std::string upper = upperKey(market);
        ConnectPtr conn = _getConnect();
        const Datetime last = _lastDatetimeForAdd(*conn, table, upper, code, ktype);

        // The rows are made a batch at a time as they are sent; a first walk
        // over the records finds the refused ones, so that they are logged
        // before anything is stored, and the span of the dates.
        NewerRows<Record, Row, Convert> rows(records, last, convert);
        // A K-line table holds one bar per date; trades of one second are
        // many records, and time lines are kept as given. The survey sees
        // whether the dates rise, as they usually do; only when they do not
        // are the repeats looked for, and the rows surveyed again without
        // those passed over.
        auto survey = rows.survey();
        if constexpr (std::is_same_v<Row, ChKLineRow>) {
            if (!survey.ascending) {
                const auto repeats = rows.dropRepeatedDates();
                if (!repeats.empty()) {
                    logRepeatedDates(repeats, what, market, code, ktype);
                    survey = rows.survey();
                }
            }
        }
        if constexpr (std::is_same_v<Row, ChKLineRow>) {
            if (survey.older > 0) {
                logOlderBars(survey.older, what, market, code, ktype, last, survey.firstOlder);
            }
        }
        if (survey.refused > 0) {
            logRefused(survey.refused, what, market, code, ktype, survey.firstRefused);
        }
        if (survey.rows == 0) return;
        _tellMarketWithoutRow(*conn, upper);
        insert(*conn, table, upper, rows, survey, legacy);
    });
}

void ImportKDataToClickHouse::_tellMarketWithoutRow(ClickHouseConnect& conn,
                                                    const std::string& upper) {
    if (baseinfo_db.empty()) return;  // no base information to look in
    {
        std::lock_guard<std::mutex> lock(m_marketsMutex);
        if (!m_marketsLookedUp.insert(upper).second) return;
    }
    const std::string table = fmt::format("{}.market", baseinfo_db);
    // A base-information database without the table (the importer's own
    // tests, a server set up for K data alone) is not told of: the lookup is
    // a help, and the add goes on either way.
    auto failure = [&] {
        return FailureLog::prefixed(
                   fmt::format("Could not look for market {} in {}: ", upper, table))
            .at(spdlog::level::debug);
    };
    guardedRunWithSetupStep(kBaseInfoDbSetting, QVX_HERE, failure, [&] {
        const std::string sql =
            fmt::format("select count() from {} where market='{}'", table, upper);
        if (selectCount(conn, sql, table) != 0) return;
        QVX_WARN(
            "Records of market {} are stored, but {} has no row {}: its stocks load without "
            "their market (named in each load's warning) until addMarket adds it; told once "
            "per market",
            upper, table, upper);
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
        // A lambda, not the function's address: the conversion is inlined
        // into the walks over the records.
        [](const KRecord& k, ChKLineRow& r) { return toChKLineRow(k, r); },
        [&code](ClickHouseConnect& conn, const std::string& table, const std::string& upper,
                auto& rows, const auto& survey, bool legacy) {
            insertKLineRows(QVX_HERE, conn, table, upper, code, rows, survey, legacy);
        });
}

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
        [](const Record& t, PriceVolRow& r) { return toPriceVolRow(t, r); },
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
    guardedRunWithSetupStep(kKDataDbSetting, QVX_HERE, failure, [&] {
        const std::string upper = upperKey(market);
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
        // The stored rows are final: only base rows after the newest one
        // can make new periods. (A base row after it that still falls into
        // its period, such as a weekend day, was stored before that period
        // closed and is in its row already.)
        std::string condition;
        if (hasLast) condition = fmt::format("date>{}", lastSeconds);
        rows.clear();
        select_ch_krows(conn, base, baseLegacy, market, code, condition, rows);

        // Only closed periods are stored: a period is closed once a base row
        // of a later period is stored, and base rows are only ever added
        // after the newest one, so a stored row is final. The newest period
        // stays open and out of the table; the K-data driver serves it from
        // the base rows.
        const DerivedRows derived =
            derivedPeriodsAfter(target, rows, hasLast ? lastSeconds : 0, true);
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
    guardedRunWithSetupStep(
        kKDataDbSetting, QVX_HERE, FailureLog::prefixed("Failed remove data! "), [&] {
            const std::string upper = upperKey(market);
            ConnectPtr conn = _getConnect();
            // A start before 1970 removes from the first stored second on; a
            // start within a second removes from the next one (windowSecond), so
            // the bar stamped just before it stays.
            const uint64_t seconds = start.ticks() < 0 ? 0 : uint64_t(windowSecond(start));

            const std::string table = requireTable(ktype);
            const bool legacy = _isLegacyTable(table);
            std::vector<std::pair<std::string, uint64_t>> deletes = {{table, seconds}};
            if (const auto* targets = derivedTypes(ktype)) {
                // A derived row is stored once its period is closed. The period
                // of the newest base row left is open again (no later base row
                // is stored any more), so its row goes too: it is rows dated from
                // that base row on that go.
                uint32_t kept = 0;
                const uint64_t from =
                    select_last_date_before(*conn, table, legacy, upper, code, seconds, kept)
                        ? std::min<uint64_t>(seconds, kept)
                        : seconds;
                for (const KQuery::KType& t : *targets) deletes.emplace_back(requireTable(t), from);
            }
            // The server has no DELETE statement before version 22.8; the ALTER
            // form is a mutation that runs after the statement returns, so every
            // table is waited for before the rows are rebuilt or read.
            for (const auto& [target, from] : deletes) {
                // A delete by condition done twice deletes what it deleted once.
                conn->exec(fmt::format("ALTER TABLE {} DELETE WHERE {} and date>={}", target,
                                       keyCondition(_isLegacyTable(target), upper, code), from),
                           ClickHouseConnect::Idempotent::Yes);
            }
            std::vector<std::string> bare;
            for (const auto& d : deletes) bare.push_back(bareTable(d.first));
            waitForMutations(*conn, kDataDb, bare);

            if (derivedTypes(ktype)) _updateIndexOn(conn.get(), upper, code, ktype);
        });
}

}  // namespace qvx

QVX_DEFINE_CREATE_PLUGIN(qvx::ImportKDataToClickHouse)
