/*
 * Keeps a named group of stocks in a Data object that several blocks may share, copying it only
 * when one of them changes. Each change goes through edit(), which detaches shared data and drops
 * the cached hash. The hash and the equality test both use the category, the name and the stock
 * codes; the index stock takes part in neither.
 */
#include "quanvex/Block.h"

#include "quanvex/StockManager.h"

namespace qvx {

const std::shared_ptr<Block::Data>& Block::emptyData() {
    // This static pointer is itself an owner, so a block that holds the empty data sees a use
    // count above one, and edit() copies instead of writing into it.
    static const std::shared_ptr<Data> empty = std::make_shared<Data>();
    return empty;
}

Block::Block() : m_data(emptyData()) {}

Block::Block(const std::string& category, const std::string& name) : Block() {
    Data& d = edit();
    d.category = category;
    d.name = name;
}

Block::Block(const std::string& category, const std::string& name, const std::string& indexCode)
    : Block(category, name) {
    if (!indexCode.empty()) edit().indexStock = StockManager::instance().getStock(indexCode);
}

Block::Block(const std::string& category, const std::string& name, const StockList& stocks)
    : Block(category, name) {
    for (const auto& s : stocks) add(s);
}

Block::Data& Block::edit() {
    if (m_data.use_count() > 1) m_data = std::make_shared<Data>(*m_data);
    m_data->hashed.store(false, std::memory_order_relaxed);
    return *m_data;
}

bool Block::add(const std::string& market_code) {
    Stock s = StockManager::instance().getStock(market_code);
    if (s.isNull()) return false;
    edit().stocks[s.market_code()] = s;
    return true;
}

bool Block::add(const Stock& stock) {
    if (stock.isNull()) return false;
    edit().stocks[stock.market_code()] = stock;
    return true;
}

bool Block::remove(const std::string& market_code) {
    // Tested first so that a code not in the block neither copies shared data nor drops the hash.
    if (!have(market_code)) return false;
    return edit().stocks.erase(market_code) > 0;
}

bool Block::have(const Stock& stock) const {
    return !stock.isNull() && m_data->stocks.count(stock.market_code()) > 0;
}

bool Block::have(const std::string& market_code) const {
    return m_data->stocks.count(market_code) > 0;
}

StockList Block::getStockList(const std::function<bool(const Stock&)>& filter) const {
    StockList out;
    for (const auto& kv : m_data->stocks) {
        if (!filter || filter(kv.second)) out.push_back(kv.second);
    }
    return out;
}

uint64_t Block::strongHash() const {
    const Data& d = *m_data;
    // The acquire pairs with the release below: whoever sees the flag set also sees the hash.
    // Threads that compute it at the same time store the same value.
    if (d.hashed.load(std::memory_order_acquire)) return d.hash.load(std::memory_order_relaxed);
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const std::string& s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        // Closes each string, so that "ab", "c" and "a", "bc" feed different bytes.
        h ^= 0xff;
        h *= 1099511628211ULL;
    };
    mix(d.category);
    mix(d.name);
    for (const auto& kv : d.stocks) mix(kv.first);
    d.hash.store(h, std::memory_order_relaxed);
    d.hashed.store(true, std::memory_order_release);
    return h;
}

bool Block::operator==(const Block& b) const {
    if (m_data == b.m_data) return true;
    const Data &x = *m_data, &y = *b.m_data;
    if (x.category != y.category || x.name != y.name || x.stocks.size() != y.stocks.size())
        return false;
    auto i = x.stocks.begin();
    auto j = y.stocks.begin();
    // The sizes are equal here, so j cannot run past its end.
    for (; i != x.stocks.end(); ++i, ++j) {
        if (i->first != j->first) return false;
    }
    return true;
}

}  // namespace qvx
