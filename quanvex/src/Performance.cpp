// Performance: an ordered set of named figures, and the host's own figures
// of a trade manager.
#include "quanvex/trade/Performance.h"

#include "quanvex/exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace qvx {

// A known key keeps its place and its value and only gets the new display name. A new key goes to
// the end, so the positions that m_index holds stay right as long as items are appended and not
// removed or reordered.
void Performance::addKey(const std::string& key, const std::string& displayName) {
    auto it = m_index.find(key);
    if (it != m_index.end()) {
        m_items[it->second].displayName = displayName;
        return;
    }
    m_index.emplace(key, m_items.size());
    // NaN marks a figure that has a name but no value yet; get hands it out as it is and does not
    // throw.
    m_items.push_back({key, displayName, std::numeric_limits<double>::quiet_NaN()});
}

// Setting a value for an unknown key adds it first, with the key standing in as display name. The
// lookup is then repeated, because the iterator found before points at the end of the index.
void Performance::setValue(const std::string& key, double value) {
    auto it = m_index.find(key);
    if (it == m_index.end()) {
        addKey(key, key);
        it = m_index.find(key);
    }
    m_items[it->second].value = value;
}

double Performance::get(const std::string& key) const {
    auto it = m_index.find(key);
    if (it == m_index.end()) throw std::out_of_range("Performance has no key: " + key);
    return m_items[it->second].value;
}

std::vector<std::string> Performance::names() const {
    std::vector<std::string> out;
    for (const Item& i : m_items) out.push_back(i.key);
    return out;
}

std::vector<std::string> Performance::displayNames() const {
    std::vector<std::string> out;
    for (const Item& i : m_items) out.push_back(i.displayName);
    return out;
}

std::vector<double> Performance::values() const {
    std::vector<double> out;
    for (const Item& i : m_items) out.push_back(i.value);
    return out;
}

// Fills the host's figures as they stood at the given date, or at the trade manager's last date
// when none is given. A second call overwrites the values in place, so the order of the figures
// does not change.
void Performance::statistics(const TradeManagerPtr& tm, const Datetime& datetime) {
    QVX_CHECK(tm, "Null trade manager!");
    const Datetime end = datetime.isNull() ? tm->lastDatetime() : datetime;
    const FundsEntryList funds = tm->getFundsEntryList({end}, KQuery::DAY);
    const FundsEntry f = funds.empty() ? FundsEntry() : funds.front();
    const double cashIn = f.base_cash + f.base_asset;
    const double account = f.accountValue();
    // With 100000 paid in and an account worth 112000 this gives 12.0. Nothing paid in gives 0,
    // which avoids dividing by zero.
    const double ret = cashIn != 0.0 ? (account - cashIn) / cashIn * 100.0 : 0.0;
    const Datetime first = tm->firstDatetime();
    int64_t days = 1;
    if (!first.isNull() && !end.isNull()) {
        // At least one day, since the annual figure divides by it. That figure is scaled linearly,
        // not compounded: 12 % over 73 days gives 12 * 365 / 73 = 60 %.
        days = std::max<int64_t>(1, (end.startOfDay() - first.startOfDay()).days());
    }
    double closed = 0, won = 0;
    for (const PositionRecord& p : tm->getHistoryPositionList()) {
        // Positions cleaned after the end date do not count. One that closed with exactly zero
        // profit counts as closed but not as won.
        if (p.cleanDatetime > end) continue;
        ++closed;
        if (p.totalProfit() > 0) ++won;
    }
    setValue("Cash In", f.base_cash);
    setValue("Current Cash", f.cash);
    setValue("Current Market Value", f.market_value);
    setValue("Current Account Value", account);
    setValue("Account Return %", ret);
    setValue("Account Avg Annual Return %", ret * 365.0 / double(days));
    setValue("Closed Positions", closed);
    setValue("Winning Positions", won);
}

std::string Performance::str() const {
    std::string out;
    for (const Item& i : m_items) out += fmt::format("{}: {}\n", i.displayName, i.value);
    return out;
}

}  // namespace qvx
