// ClickHouseFactorDriver: settings, pool, the fixed tables, the names of the
// value tables, the value-column test, and the process's one driver.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorLease.h"
#include "factor/FactorNames.h"
#include "factor/FactorSql.h"

#include "SettingKeys.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/StockManager.h"
#include "quanvex/data/BaseInfoDriver.h"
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

// The text of a literal: ends with its 0.
const char* const kLeaseTimeoutKey = kFactorLeaseSettingKey.data();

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

// A time-out setting in whole seconds: an int, or a text of digits as the
// host keeps its settings; `def` when absent (300 for the socket time-outs,
// where 0 is none). A text that is not a number throws
// boost::bad_lexical_cast, a negative number qvx::exception.
int timeoutSeconds(const Parameter& params, const std::string& key, int def = 300) {
    int seconds = def;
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

// Copies a setting of a driver's parameters as text (a number as its
// decimal digits); an absent key or one of another type is left out.
void copySettingAsText(const Parameter& from, Parameter& to, const std::string& key) {
    if (!from.have(key)) return;
    try {
        to.set<std::string>(key, from.get<std::string>(key));
        return;
    } catch (const std::exception&) {}
    try {
        to.set<std::string>(key, std::to_string(from.get<int>(key)));
        return;
    } catch (const std::exception&) {}
    try {
        to.set<std::string>(key, std::to_string(from.get<unsigned int>(key)));
    } catch (const std::exception&) {}
}

// Whether settings name a server (a host or a port).
bool namesServer(const Parameter& params) { return params.have("host") || params.have("port"); }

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
    param.set<int>("connect_timeout", timeoutSeconds(managerParams, "connect_timeout", 20));
    return param;
}

std::chrono::seconds ClickHouseFactorDriver::leaseTimeoutSetting(const Parameter& managerParams) {
    if (!managerParams.have(kLeaseTimeoutKey)) return kDefaultLeaseTimeout;
    int seconds = 0;
    try {
        seconds = managerParams.get<int>(kLeaseTimeoutKey);
    } catch (const std::exception&) {
        seconds = boost::lexical_cast<int>(managerParams.get<std::string>(kLeaseTimeoutKey));
    }
    // Below the floor a holder's renewals (every quarter of the time) come
    // too close to its end for a busy machine or server, and waiters would
    // take the lease over from live holders.
    QVX_CHECK(seconds >= kMinLeaseTimeout.count(),
              "{} is a number of seconds, {} or more (a shorter lease is taken over from live "
              "holders), not {}!",
              kLeaseTimeoutKey, kMinLeaseTimeout.count(), seconds);
    return std::chrono::seconds(seconds);
}

size_t ClickHouseFactorDriver::poolSizeFor(unsigned hardwareThreads) {
    return std::clamp<size_t>(hardwareThreads, 1, 20);
}

ClickHouseFactorDriver::ClickHouseFactorDriver()
    : m_maxConnections(poolSizeFor(std::thread::hardware_concurrency())) {
    // Checked now, so that bad settings fail the construction; read again at
    // the first use, when the host has given them.
    const Parameter managerParams = StockManager::instance().getBaseInfoDriverParameter();
    connectParameter(managerParams);
    m_leaseTimeout = leaseTimeoutSetting(managerParams);
    // Settings that name a server are the ones given: kept for the first use.
    if (namesServer(managerParams)) m_given = managerParams;
}

ClickHouseFactorDriver::~ClickHouseFactorDriver() = default;

void ClickHouseFactorDriver::setBaseInfoDriver(std::weak_ptr<BaseInfoDriver> driver) {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    m_baseInfo = std::move(driver);
}

ResourcePool<ClickHouseConnect>& ClickHouseFactorDriver::_pool() {
    if (m_ready) return *m_pool;
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (!m_pool) {
        Parameter params =
            m_given ? *m_given : StockManager::instance().getBaseInfoDriverParameter();
        const auto base = m_baseInfo.lock();
        if (base && !namesServer(params)) {
            // The host loaded its data through the base-information driver
            // alone: the store reaches the server that driver was given.
            for (const char* key : {"host", "port", "usr", "pwd", "recv_timeout", "send_timeout",
                                    "connect_timeout"}) {
                copySettingAsText(base->getParameter(), params, key);
            }
        }
        warnUnknownSettingKeys(params, "factor store's settings (the base-information ones)",
                               driverSettingKeys({kLeaseTimeoutKey}));
        Parameter settings = connectParameter(params);
        if (!m_leaseTimeoutSet) m_leaseTimeout = leaseTimeoutSetting(params);
        auto pool =
            std::make_unique<ResourcePool<ClickHouseConnect>>(settings, m_maxConnections, 100);
        QVX_CHECK(pool, "Failed malloc ConnectPool!");
        m_settings = std::move(settings);
        m_pool = std::move(pool);
    }
    guardedRun(QVX_HERE, storeFailure(), [&] {
        // Made only when missing: safe to run again after a lost answer. A
        // factor_day missing while a swap of it is under way (or was cut off
        // between its renames) is not made: an empty table in its place would
        // stop the swap, which the next holder of its lease settles.
        Connection conn = m_pool->getWaitFor(0);
        const SwapState day = _swapState(*conn, "factor_day");
        if (day.table || !(day.staging || day.old)) {
            conn->execMulti(fixedTables(), ClickHouseConnect::Idempotent::Yes);
        } else {
            conn->execMulti(fmt::format("{}\n\n{}", kFactorMeta, kFactorSet),
                            ClickHouseConnect::Idempotent::Yes);
        }
        m_ready = true;
    });
    return *m_pool;
}

ClickHouseFactorDriver::Connection ClickHouseFactorDriver::_connect() {
    return _pool().getWaitFor(0);
}

std::shared_ptr<ClickHouseConnect> ClickHouseFactorDriver::_leaseConnect() {
    _pool();
    Parameter settings;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        settings = m_settings;
    }
    return std::make_shared<ClickHouseConnect>(settings);
}

std::unique_ptr<TableLease> ClickHouseFactorDriver::_takeLease(const std::string& table) {
    _pool();
    return std::make_unique<TableLease>([this] { return _leaseConnect(); }, table, m_leaseTimeout);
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
