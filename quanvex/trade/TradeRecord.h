// Trade records: what a trade manager writes down for every business it
// does, with the codes of the kinds of business and of the system parts that
// a trade can come from.
#pragma once

#include "quanvex/Stock.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace qvx {

// The kind of business of a trade record.
enum BUSINESS : int {
    BUSINESS_INIT = 0,  // the trade manager was created with its initial cash
    BUSINESS_BUY = 1,
    BUSINESS_SELL = 2,
    BUSINESS_GIFT = 3,      // shares received for free
    BUSINESS_BONUS = 4,     // cash dividend
    BUSINESS_CHECKIN = 5,   // cash deposited
    BUSINESS_CHECKOUT = 6,  // cash withdrawn
    BUSINESS_INVALID = 7,   // a refused trade
};

// "INIT", "BUY", "SELL", "GIFT", "BONUS", "CHECKIN", "CHECKOUT", "INVALID";
// "" for a code outside the enumeration.
QVX_API std::string getBusinessName(BUSINESS business);

// The part of a trading system that a trade came from.
enum SystemPart : int {
    PART_ENVIRONMENT = 0,
    PART_CONDITION = 1,
    PART_SIGNAL = 2,
    PART_STOPLOSS = 3,
    PART_TAKEPROFIT = 4,
    PART_MONEYMANAGER = 5,
    PART_PROFITGOAL = 6,
    PART_SLIPPAGE = 7,
    PART_ALLOCATEFUNDS = 8,
    PART_PORTFOLIO = 9,
    PART_INVALID = 10,  // none: a trade placed directly
};

// "EV", "CN", "SG", "ST", "TP", "MM", "PG", "SP", "AF", "PF" for the parts;
// "" for PART_INVALID and any other code.
QVX_API std::string getSystemPartName(int part);

// The costs of one trade.
struct QVX_API CostRecord {
    double commission = 0.0;
    double stamptax = 0.0;
    double transferfee = 0.0;
    double others = 0.0;
    double total = 0.0;

    CostRecord() = default;
    CostRecord(double commission, double stamptax, double transferfee, double others, double total)
        : commission(commission), stamptax(stamptax), transferfee(transferfee), others(others),
          total(total) {}
    bool operator==(const CostRecord& c) const {
        return commission == c.commission && stamptax == c.stamptax &&
               transferfee == c.transferfee && others == c.others && total == c.total;
    }
    bool operator!=(const CostRecord& c) const { return !(*this == c); }
};

struct QVX_API TradeRecord {
    Stock stock;
    Datetime datetime;
    BUSINESS business = BUSINESS_INVALID;
    double planPrice = 0.0;
    double realPrice = 0.0;
    double goalPrice = 0.0;
    double number = 0.0;
    double stoploss = 0.0;
    double cash = 0.0;  // the cash after the trade
    CostRecord cost;
    int from = PART_INVALID;  // a SystemPart code
    std::string remark;

    TradeRecord() = default;
    TradeRecord(const Stock& stock, const Datetime& datetime, BUSINESS business, double planPrice,
                double realPrice, double goalPrice, double number, const CostRecord& cost,
                double stoploss, double cash, int from = PART_INVALID,
                const std::string& remark = "")
        : stock(stock), datetime(datetime), business(business), planPrice(planPrice),
          realPrice(realPrice), goalPrice(goalPrice), number(number), stoploss(stoploss),
          cash(cash), cost(cost), from(from), remark(remark) {}

    bool isNull() const { return business == BUSINESS_INVALID; }
};
using TradeRecordList = std::vector<TradeRecord>;

QVX_API std::ostream& operator<<(std::ostream& os, const CostRecord& c);
QVX_API std::ostream& operator<<(std::ostream& os, const TradeRecord& r);

}  // namespace qvx
