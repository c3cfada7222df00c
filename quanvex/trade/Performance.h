// Performance: named figures of a trade manager, in the order their keys
// were added, each with a display name.
#pragma once

#include "quanvex/trade/TradeManagerBase.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace qvx {

class QVX_API Performance {
public:
    Performance() = default;

    // Adds a key at the end, with the value NaN until one is set. A key
    // already present keeps its place and value and takes the new display
    // name.
    void addKey(const std::string& key, const std::string& displayName);
    // An absent key is added at the end, displayed as itself.
    void setValue(const std::string& key, double value);
    // Throws std::out_of_range for an absent key.
    double get(const std::string& key) const;
    double operator[](const std::string& key) const { return get(key); }
    bool exist(const std::string& key) const { return m_index.count(key) > 0; }
    size_t size() const { return m_items.size(); }

    // In key order.
    std::vector<std::string> names() const;
    std::vector<std::string> displayNames() const;
    std::vector<double> values() const;

    // Sets the host's figures of tm up to datetime (Null: tm's lastDatetime),
    // from its funds at that date (DAY bars) and its closed positions; keys
    // that are absent are added after the others, in this order:
    //   "Cash In"                      base_cash
    //   "Current Cash"                 cash
    //   "Current Market Value"         market_value
    //   "Current Account Value"        cash + market_value + borrow_asset - short_market_value
    //   "Account Return %"             (account value - cash in) / cash in * 100, cash in
    //                                  being base_cash + base_asset (0 when that is 0)
    //   "Account Avg Annual Return %"  the account return * 365 / the calendar days from
    //                                  tm's first date to datetime (at least 1)
    //   "Closed Positions"             positions closed at or before datetime
    //   "Winning Positions"            of those, the ones with a totalProfit above 0
    // Throws qvx::exception for a null tm.
    void statistics(const TradeManagerPtr& tm, const Datetime& datetime = Datetime());

    // One "display name: value" line per key.
    std::string str() const;

private:
    struct Item {
        std::string key;
        std::string displayName;
        double value;
    };
    std::vector<Item> m_items;
    std::unordered_map<std::string, size_t> m_index;
};

}  // namespace qvx
