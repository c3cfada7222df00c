// Names of the business and system-part codes, and the text forms of the
// trade records.
#include "quanvex/trade/TradeRecord.h"
#include "quanvex/trade/PositionRecord.h"

#include <fmt/format.h>

#include <ostream>

namespace qvx {

// Turns trade codes and records into text for logs and streams. The stream operators each write
// one line-free, constructor-like form with the values in a fixed order and no field names, and
// the trade record's form draws on both name lookups and on the cost's own operator. A code
// outside the known ones gives an empty string.
std::string getBusinessName(BUSINESS business) {
    switch (business) {
        case BUSINESS_INIT:
            return "INIT";
        case BUSINESS_BUY:
            return "BUY";
        case BUSINESS_SELL:
            return "SELL";
        case BUSINESS_GIFT:
            return "GIFT";
        case BUSINESS_BONUS:
            return "BONUS";
        case BUSINESS_CHECKIN:
            return "CHECKIN";
        case BUSINESS_CHECKOUT:
            return "CHECKOUT";
        case BUSINESS_INVALID:
            return "INVALID";
    }
    return "";
}

// The table is indexed by the part's value, so its order must follow the part codes and it needs
// an entry for each value below PART_INVALID. The range test runs before the lookup, so a negative
// or too large part gives an empty string.
std::string getSystemPartName(int part) {
    static const char* const names[] = {"EV", "CN", "SG", "ST", "TP", "MM", "PG", "SP", "AF", "PF"};
    return part >= 0 && part < PART_INVALID ? names[part] : "";
}

std::ostream& operator<<(std::ostream& os, const CostRecord& c) {
    return os << fmt::format("CostRecord({}, {}, {}, {}, {})", c.commission, c.stamptax,
                             c.transferfee, c.others, c.total);
}

// Written in three pieces so that the cost can go through its own operator: the first leaves the
// bracket open and the last closes it after the part name and remark.
std::ostream& operator<<(std::ostream& os, const TradeRecord& r) {
    os << fmt::format("TradeRecord({}, {}, {}, {}, {}, {}, {}, {}, {}, ", r.stock.market_code(),
                      r.datetime.str(), getBusinessName(r.business), r.planPrice, r.realPrice,
                      r.goalPrice, r.number, r.stoploss, r.cash);
    return os << r.cost << fmt::format(", {}, {})", getSystemPartName(r.from), r.remark);
}

// The held number comes early and the total bought later, so a closed position shows 0 in the
// first and its purchases in the second.
std::ostream& operator<<(std::ostream& os, const PositionRecord& p) {
    return os << fmt::format("PositionRecord({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {})",
                             p.stock.market_code(), p.takeDatetime.str(), p.cleanDatetime.str(),
                             p.number, p.stoploss, p.goalPrice, p.totalNumber, p.buyMoney,
                             p.totalCost, p.totalRisk, p.sellMoney);
}

std::ostream& operator<<(std::ostream& os, const FundsEntry& f) {
    return os << fmt::format("FundsEntry({}, {}, {}, {}, {}, {}, {})", f.cash, f.market_value,
                             f.short_market_value, f.base_cash, f.base_asset, f.borrow_cash,
                             f.borrow_asset);
}

}  // namespace qvx
