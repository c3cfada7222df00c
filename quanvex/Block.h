// Block: a named group of stocks filed under a category, with an optional
// index stock. Blocks are values: a copy is independent of the original.
// Copies share their contents until one of them is changed (copy on write),
// so copying a block of thousands of stocks, as every clone of an indicator
// that holds one in its parameters does, costs a handle's copy.
#pragma once

#include "quanvex/Stock.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvx {

class QVX_API Block {
public:
    using StockMap = std::map<std::string, Stock>;  // by market_code
    using StockMapIterator = StockMap::const_iterator;

    Block();
    // Copies share the contents; moving copies too, so no block is ever
    // left without contents.
    Block(const Block&) = default;
    Block& operator=(const Block&) = default;
    Block(const std::string& category, const std::string& name);
    // The index stock is looked up in the stock manager; unknown gives null.
    Block(const std::string& category, const std::string& name, const std::string& indexCode);
    Block(const std::string& category, const std::string& name, const StockList& stocks);

    const std::string& category() const { return m_data->category; }
    const std::string& name() const { return m_data->name; }
    void category(const std::string& c) { edit().category = c; }
    void name(const std::string& n) { edit().name = n; }

    // Adds a stock the stock manager knows; an unknown or null stock adds
    // nothing and gives false.
    bool add(const std::string& market_code);
    bool add(const Stock& stock);
    bool remove(const std::string& market_code);
    void clear() { edit().stocks.clear(); }
    bool have(const Stock& stock) const;
    bool have(const std::string& market_code) const;
    size_t size() const { return m_data->stocks.size(); }
    bool empty() const { return m_data->stocks.empty(); }

    Stock getIndexStock() const { return m_data->indexStock; }
    void setIndexStock(const Stock& s) { edit().indexStock = s; }

    StockMapIterator begin() const { return m_data->stocks.begin(); }
    StockMapIterator end() const { return m_data->stocks.end(); }
    // All stocks in block order, or those the filter keeps.
    StockList getStockList(const std::function<bool(const Stock&)>& filter = nullptr) const;

    // 64 bits over the category, the name and the stocks' market codes;
    // computed once per content.
    uint64_t strongHash() const;

    bool operator==(const Block& b) const;
    bool operator!=(const Block& b) const { return !(*this == b); }

private:
    struct Data {
        std::string category;
        std::string name;
        StockMap stocks;
        Stock indexStock;
        // strongHash, once it was asked for.
        mutable std::atomic<bool> hashed{false};
        mutable std::atomic<uint64_t> hash{0};

        Data() = default;
        Data(const Data& d)
            : category(d.category), name(d.name), stocks(d.stocks), indexStock(d.indexStock) {}
    };
    // This block's contents for a change: its own copy when another block
    // shares them. The hash is computed anew after the change.
    Data& edit();
    // The contents of every block made empty, until it is changed.
    static const std::shared_ptr<Data>& emptyData();

    std::shared_ptr<Data> m_data;
};

using BlockList = std::vector<Block>;

}  // namespace qvx
