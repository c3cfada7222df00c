// Block: a named group of stocks filed under a category, with an optional
// index stock. Blocks are values: a copy is independent of the original.
#pragma once

#include "quanvex/Stock.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvx {

class QVX_API Block {
public:
    using StockMap = std::map<std::string, Stock>;  // by market_code
    using StockMapIterator = StockMap::const_iterator;

    Block() = default;
    Block(const std::string& category, const std::string& name);
    // The index stock is looked up in the stock manager; unknown gives null.
    Block(const std::string& category, const std::string& name, const std::string& indexCode);
    Block(const std::string& category, const std::string& name, const StockList& stocks);

    const std::string& category() const { return m_category; }
    const std::string& name() const { return m_name; }
    void category(const std::string& c) { m_category = c; }
    void name(const std::string& n) { m_name = n; }

    // Adds a stock the stock manager knows; an unknown or null stock adds
    // nothing and gives false.
    bool add(const std::string& market_code);
    bool add(const Stock& stock);
    bool remove(const std::string& market_code);
    void clear() { m_stocks.clear(); }
    bool have(const Stock& stock) const;
    bool have(const std::string& market_code) const;
    size_t size() const { return m_stocks.size(); }
    bool empty() const { return m_stocks.empty(); }

    Stock getIndexStock() const { return m_indexStock; }
    void setIndexStock(const Stock& s) { m_indexStock = s; }

    StockMapIterator begin() const { return m_stocks.begin(); }
    StockMapIterator end() const { return m_stocks.end(); }
    // All stocks in block order, or those the filter keeps.
    StockList getStockList(const std::function<bool(const Stock&)>& filter = nullptr) const;

    uint64_t strongHash() const;

    bool operator==(const Block& b) const;
    bool operator!=(const Block& b) const { return !(*this == b); }

private:
    std::string m_category;
    std::string m_name;
    StockMap m_stocks;
    Stock m_indexStock;
};

using BlockList = std::vector<Block>;

}  // namespace qvx
