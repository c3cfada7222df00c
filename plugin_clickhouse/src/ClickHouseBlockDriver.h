// ClickHouseBlockDriver: the host's block driver over the `block` and
// `blockindex` tables of a ClickHouse database, with every block it has
// loaded or saved kept in memory.
//
// Look-ups are answered from the cache alone, under the cache's lock taken
// shared. `load` merges the stored blocks into the cache; `saveBlock` and
// `removeBlock` change the tables and the cache together. The driver holds
// one connection, which has no lock: `load`, `saveBlock` and `removeBlock`
// must not overlap on one driver (two `saveBlock` calls are kept in turn by
// the cache lock). Nothing here catches: database failures reach the caller.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/data/BlockInfoDriver.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvx {

class ClickHouseBlockDriver : public BlockInfoDriver {
public:
    ClickHouseBlockDriver();
    ~ClickHouseBlockDriver() override;
    ClickHouseBlockDriver(const ClickHouseBlockDriver&) = delete;
    ClickHouseBlockDriver& operator=(const ClickHouseBlockDriver&) = delete;

    // Reads all stored blocks and merges them into the cache: a cached block
    // keeps its index stock and stocks and gains the stored ones.
    void load() override;
    // Connects at once; an unreachable server throws.
    bool _init() override;

    std::vector<std::string> getCategoryList() override;
    Block getBlock(const std::string& category, const std::string& name) override;
    BlockList getBlockList() override;
    BlockList getBlockList(const std::string& category) override;

    // Replaces the stored rows of the block. A block already cached under its
    // category and name stays cached as it was.
    void saveBlock(const Block& block) override;
    void removeBlock(const std::string& category, const std::string& name) override;

private:
    // Deletes the stored rows of one block from both tables and waits until
    // the server has applied the deletes, so a later read sees them gone.
    void _deleteStoredRows(const std::string& category, const std::string& name);
    // Inserts one row per value into table: category, name and the value in
    // `column`. The block's stored rows were deleted before, so when the
    // link fails after the rows were sent, the rows the table then holds for
    // the block are rows of this insert: only the others are sent once more,
    // with a warning, and the table ends with one copy of each.
    void _insertRows(const char* table, const char* column, const std::string& category,
                     const std::string& name, const std::vector<std::string>& values);

    using BlockMap = std::unordered_map<std::string, Block>;  // by name

    std::unique_ptr<ClickHouseConnect> m_client;
    std::unordered_map<std::string, BlockMap> m_cache;  // by category
    std::shared_mutex m_cache_mutex;                    // guards m_cache
};

}  // namespace qvx
