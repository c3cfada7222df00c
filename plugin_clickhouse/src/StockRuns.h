// StockRuns: groups rows that arrive ordered by market and code into one
// list per stock (key: market followed by code) of a hash map, in one pass.
// Used by the readers of whole tables (bulk K-data loads, all weights, all
// history finance).
//
// The rows of the stock at hand collect in one list that is kept for the
// whole read; when the next stock's first row comes (and at finish()), they
// move into that stock's entry of the map, which gets exactly their room. So
// no stock's list grows by doubling, none keeps spare room, and only the
// collecting list, as long as the longest stock's run, comes on top of the
// result. A run that spans two blocks goes on in the same list, and only the
// first row of each run looks its key up.
#pragma once

#include "ResultRoom.h"

#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvx {

template <typename List>
class StockRuns {
public:
    using Map = std::unordered_map<std::string, List>;

    explicit StockRuns(Map& map) : m_map(map) { m_key.reserve(24); }

    // Whether a row of this stock goes on the run at hand.
    bool current(std::string_view market, std::string_view code) const {
        return m_entry && m_key.size() == market.size() + code.size() &&
               std::string_view(m_key).substr(0, market.size()) == market &&
               std::string_view(m_key).substr(market.size()) == code;
    }

    // The list that collects the rows of this row's stock; the rows of the
    // previous stock go into the map first.
    List& of(std::string_view market, std::string_view code) {
        if (!current(market, code)) {
            finish();
            m_key.assign(market.data(), market.size());
            m_key.append(code.data(), code.size());
            m_entry = &m_map.try_emplace(m_key).first->second;
        }
        return m_run;
    }

    // Moves the rows collected for the stock at hand into the map: the end of
    // the read, or where it stopped.
    void finish() {
        if (m_entry && !m_run.empty()) {
            // More than the run only when the stock came back after another
            // one: a read that was not ordered by stock.
            reserveResult(*m_entry, m_entry->size() + m_run.size());
            m_entry->insert(m_entry->end(), std::make_move_iterator(m_run.begin()),
                            std::make_move_iterator(m_run.end()));
        }
        m_run.clear();
    }

    // Empties the map, for a select that starts again from its first row.
    void clear() {
        m_map.clear();
        m_run.clear();
        m_entry = nullptr;
        m_key.clear();
    }

private:
    Map& m_map;
    // A pointer, not an iterator: it stays valid when an insertion rehashes.
    List* m_entry = nullptr;
    std::string m_key;
    List m_run;
};

}  // namespace qvx
