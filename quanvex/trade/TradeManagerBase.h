// TradeManagerBase: the account of a trading system (cash, positions and the
// trades that made them) as analytics and views read it.
#pragma once

#include "quanvex/trade/PositionRecord.h"
#include "quanvex/trade/TradeRecord.h"

#include <memory>

namespace qvx {

class QVX_API TradeManagerBase {
public:
    virtual ~TradeManagerBase();

    // When the account was opened.
    virtual Datetime firstDatetime() const = 0;
    // The latest moment the account has been brought to.
    virtual Datetime lastDatetime() const = 0;

    // One entry per date, in the order of the dates; bars of ktype value the
    // positions.
    virtual FundsEntryList getFundsEntryList(const DatetimeList& dates,
                                             const KQuery::KType& ktype = KQuery::DAY) const = 0;

    // Brings the account up to the date; call it before reading the open
    // positions of that date.
    virtual void updateTo(const Datetime& datetime) = 0;
    // The open positions.
    virtual PositionRecordList getPositionList() const = 0;
    // The closed positions, in the order they were closed.
    virtual PositionRecordList getHistoryPositionList() const = 0;
    // The position of the stock at the date; its takeDatetime is Null when
    // the stock is not held then.
    virtual PositionRecord getPosition(const Datetime& datetime, const Stock& stock) const = 0;

    // Every trade record, in time order.
    virtual TradeRecordList getTradeList() const = 0;
};

using TradeManagerPtr = std::shared_ptr<TradeManagerBase>;

}  // namespace qvx
