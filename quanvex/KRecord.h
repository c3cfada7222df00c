// The bar records of the host: K-line, time-line and transaction records.
#pragma once

#include "quanvex/Datetime.h"

#include <iosfwd>
#include <vector>

namespace qvx {

// Plain value records for market data, each a Datetime stamp plus doubles that start at zero, so a
// default-built record holds zeros rather than NaN. Equality compares the stamp and every number
// exactly, and inequality is its negation. The list aliases are bare vectors, so nothing here
// sorts records or drops duplicates.
struct QVX_API KRecord {
    Datetime datetime;
    double openPrice = 0.0;
    double highPrice = 0.0;
    double lowPrice = 0.0;
    double closePrice = 0.0;
    double transAmount = 0.0;
    double transCount = 0.0;

    KRecord() = default;
    // Explicit, so a Datetime cannot turn into a bar with zero prices by implicit conversion.
    explicit KRecord(const Datetime& d) : datetime(d) {}
    KRecord(const Datetime& d, double open, double high, double low, double close, double amount,
            double count)
        : datetime(d), openPrice(open), highPrice(high), lowPrice(low), closePrice(close),
          transAmount(amount), transCount(count) {}

    // No tolerance is applied: a close computed as 0.1 + 0.2 differs from 0.3, and a record
    // holding NaN is unequal even to itself.
    bool operator==(const KRecord& r) const {
        return datetime == r.datetime && openPrice == r.openPrice && highPrice == r.highPrice &&
               lowPrice == r.lowPrice && closePrice == r.closePrice &&
               transAmount == r.transAmount && transCount == r.transCount;
    }
    bool operator!=(const KRecord& r) const { return !(*this == r); }
};
using KRecordList = std::vector<KRecord>;

struct QVX_API TimeLineRecord {
    Datetime datetime;
    double price = 0.0;
    double vol = 0.0;

    TimeLineRecord() = default;
    TimeLineRecord(const Datetime& d, double price, double vol)
        : datetime(d), price(price), vol(vol) {}
    bool operator==(const TimeLineRecord& r) const {
        return datetime == r.datetime && price == r.price && vol == r.vol;
    }
    bool operator!=(const TimeLineRecord& r) const { return !(*this == r); }
};
using TimeLineList = std::vector<TimeLineRecord>;

struct QVX_API TransRecord {
    // Any 32-bit value can be held; the named ones are the usual sides.
    enum DIRECT : int { BUY = 0, SELL = 1, AUCTION = 2 };

    Datetime datetime;
    double price = 0.0;
    double vol = 0.0;
    // A record built without a side reads as a buy.
    DIRECT direct = BUY;

    TransRecord() = default;
    TransRecord(const Datetime& d, double price, double vol, DIRECT direct)
        : datetime(d), price(price), vol(vol), direct(direct) {}
    // C++ does not convert an int to DIRECT implicitly, hence this overload. The cast has no range
    // check: 7 stays 7 and equals none of the named sides.
    TransRecord(const Datetime& d, double price, double vol, int direct)
        : datetime(d), price(price), vol(vol), direct(static_cast<DIRECT>(direct)) {}
    bool operator==(const TransRecord& r) const {
        return datetime == r.datetime && price == r.price && vol == r.vol && direct == r.direct;
    }
    bool operator!=(const TransRecord& r) const { return !(*this == r); }
};
using TransList = std::vector<TransRecord>;

QVX_API std::ostream& operator<<(std::ostream& os, const KRecord& r);
QVX_API std::ostream& operator<<(std::ostream& os, const TimeLineRecord& r);
QVX_API std::ostream& operator<<(std::ostream& os, const TransRecord& r);

}  // namespace qvx
