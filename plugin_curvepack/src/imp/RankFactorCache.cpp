// RankFactorCache: look-up, insertion with its second chance and pruning,
// and the library's one cache.
#include "RankFactorCache.h"

#include <mutex>

namespace qvx {

namespace {

// Holds the engines in a map and their order in a list of keys, which must change together: each
// key in one is in the other, and an entry's keyPos points at its own list node. Whatever alters
// either takes the lock exclusively; a look-up shares it and leaves the order alone.
RankFactorCache g_rankFactorCache(32, 8);

}  // namespace

RankFactorCache& rankFactorCache() { return g_rankFactorCache; }

RankFactorCache::RankFactorCache(size_t capacity, size_t elasticity)
    : m_capacity(capacity), m_elasticity(elasticity) {}

RankFactorCache::~RankFactorCache() { clear(); }

bool RankFactorCache::tryGet(uint64_t key, MultiFactorPtr& out) {
    RankBarsStampPtr stamp;
    return tryGet(key, out, stamp);
}

bool RankFactorCache::tryGet(uint64_t key, MultiFactorPtr& out, RankBarsStampPtr& stamp) {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    auto it = m_entries.find(key);
    // A miss leaves out and stamp as the caller passed them.
    if (it == m_entries.end()) return false;
    it->second.used.store(true, std::memory_order_relaxed);
    out = it->second.value;
    stamp = it->second.stamp;
    return true;
}

void RankFactorCache::insert(uint64_t key, const MultiFactorPtr& value, RankBarsStampPtr stamp) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    secondChance();
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        RankCacheEntry& e = it->second;
        e.value = value;
        e.stamp = std::move(stamp);
        e.used.store(false, std::memory_order_relaxed);
        // Splicing relinks the node without copying it, so keyPos stays valid.
        m_keys.splice(m_keys.begin(), m_keys, e.keyPos);
    } else {
        m_keys.push_front(key);
        RankCacheEntry& e = m_entries[key];
        e.keyPos = m_keys.begin();
        e.value = value;
        e.stamp = std::move(stamp);
    }
    if (m_capacity != 0 && m_entries.size() > m_capacity + m_elasticity) {
        // With 32 and 8, the 41st entry triggers the cut and nine go, leaving 32. Marks are not
        // consulted here, so a marked entry still near the back is dropped too.
        while (m_entries.size() > m_capacity) {
            // The map entry goes first, while the list still holds its key.
            m_entries.erase(m_keys.back());
            m_keys.pop_back();
        }
    }
}

// One entry is spared per insertion: from 3, 2, 1 with 2 and 1 marked, inserting 4 gives 4, 1, 3,
// 2, and 2 keeps its mark.
void RankFactorCache::secondChance() {
    for (auto k = m_keys.rbegin(); k != m_keys.rend(); ++k) {
        RankCacheEntry& e = m_entries.find(*k)->second;
        if (e.used.load(std::memory_order_relaxed)) {
            e.used.store(false, std::memory_order_relaxed);
            m_keys.splice(m_keys.begin(), m_keys, e.keyPos);
            return;
        }
    }
}

void RankFactorCache::clear() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_entries.clear();
    m_keys.clear();
}

size_t RankFactorCache::size() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_entries.size();
}

std::vector<uint64_t> RankFactorCache::keys() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return std::vector<uint64_t>(m_keys.begin(), m_keys.end());
}

}  // namespace qvx
