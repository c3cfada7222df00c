// ClickHouseBlockDriver: set-up, loading, cached look-ups, saving and
// removal of blocks.
//
// Deletes are ClickHouse mutations (ALTER TABLE ... DELETE), which the server
// applies in the background; the driver waits until system.mutations reports
// them done (waitForMutations, with the connection's time-out), so that a
// load right after a save or a removal sees the new state. Category and name
// reach SQL only as escaped string literals.
#include "ClickHouseBlockDriver.h"
#include "DriverConnectParameter.h"
#include "SettingKeys.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/ParameterAccessors.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

namespace qvx {

namespace {

std::shared_ptr<clickhouse::ColumnString> stringColumn(const clickhouse::Block& block, size_t i) {
    return chColumn<clickhouse::ColumnString>(block, i, "block join blockindex");
}

// Rows of one block: its category and name, and one value each in column.
clickhouse::Block blockRows(const std::string& category, const std::string& name,
                            const char* column, const std::vector<std::string>& values) {
    auto categoryCol = std::make_shared<clickhouse::ColumnString>();
    auto nameCol = std::make_shared<clickhouse::ColumnString>();
    auto valueCol = std::make_shared<clickhouse::ColumnString>();
    for (const std::string& value : values) {
        categoryCol->Append(category);
        nameCol->Append(name);
        valueCol->Append(value);
    }
    clickhouse::Block rows;
    rows.AppendColumn("category", categoryCol);
    rows.AppendColumn("name", nameCol);
    rows.AppendColumn(column, valueCol);
    return rows;
}

}  // namespace

ClickHouseBlockDriver::ClickHouseBlockDriver() : BlockInfoDriver("clickhouse") {}

ClickHouseBlockDriver::~ClickHouseBlockDriver() = default;

bool ClickHouseBlockDriver::_init() {
    QVX_CHECK(!m_client, "Maybe repeat initialization!");
    warnUnknownSettingKeys(getParameter(), "block driver's settings", driverSettingKeys());
    const Parameter connectParam = driverConnectParameter<unsigned int>(*this, "qvx_base");
    m_client = std::make_unique<ClickHouseConnect>(connectParam);
    return true;
}

void ClickHouseBlockDriver::load() {
    QVX_CHECK(m_client, "The block driver is not connected; call _init first!");

    struct Row {
        std::string category, name, marketCode, indexCode;
    };
    std::vector<Row> rows;
    // The query runs outside the lock, so look-ups go on meanwhile; the cache
    // is touched only once every row is in.
    m_client->select(
        "select a.category, a.name, a.market_code, b.index_code from `block` a "
        "ALL LEFT JOIN `blockindex` b on a.category = b.category and a.name = b.name",
        [&rows](const clickhouse::Block& block) {
            const size_t n = block.GetRowCount();
            if (n == 0) return;
            auto category = stringColumn(block, 0);
            auto name = stringColumn(block, 1);
            auto marketCode = stringColumn(block, 2);
            auto indexCode = stringColumn(block, 3);
            for (size_t i = 0; i < n; ++i) {
                rows.push_back(Row{std::string(category->At(i)), std::string(name->At(i)),
                                   std::string(marketCode->At(i)), std::string(indexCode->At(i))});
            }
        },
        [&rows] { rows.clear(); });

    std::unique_lock<std::shared_mutex> lock(m_cache_mutex);
    for (const Row& row : rows) {
        BlockMap& blocks = m_cache[row.category];
        auto it = blocks.find(row.name);
        if (it == blocks.end()) {
            it = blocks.emplace(row.name, Block(row.category, row.name, row.indexCode)).first;
        }
        it->second.add(row.marketCode);
    }
}

std::vector<std::string> ClickHouseBlockDriver::getCategoryList() {
    std::shared_lock<std::shared_mutex> lock(m_cache_mutex);
    std::vector<std::string> result;
    result.reserve(m_cache.size());
    for (const auto& entry : m_cache) result.push_back(entry.first);
    return result;
}

Block ClickHouseBlockDriver::getBlock(const std::string& category, const std::string& name) {
    Block result;
    std::shared_lock<std::shared_mutex> lock(m_cache_mutex);
    auto c = m_cache.find(category);
    if (c != m_cache.end()) {
        auto b = c->second.find(name);
        if (b != c->second.end()) result = b->second;
    }
    return result;
}

BlockList ClickHouseBlockDriver::getBlockList() {
    BlockList result;
    std::shared_lock<std::shared_mutex> lock(m_cache_mutex);
    for (const auto& category : m_cache) {
        for (const auto& block : category.second) result.push_back(block.second);
    }
    return result;
}

BlockList ClickHouseBlockDriver::getBlockList(const std::string& category) {
    BlockList result;
    std::shared_lock<std::shared_mutex> lock(m_cache_mutex);
    auto c = m_cache.find(category);
    if (c != m_cache.end()) {
        result.reserve(c->second.size());
        for (const auto& block : c->second) result.push_back(block.second);
    }
    return result;
}

void ClickHouseBlockDriver::_deleteStoredRows(const std::string& category,
                                              const std::string& name) {
    const std::string where =
        fmt::format("category = {} AND name = {}", chQuote(category), chQuote(name));
    // A delete by condition done twice deletes what it deleted once.
    const auto again = ClickHouseConnect::Idempotent::Yes;
    m_client->exec(fmt::format("ALTER TABLE `block` DELETE WHERE {}", where), again);
    m_client->exec(fmt::format("ALTER TABLE `blockindex` DELETE WHERE {}", where), again);

    // Rows inserted after the ALTERs are not touched by them, so only reads
    // need this wait.
    waitForMutations(*m_client, "", {"block", "blockindex"});
}

void ClickHouseBlockDriver::saveBlock(const Block& block) {
    QVX_CHECK(m_client, "The block driver is not connected; call _init first!");
    const std::string category = block.category();
    const std::string name = block.name();

    // Held through the writes: look-ups, merges and other saves wait until
    // this save ends. The cache entry is made first and stays when a write
    // fails.
    std::unique_lock<std::shared_mutex> lock(m_cache_mutex);
    m_cache[category].try_emplace(name, block);

    _deleteStoredRows(category, name);

    const Stock indexStock = block.getIndexStock();
    if (!indexStock.isNull()) {
        _insertRows("`blockindex`", "index_code", category, name, {indexStock.market_code()});
    }

    std::vector<std::string> codes;
    for (auto it = block.begin(); it != block.end(); ++it) {
        codes.push_back(it->second.market_code());
    }
    // Also without stocks: an insert of no rows.
    _insertRows("`block`", "market_code", category, name, codes);
}

void ClickHouseBlockDriver::_insertRows(const char* table, const char* column,
                                        const std::string& category, const std::string& name,
                                        const std::vector<std::string>& values) {
    insertOnce(
        QVX_HERE, values,
        [&](const std::vector<std::string>& rows) {
            m_client->insert(table, blockRows(category, name, column, rows));
        },
        [&] {
            std::unordered_set<std::string> stored;
            m_client->select(
                fmt::format("select {} from {} where category = {} and name = {}", column, table,
                            chQuote(category), chQuote(name)),
                [&stored, table](const clickhouse::Block& rows) {
                    if (rows.GetRowCount() == 0) return;
                    auto col = chColumn<clickhouse::ColumnString>(rows, 0, table);
                    for (size_t i = 0; i < rows.GetRowCount(); ++i) stored.emplace(col->At(i));
                },
                [&stored] { stored.clear(); });
            return stored;
        },
        [](const std::string& value) { return value; },
        fmt::format("block {} {}", logText(category), logText(name)));
}

void ClickHouseBlockDriver::removeBlock(const std::string& category, const std::string& name) {
    QVX_CHECK(m_client, "The block driver is not connected; call _init first!");
    _deleteStoredRows(category, name);

    std::unique_lock<std::shared_mutex> lock(m_cache_mutex);
    auto c = m_cache.find(category);
    if (c == m_cache.end()) return;
    c->second.erase(name);
    if (c->second.empty()) m_cache.erase(c);
}

}  // namespace qvx
