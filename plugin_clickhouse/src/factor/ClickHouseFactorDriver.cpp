// ClickHouseFactorDriver: settings, pool, the fixed tables, the names of the
// value tables, the value-column test, and the process's one driver.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorNames.h"
#include "factor/FactorSql.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/lexical_cast.hpp>
#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace qvx {

std::unique_ptr<ClickHouseFactorDriver> g_factorDriver;

namespace {

// The wide value table of a K type ({0}: its name, {1}: the partition key,
// by market for DAY and longer K types, by market and year for shorter
// ones; {2}: the case of "EXISTS"; {3}: the index granularity).
const char* const kWideTable =
    "CREATE TABLE IF NOT {2} {0} (\n"
    "    market LowCardinality(String),\n"
    "    code String,\n"
    "    date DateTime\n"
    ")\n"
    "ENGINE = MergeTree\n"
    "PRIMARY KEY (market, code, date)\n"
    "ORDER BY (market, code, date)\n"
    "PARTITION BY {1}\n"
    "SETTINGS index_granularity = {3};";

const char* const kFactorMeta =
    "CREATE TABLE IF NOT exists factor_meta (\n"
    "    name String,\n"
    "    ktype LowCardinality(String),\n"
    "    brief String,\n"
    "    details String,\n"
    "    create_at DateTime,\n"
    "    update_at DateTime,\n"
    "    need_persist UInt8,\n"
    "    recover_type UInt8,\n"
    "    is_active UInt8,\n"
    "    formula String,\n"
    "    start_date DateTime,\n"
    "    block String\n"
    ")\n"
    "ENGINE = ReplacingMergeTree(update_at)\n"
    "PRIMARY KEY (name, ktype)\n"
    "ORDER BY (name, ktype);";

// The column list ends without a comma: 18.16 refuses one there.
const char* const kFactorSet =
    "CREATE TABLE IF NOT exists factor_set (\n"
    "    name String,\n"
    "    ktype LowCardinality(String),\n"
    "    factor_name String,\n"
    "    factor_seq UInt32,\n"
    "    update_at DateTime\n"
    ")\n"
    "ENGINE = MergeTree\n"
    "PRIMARY KEY (name, ktype)\n"
    "ORDER BY (name, ktype);";

// The fixed tables as one text, which execMulti splits at ";".
std::string fixedTables() {
    return fmt::format(
        "{}\n\n{}\n\n{}", kFactorMeta,
        fmt::format(kWideTable, sqlIdentifier("factor_day"), "market", "EXISTS", 2048), kFactorSet);
}

// The value table of a price-list factor ({0}: name, {1}: partition key).
// The value column has no CODEC clause, which 18.16 cannot parse.
const char* const kPriceListTable =
    "CREATE TABLE IF NOT exists {0} (\n"
    "    market LowCardinality(String),\n"
    "    code String, date DateTime, value Float64) \n"
    "ENGINE =MergeTree \n"
    "PRIMARY KEY(market, code, date) \n"
    "ORDER BY(market, code, date) \n"
    "PARTITION BY {1}\n"
    "SETTINGS index_granularity = 8192;";

// A stock-manager setting as text, or its default when the key is absent.
std::string settingOrDefault(const Parameter& params, const std::string& key,
                             const std::string& def) {
    return params.have(key) ? params.get<std::string>(key) : def;
}

// A socket time-out setting in whole seconds: an int, or a text of digits as
// the host keeps its settings; 300 when absent, 0 for none. A text that is
// not a number throws boost::bad_lexical_cast, a negative number
// qvx::exception.
int timeoutSeconds(const Parameter& params, const std::string& key) {
    int seconds = 300;
    if (params.have(key)) {
        try {
            seconds = params.get<int>(key);
        } catch (const std::exception&) {
            seconds = boost::lexical_cast<int>(params.get<std::string>(key));
        }
    }
    QVX_CHECK(seconds >= 0, "{} is a number of seconds, 0 or more, not {}!", key, seconds);
    return seconds;
}

bool longerThanADay(const KQuery::KType& ktype) {
    return KQuery::getKTypeInSeconds(ktype) > KQuery::getKTypeInSeconds(KQuery::DAY);
}

}  // namespace

Parameter ClickHouseFactorDriver::connectParameter(const Parameter& managerParams) {
    Parameter param;
    param.set<std::string>("host", settingOrDefault(managerParams, "host", "127.0.0.1"));
    param.set<std::string>("usr", settingOrDefault(managerParams, "usr", "default"));
    param.set<std::string>("pwd", settingOrDefault(managerParams, "pwd", ""));
    param.set<std::string>("db", settingOrDefault(managerParams, "db", "qvx_data"));
    // lexical_cast accepts exactly a sign and decimal digits within range.
    param.set<int>("port",
                   boost::lexical_cast<int>(settingOrDefault(managerParams, "port", "9000")));
    param.set<int>("recv_timeout", timeoutSeconds(managerParams, "recv_timeout"));
    param.set<int>("send_timeout", timeoutSeconds(managerParams, "send_timeout"));
    return param;
}

size_t ClickHouseFactorDriver::poolSizeFor(unsigned hardwareThreads) {
    return std::clamp<size_t>(hardwareThreads, 1, 20);
}

ClickHouseFactorDriver::ClickHouseFactorDriver() {
    const Parameter settings =
        connectParameter(StockManager::instance().getBaseInfoDriverParameter());
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(
        settings, poolSizeFor(std::thread::hardware_concurrency()), 100);
    QVX_CHECK(m_pool, "Failed malloc ConnectPool!");
    guardedRun(QVX_HERE, storeFailure(), [&] {
        // Made only when missing: safe to run again after a lost answer. A
        // factor_day missing while a swap of it is under way (or was cut off
        // between its renames) is not made: an empty table in its place would
        // stop the swap, which the next holder of its lease settles.
        Connection conn = _connect();
        const SwapState day = _swapState(*conn, "factor_day");
        if (day.table || !(day.staging || day.old)) {
            conn->execMulti(fixedTables(), ClickHouseConnect::Idempotent::Yes);
        } else {
            conn->execMulti(fmt::format("{}\n\n{}", kFactorMeta, kFactorSet),
                            ClickHouseConnect::Idempotent::Yes);
        }
    });
}

ClickHouseFactorDriver::~ClickHouseFactorDriver() = default;

ClickHouseFactorDriver::Connection ClickHouseFactorDriver::_connect() {
    return m_pool->getWaitFor(0);
}

std::string ClickHouseFactorDriver::factorTableNameOf(const KQuery::KType& ktype) {
    QVX_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    return boost::algorithm::to_lower_copy(fmt::format("factor_{}", ktype));
}

std::string ClickHouseFactorDriver::_getFactorTableName(const KQuery::KType& ktype) {
    const std::string table = factorTableNameOf(ktype);
    if (ktype == KQuery::DAY) return table;
    const bool longer = longerThanADay(ktype);
    _connect()->exec(
        fmt::format(kWideTable, sqlIdentifier(table), longer ? "market" : "(market, toYear(date))",
                    longer ? "EXISTS" : "exists", 8192),
        ClickHouseConnect::Idempotent::Yes);
    return table;
}

std::string ClickHouseFactorDriver::_getFactorValuesTableName(const std::string& name,
                                                              const KQuery::KType& ktype) {
    QVX_CHECK(isValidName(name), "Invalid factor name: {}", name);
    QVX_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    const std::string table =
        boost::algorithm::to_lower_copy(fmt::format("factor_{}_{}_values", name, ktype));
    _connect()->exec(fmt::format(kPriceListTable, sqlIdentifier(table),
                                 longerThanADay(ktype) ? "market " : "(market, toYear(date))"),
                     ClickHouseConnect::Idempotent::Yes);
    return table;
}

std::vector<std::string> ClickHouseFactorDriver::_valueColumns(const std::string& table,
                                                               const std::string& name) {
    return _valueColumnsOn(*_connect(), table, name);
}

std::vector<std::string> ClickHouseFactorDriver::_valueColumnsOn(ClickHouseConnect& conn,
                                                                 const std::string& table,
                                                                 const std::string& name) {
    return _columnNamesOn(conn, table, _valueColumnCondition(name));
}

std::unordered_map<std::string, std::string> ClickHouseFactorDriver::_valueColumnsByKey(
    const std::string& table) {
    std::unordered_map<std::string, std::string> columns;
    for (std::string& column :
         _columnNamesOn(*_connect(), table, "name NOT IN ('market', 'code', 'date')")) {
        const std::string key = factorKey(column);
        columns.emplace(key, std::move(column));
    }
    return columns;
}

std::vector<std::string> ClickHouseFactorDriver::_columnNamesOn(ClickHouseConnect& conn,
                                                                const std::string& table,
                                                                const std::string& condition) {
    std::vector<std::string> columns;
    conn.select(
        fmt::format("SELECT name FROM system.columns WHERE database=currentDatabase() AND "
                    "table={} AND ({})",
                    sqlString(table), condition),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            auto names = chColumn<clickhouse::ColumnString>(block, 0, "system.columns");
            for (size_t i = 0; i < block.GetRowCount(); ++i) columns.emplace_back(names->At(i));
        },
        [&] { columns.clear(); });
    return columns;
}

std::string ClickHouseFactorDriver::_valueColumnCondition(const std::string& name) {
    return fmt::format("upper(name)={} AND name NOT IN ('market', 'code', 'date')",
                       sqlString(factorKey(name)));
}

bool ClickHouseFactorDriver::_columnExists(const std::string& table, const std::string& column) {
    return guardedCall(QVX_HERE, storeFailure(), false,
                       [&] { return !_valueColumns(table, column).empty(); });
}

FailureLog storeFailure(std::string lead) {
    return {std::move(lead), "Unknown error!", true, "",
            [](std::string_view what) { return logText(what, kLogErrorMax); }};
}

void logStoreFailure(const spdlog::source_loc& where, std::string_view lead) {
    logCurrentFailure(where, storeFailure(std::string(lead)));
}

void replaceFactorDriver() {
    auto driver = std::make_unique<ClickHouseFactorDriver>();
    std::swap(g_factorDriver, driver);
    // driver, the previous one, is deleted here, after its successor is in place.
}

}  // namespace qvx
