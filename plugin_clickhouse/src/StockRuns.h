// StockRuns: groups rows that arrive ordered by market and code into one
// list per stock (key: market followed by code) of a hash map, in one pass.
// The entry of the previous row is kept, so only the first row of each
// stock's run looks its key up, and a run that spans two blocks goes on in
// the same list. Used by the readers of whole tables (bulk K-data loads,
// all weights, all history finance).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qvx {

template <typename List>
class StockRuns {
public:
    using Map = std::unordered_map<std::string, List>;

    explicit StockRuns(Map& map) : m_map(map) { m_key.reserve(24); }

    // The list of the stock of this row, made empty on its first row.
    List& of(std::string_view market, std::string_view code) {
        m_key.assign(market.data(), market.size());
        m_key.append(code.data(), code.size());
        if (!m_current || m_current->first != m_key) {
            m_current = &*m_map.try_emplace(m_key).first;
        }
        return m_current->second;
    }

    // Empties the map, for a select that starts again from its first row.
    void clear() {
        m_map.clear();
        m_current = nullptr;
    }

private:
    Map& m_map;
    // A pointer, not an iterator: it stays valid when an insertion rehashes.
    typename Map::value_type* m_current = nullptr;
    std::string m_key;
};

}  // namespace qvx
