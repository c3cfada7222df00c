// TradeManager: a small long-only trade manager that tests, demos and the
// analytics drive by hand.
//
// Rules:
// - It opens at `datetime` with `initCash` (a BUSINESS_INIT record). No cash
//   is paid in or out later, nothing is borrowed or sold short, and splits
//   and dividends are not applied.
// - buy and sell trade at the close of the stock's bar of `ktype` dated
//   exactly `datetime`. A buy pays amount + cost, a sell receives
//   amount - cost, where amount = price * number and the cost (TradeCostRule)
//   is commission = max(amount * commissionRate, minCommission), plus
//   stamp tax = amount * stampTaxRate on sells; each part rounded to 0.01.
// - A trade is refused when the stock is null, the number is not a positive
//   multiple of the stock's minTradeNumber (when that is above 0), the stock
//   has no such bar, the bar's close is not a finite number, the date lies
//   before lastDatetime() (trades come in time order), the cash after it
//   would not be a finite amount, a buy costs more than the cash, or a sell
//   asks for more than is held. A refused trade changes nothing: it is logged
//   at warning level and returned as a record of BUSINESS_INVALID whose
//   remark says why. So the cash stays a finite amount, never below 0.
// - One position per stock: it opens with the first buy after none was held
//   (takeDatetime) and closes when a sell leaves nothing (cleanDatetime, then
//   number 0); its money fields add up over its life. totalRisk, stoploss and
//   goalPrice stay 0.
// - lastDatetime() is the latest of the opening date, the trade dates and the
//   dates given to updateTo; updateTo changes nothing else.
// - getFundsEntryList gives per date: the cash after the trades dated at or
//   before it; market_value = the sum over the positions held then of
//   number * Stock::getMarketValue(date, ktype) (the last close at or before
//   the date); base_cash = initCash; the other fields 0. A Null date, or one
//   before the opening date, gives an entry of zeros.
// - getPosition(date, stock) is the stock's position after the trades dated
//   at or before the date; when none is held, a record of that stock with
//   Null dates and zeros.
#pragma once

#include "quanvex/trade/TradeManagerBase.h"

#include <map>
#include <string>

namespace qvx {

struct QVX_API TradeCostRule {
    double commissionRate = 0.0003;
    double minCommission = 5.0;
    double stampTaxRate = 0.001;  // sells only

    CostRecord buyCost(double amount) const;
    CostRecord sellCost(double amount) const;
};

class QVX_API TradeManager : public TradeManagerBase {
public:
    // Throws for a Null date and for an initial cash that is negative or not
    // a finite amount.
    TradeManager(const Datetime& datetime, double initCash,
                 const TradeCostRule& costRule = TradeCostRule());

    // Buys number shares; sells number shares, all of them when number is
    // Null<double>(). Both return the trade's record (BUSINESS_INVALID when
    // refused; see the rules above).
    TradeRecord buy(const Datetime& datetime, const Stock& stock, double number,
                    const KQuery::KType& ktype = KQuery::DAY);
    TradeRecord sell(const Datetime& datetime, const Stock& stock, double number = Null<double>(),
                     const KQuery::KType& ktype = KQuery::DAY);

    double initCash() const { return m_initCash; }
    double currentCash() const { return m_state.cash; }
    const TradeCostRule& costRule() const { return m_costRule; }

    Datetime firstDatetime() const override { return m_initDatetime; }
    Datetime lastDatetime() const override { return m_lastDatetime; }
    FundsEntryList getFundsEntryList(const DatetimeList& dates,
                                     const KQuery::KType& ktype = KQuery::DAY) const override;
    void updateTo(const Datetime& datetime) override;
    PositionRecordList getPositionList() const override;
    PositionRecordList getHistoryPositionList() const override;
    PositionRecord getPosition(const Datetime& datetime, const Stock& stock) const override;
    TradeRecordList getTradeList() const override { return m_trades; }

    // The account after a list of trade records, replayed in order.
    struct State {
        double cash = 0.0;
        std::map<std::string, PositionRecord> open;  // by market code
        PositionRecordList closed;
        void apply(const TradeRecord& trade);
    };

private:
    TradeRecord trade(BUSINESS business, const Datetime& datetime, const Stock& stock,
                      double number, const KQuery::KType& ktype);
    TradeRecord refuse(BUSINESS business, const Datetime& datetime, const Stock& stock,
                       double number, const std::string& why) const;

    Datetime m_initDatetime;
    double m_initCash;
    TradeCostRule m_costRule;
    Datetime m_lastDatetime;
    TradeRecordList m_trades;
    State m_state;
};

}  // namespace qvx
