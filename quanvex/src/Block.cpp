#include "quanvex/Block.h"

#include "quanvex/StockManager.h"

namespace qvx {

Block::Block(const std::string& category, const std::string& name)
    : m_category(category), m_name(name) {}

Block::Block(const std::string& category, const std::string& name, const std::string& indexCode)
    : m_category(category), m_name(name) {
    if (!indexCode.empty()) m_indexStock = StockManager::instance().getStock(indexCode);
}

Block::Block(const std::string& category, const std::string& name, const StockList& stocks)
    : m_category(category), m_name(name) {
    for (const auto& s : stocks) add(s);
}

bool Block::add(const std::string& market_code) {
    Stock s = StockManager::instance().getStock(market_code);
    if (s.isNull()) return false;
    m_stocks[s.market_code()] = s;
    return true;
}

bool Block::add(const Stock& stock) {
    if (stock.isNull()) return false;
    m_stocks[stock.market_code()] = stock;
    return true;
}

bool Block::remove(const std::string& market_code) { return m_stocks.erase(market_code) > 0; }

bool Block::have(const Stock& stock) const {
    return !stock.isNull() && m_stocks.count(stock.market_code()) > 0;
}

bool Block::have(const std::string& market_code) const {
    return m_stocks.count(market_code) > 0;
}

StockList Block::getStockList(const std::function<bool(const Stock&)>& filter) const {
    StockList out;
    for (const auto& kv : m_stocks) {
        if (!filter || filter(kv.second)) out.push_back(kv.second);
    }
    return out;
}

uint64_t Block::strongHash() const {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const std::string& s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        h ^= 0xff;
        h *= 1099511628211ULL;
    };
    mix(m_category);
    mix(m_name);
    for (const auto& kv : m_stocks) mix(kv.first);
    return h;
}

bool Block::operator==(const Block& b) const {
    if (m_category != b.m_category || m_name != b.m_name || m_stocks.size() != b.m_stocks.size())
        return false;
    auto i = m_stocks.begin();
    auto j = b.m_stocks.begin();
    for (; i != m_stocks.end(); ++i, ++j) {
        if (i->first != j->first) return false;
    }
    return true;
}

}  // namespace qvx
