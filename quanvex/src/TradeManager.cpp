// TradeManager: a small long-only account driven by hand.
#include "quanvex/trade/TradeManager.h"

#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/utilities/Misc.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qvx {

namespace {

// Runs a cash account that can hold long positions, filling trades at bar closing prices. Buying
// and selling share one routine that passes a request through a chain of checks, then appends a
// record to the trade list and applies it to the running state. That list is kept in time order,
// so the account at an earlier date can be rebuilt by replaying it from the start into a fresh
// state, which is how past positions and the funds curve are obtained. Money amounts are rounded
// to two decimals before they enter the cash.
double money(double price, double number) { return roundEx(price * number, 2); }

}  // namespace

// Out of line, so the class's vtable and type information live in the host.
TradeManagerBase::~TradeManagerBase() = default;

// The minimum acts as a floor on the commission: at a rate of 0.001 with a minimum of 5, an amount
// of 1000 works out at 1 and is charged 5, while 10000 is charged 10.
CostRecord TradeCostRule::buyCost(double amount) const {
    CostRecord c;
    c.commission = roundEx(std::max(amount * commissionRate, minCommission), 2);
    c.total = c.commission;
    return c;
}

// Starts from the buying cost, so the commission floor applies to sales too, then adds the tax and
// recomputes the total, which buyCost had set to the commission alone.
CostRecord TradeCostRule::sellCost(double amount) const {
    CostRecord c = buyCost(amount);
    c.stamptax = roundEx(amount * stampTaxRate, 2);
    c.total = roundEx(c.commission + c.stamptax, 2);
    return c;
}

// Used both for live trades and for replay, so it must depend on nothing but the record and the
// state so far. Cash is copied from the record, not recomputed, which lets the opening record set
// the starting balance.
void TradeManager::State::apply(const TradeRecord& t) {
    cash = t.cash;
    if (t.business != BUSINESS_BUY && t.business != BUSINESS_SELL) return;
    const std::string& key = t.stock.market_code();
    auto it = open.find(key);
    if (t.business == BUSINESS_BUY) {
        if (it == open.end()) {
            PositionRecord p;
            p.stock = t.stock;
            p.takeDatetime = t.datetime;
            it = open.emplace(key, p).first;
        }
        PositionRecord& p = it->second;
        // number is what is held now and falls with sales, while totalNumber sums the purchases:
        // buy 300, then sell 100, and they read 200 and 300.
        p.number += t.number;
        p.totalNumber += t.number;
        p.buyMoney += money(t.realPrice, t.number);
        p.totalCost += t.cost.total;
        return;
    }
    if (it == open.end()) return;
    PositionRecord& p = it->second;
    p.number -= t.number;
    p.sellMoney += money(t.realPrice, t.number);
    p.totalCost += t.cost.total;
    if (p.number <= 0) {
        p.number = 0;
        p.cleanDatetime = t.datetime;
        // The position is copied out before the erase, because p refers into the map entry that
        // the erase destroys. A later buy of the same stock then starts a new position with its
        // own take date.
        closed.push_back(p);
        open.erase(it);
    }
}

TradeManager::TradeManager(const Datetime& datetime, double initCash, const TradeCostRule& costRule)
    : m_initDatetime(datetime), m_initCash(initCash), m_costRule(costRule),
      m_lastDatetime(datetime) {
    QVX_CHECK(!datetime.isNull(), "A trade manager needs its opening date!");
    QVX_CHECK(std::isfinite(initCash), "Initial cash {} is not a finite amount!", initCash);
    QVX_CHECK(initCash >= 0, "Negative initial cash {}!", initCash);
    // The opening balance is stored as the first trade, so a replay needs no special case for the
    // starting cash.
    TradeRecord init(Stock(), datetime, BUSINESS_INIT, 0.0, 0.0, 0.0, 0.0, CostRecord(), 0.0,
                     initCash);
    m_trades.push_back(init);
    m_state.apply(init);
}

// The refusal is logged and handed back as a BUSINESS_INVALID record with the reason in its remark
// and the unchanged cash. It is not added to the trade list, so callers must look at the business
// of the result to know whether a trade happened.
TradeRecord TradeManager::refuse(BUSINESS business, const Datetime& datetime, const Stock& stock,
                                 double number, const std::string& why) const {
    QVX_WARN("Refused {} of {} {} at {}: {}", getBusinessName(business), number,
             stock.market_code(), datetime.str(), why);
    TradeRecord r(stock, datetime, BUSINESS_INVALID, 0.0, 0.0, 0.0, number, CostRecord(), 0.0,
                  m_state.cash);
    r.remark = why;
    return r;
}

// Every refusal returns before the first change to the account, so a refused request leaves cash,
// positions and the last date as they were.
TradeRecord TradeManager::trade(BUSINESS business, const Datetime& datetime, const Stock& stock,
                                double number, const KQuery::KType& ktype) {
    if (stock.isNull()) return refuse(business, datetime, stock, number, "null stock");
    if (datetime.isNull()) return refuse(business, datetime, stock, number, "a Null date");
    // Equal dates are allowed, earlier ones are not. This keeps the trade list sorted, which the
    // replays rely on when they stop at the first later trade.
    if (datetime < m_lastDatetime) {
        return refuse(business, datetime, stock, number,
                      fmt::format("a trade before the last date {}", m_lastDatetime.str()));
    }
    double n = number;
    if (business == BUSINESS_SELL) {
        auto it = m_state.open.find(stock.market_code());
        const double held = it == m_state.open.end() ? 0.0 : it->second.number;
        // A NaN number on a sale means everything held. With no position this gives 0, and the
        // next check refuses it.
        if (std::isnan(n)) n = held;
        if (held <= 0) return refuse(business, datetime, stock, number, "nothing held");
        if (n > held) {
            return refuse(business, datetime, stock, number, fmt::format("only {} held", held));
        }
    }
    // Written as a negated comparison so that NaN is refused as well, as when a buy is given no
    // real number.
    if (!(n > 0)) return refuse(business, datetime, stock, number, "the number must be above 0");
    const double lot = stock.minTradeNumber();
    // With a lot of 100, 250 leaves a remainder of 50 and is refused. A lot of 0 or less switches
    // the check off.
    if (lot > 0 && std::fmod(n, lot) != 0) {
        return refuse(business, datetime, stock, number,
                      fmt::format("not a multiple of the lot {}", lot));
    }
    // The bar is looked for in the whole second from the date on and then
    // matched exactly: a store that keeps whole seconds finds it however it
    // rounds a bound that falls inside a second.
    const KData bars = stock.getKData(KQueryByDate(datetime, datetime + Seconds(1), ktype));
    if (bars.empty() || bars.front().datetime != datetime) {
        return refuse(business, datetime, stock, number, fmt::format("no {} bar then", ktype));
    }
    const double price = bars.front().closePrice;
    if (!std::isfinite(price)) {
        return refuse(business, datetime, stock, number,
                      fmt::format("the {} bar closes at {}", ktype, price));
    }
    const double amount = money(price, n);
    const bool buying = business == BUSINESS_BUY;
    const CostRecord cost = buying ? m_costRule.buyCost(amount) : m_costRule.sellCost(amount);
    const double cash = roundEx(
        buying ? m_state.cash - amount - cost.total : m_state.cash + amount - cost.total, 2);
    // Must come before the test for negative cash, since a NaN compares false with 0 and would
    // pass it. It also stops amounts that overflow.
    if (!std::isfinite(cash)) {
        return refuse(business, datetime, stock, number,
                      fmt::format("{} {} at {} would leave the cash at {}",
                                  getBusinessName(business), n, price, cash));
    }
    if (buying && cash < 0) {
        return refuse(
            business, datetime, stock, number,
            fmt::format("{} + {} costs more than the cash {}", amount, cost.total, m_state.cash));
    }
    // The record carries the cash after the trade, which apply then copies into the state. From a
    // cash of 10000, buying 100 at 10.5 with a cost of 5 stores 8945.
    TradeRecord r(stock, datetime, business, price, price, 0.0, n, cost, 0.0, cash);
    m_trades.push_back(r);
    m_state.apply(r);
    m_lastDatetime = datetime;
    return r;
}

TradeRecord TradeManager::buy(const Datetime& datetime, const Stock& stock, double number,
                              const KQuery::KType& ktype) {
    return trade(BUSINESS_BUY, datetime, stock, number, ktype);
}

TradeRecord TradeManager::sell(const Datetime& datetime, const Stock& stock, double number,
                               const KQuery::KType& ktype) {
    return trade(BUSINESS_SELL, datetime, stock, number, ktype);
}

// Results keep the order of the dates given, since the sorted indexes decide only the order of the
// work. Dates that are Null or before the account opened keep a default entry.
FundsEntryList TradeManager::getFundsEntryList(const DatetimeList& dates,
                                               const KQuery::KType& ktype) const {
    FundsEntryList out(dates.size());
    // One pass over the trades, the dates taken in time order.
    std::vector<size_t> order(dates.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&dates](size_t a, size_t b) { return dates[a] < dates[b]; });
    Datetime last;  // the latest date asked
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        // Null dates are passed over so that one cannot become the end of the bar query.
        if (!dates[*it].isNull()) {
            last = dates[*it];
            break;
        }
    }
    // A held stock's bars are read once, from the take of its position (it
    // traded then) to the last date, instead of once per date; a date they
    // do not reach back to is valued by Stock::getMarketValue.
    std::map<std::string, KData> bars;
    auto valueOf = [&](const PositionRecord& p, const Datetime& d) {
        auto it = bars.find(p.stock.market_code());
        if (it == bars.end()) {
            const KQuery q = KQueryByDate(p.takeDatetime, last + Microseconds(1), ktype);
            it = bars.emplace(p.stock.market_code(), p.stock.getKData(q)).first;
        }
        const KData& k = it->second;
        // Finds the first bar after d and steps back one, giving the latest close at or before d.
        // With bars at 10:00 and 10:05, a d of 10:03 uses the 10:00 bar.
        auto after =
            std::upper_bound(k.begin(), k.end(), d,
                             [](const Datetime& x, const KRecord& r) { return x < r.datetime; });
        return after == k.begin() ? p.stock.getMarketValue(d, ktype) : (after - 1)->closePrice;
    };
    State state;
    size_t next = 0;
    for (size_t i : order) {
        const Datetime& d = dates[i];
        if (d.isNull() || d < m_initDatetime) continue;
        // next carries over from date to date, so a trade is applied once, and trades dated
        // exactly d count towards d.
        while (next < m_trades.size() && m_trades[next].datetime <= d)
            state.apply(m_trades[next++]);
        FundsEntry& f = out[i];
        f.cash = state.cash;
        f.base_cash = m_initCash;
        for (const auto& kv : state.open)
            f.market_value += kv.second.number * valueOf(kv.second, d);
    }
    return out;
}

// Moves the last date forward without a trade, after which trades before it are refused. Null or
// earlier dates change nothing.
void TradeManager::updateTo(const Datetime& datetime) {
    if (!datetime.isNull() && datetime > m_lastDatetime) m_lastDatetime = datetime;
}

PositionRecordList TradeManager::getPositionList() const {
    PositionRecordList out;
    out.reserve(m_state.open.size());
    for (const auto& kv : m_state.open) out.push_back(kv.second);
    return out;
}

PositionRecordList TradeManager::getHistoryPositionList() const { return m_state.closed; }

// Replays the trades up to and including the date into a local state, leaving the live one alone.
// If the stock was not held then, the result is a default record with just the stock filled in.
PositionRecord TradeManager::getPosition(const Datetime& datetime, const Stock& stock) const {
    State state;
    for (const TradeRecord& t : m_trades) {
        if (t.datetime > datetime) break;
        state.apply(t);
    }
    auto it = state.open.find(stock.market_code());
    if (it != state.open.end()) return it->second;
    PositionRecord none;
    none.stock = stock;
    return none;
}

}  // namespace qvx
