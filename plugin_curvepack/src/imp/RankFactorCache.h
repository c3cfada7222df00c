// RankFactorCache: the process-wide cache of the rank indicator's calculated
// multi-factor engines. Ranking one stock of a block runs the engine over
// every stock of the block, and the engine's result is the same for every one
// of them, so it is kept under a 64-bit key of what it depends on (see
// IRank::_rankCacheKey) and shared by the ranks of all the block's stocks.
//
// The cache is small and bounded: a list of keys, most recently inserted or
// refreshed at the front, a hash map from key to entry, and a `used` mark per
// entry. Look-ups take the lock shared and only set the mark; an insertion
// first gives the marked entry nearest the back a second chance (it moves to
// the front, unmarked), and once the cache holds more than capacity +
// elasticity entries it cuts the back of the list down to capacity.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"
#include "quanvex/multifactor/MultiFactorBase.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace qvx {

// What the K data of an engine held when it was calculated (IRank): the
// version of the bars kept in memory (Stock::barsVersion), and, for the bars
// a driver reads, which ones the engine reads and XXH64 of them as they were:
// of the ranked type over the engine's date query, of every other K type its
// formula reads over a query that covers the ranking's dates, and the dates
// of the stock it ranks on.
struct RankBarsStamp {
    // The stocks whose bars of the query's type a driver reads. Of a stock
    // of the block (inBlock) only the bars within its own span are read
    // (spanOf in IRank.cpp), of another one all of the query's.
    struct DriverRead {
        KQuery query;
        StockList stocks;
        std::vector<bool> inBlock;
    };
    uint64_t memoryVersion = 0;
    KQuery dateQuery;
    // Every K type the formula reads, the ranked one among them.
    std::vector<KQuery::KType> readTypes;
    // The stocks whose bars of the ranked type a driver reads (sorted).
    StockList ownStocks;
    // The stock whose dates the engine ranks on.
    Stock dateStock;
    std::vector<DriverRead> otherReads;
    uint64_t driverBars = 0;
};
using RankBarsStampPtr = std::shared_ptr<const RankBarsStamp>;

class RankFactorCache {
public:
    // Capacity 0 keeps every entry.
    RankFactorCache(size_t capacity, size_t elasticity);
    // Clears under the exclusive lock: engines that a calculation still holds
    // live on through its own reference.
    ~RankFactorCache();
    RankFactorCache(const RankFactorCache&) = delete;
    RankFactorCache& operator=(const RankFactorCache&) = delete;

    // The engine under key, copied into out (replacing what it held); marks
    // the entry used. The key keeps its place in the list.
    bool tryGet(uint64_t key, MultiFactorPtr& out);
    // The same, with the stamp the engine was stored with (null for none),
    // for a caller that uses the engine only while its K data holds what
    // the stamp says.
    bool tryGet(uint64_t key, MultiFactorPtr& out, RankBarsStampPtr& stamp);
    // Stores the engine under key, with its stamp, at the front of the
    // list: a present key gets the new engine and stamp, loses its mark and
    // moves to the front. Then prunes (see above).
    void insert(uint64_t key, const MultiFactorPtr& value, RankBarsStampPtr stamp = nullptr);
    void clear();

    size_t size() const;
    // The keys from the front (the newest) to the back.
    std::vector<uint64_t> keys() const;

private:
    struct RankCacheEntry {
        std::list<uint64_t>::iterator keyPos;
        MultiFactorPtr value;
        RankBarsStampPtr stamp;
        // Set by look-ups under the shared lock, hence atomic; read and
        // cleared only under the exclusive lock, so relaxed order suffices.
        std::atomic<bool> used{false};
    };

    // The first marked entry from the back moves to the front, unmarked.
    // Called with the lock held exclusively.
    void secondChance();

    const size_t m_capacity;
    const size_t m_elasticity;
    std::list<uint64_t> m_keys;
    std::unordered_map<uint64_t, RankCacheEntry> m_entries;
    mutable std::shared_mutex m_lock;
};

// The cache of this library: 32 entries, 8 more before pruning. It is built
// when the library is loaded and cleared when it is unloaded.
RankFactorCache& rankFactorCache();

}  // namespace qvx
