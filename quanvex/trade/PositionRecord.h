// PositionRecord: one position of a trade manager, open or closed, and the
// funds record of a trade manager at one date.
#pragma once

#include "quanvex/Stock.h"

#include <iosfwd>
#include <vector>

namespace qvx {

// The members keep this declaration order; views and analytics read them.
struct QVX_API PositionRecord {
    Stock stock;
    Datetime takeDatetime;   // when the position was opened
    Datetime cleanDatetime;  // when it was closed; Null while it is open
    double number = 0.0;     // held now (0 once closed)
    double stoploss = 0.0;
    double goalPrice = 0.0;
    double totalNumber = 0.0;  // bought over the position's life
    double buyMoney = 0.0;     // paid for the shares, costs apart
    double totalCost = 0.0;    // costs of all its buys and sells
    double totalRisk = 0.0;
    double sellMoney = 0.0;  // received for the shares sold, costs apart

    PositionRecord() = default;
    PositionRecord(const Stock& stock, const Datetime& takeDatetime, const Datetime& cleanDatetime,
                   double number, double stoploss, double goalPrice, double totalNumber,
                   double buyMoney, double totalCost, double totalRisk, double sellMoney)
        : stock(stock), takeDatetime(takeDatetime), cleanDatetime(cleanDatetime), number(number),
          stoploss(stoploss), goalPrice(goalPrice), totalNumber(totalNumber), buyMoney(buyMoney),
          totalCost(totalCost), totalRisk(totalRisk), sellMoney(sellMoney) {}

    // The realised profit: sellMoney - buyMoney - totalCost. For an open
    // position that leaves out the shares still held (their market value
    // depends on a date this record does not know).
    double totalProfit() const { return sellMoney - buyMoney - totalCost; }
    bool isOpen() const { return cleanDatetime.isNull(); }
};
using PositionRecordList = std::vector<PositionRecord>;

// The funds of a trade manager at one date. The account value is
// cash + market_value + borrow_asset - short_market_value; the value of the
// owner's capital is cash + market_value - short_market_value - borrow_cash.
struct QVX_API FundsEntry {
    double cash = 0.0;                // 1: cash held
    double market_value = 0.0;        // 2: value of the long positions
    double short_market_value = 0.0;  // 3: value of the short positions
    double base_cash = 0.0;           // 4: cash paid in
    double base_asset = 0.0;          // 5: assets paid in
    double borrow_cash = 0.0;         // 6: cash borrowed
    double borrow_asset = 0.0;        // 7: value of the assets borrowed

    double accountValue() const { return cash + market_value + borrow_asset - short_market_value; }
};
using FundsEntryList = std::vector<FundsEntry>;

QVX_API std::ostream& operator<<(std::ostream& os, const PositionRecord& p);
QVX_API std::ostream& operator<<(std::ostream& os, const FundsEntry& f);

}  // namespace qvx
