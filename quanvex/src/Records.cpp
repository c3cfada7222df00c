/*
 * Writes bar, time-line and trade records to a stream as one line of text each, the type name
 * first and the fields in brackets.
 */
#include "quanvex/KRecord.h"

#include <ostream>

namespace qvx {

std::ostream& operator<<(std::ostream& os, const KRecord& r) {
    return os << fmt::format("KRecord({}, {}, {}, {}, {}, {}, {})", r.datetime.str(), r.openPrice,
                             r.highPrice, r.lowPrice, r.closePrice, r.transAmount, r.transCount);
}

std::ostream& operator<<(std::ostream& os, const TimeLineRecord& r) {
    return os << fmt::format("TimeLineRecord({}, {}, {})", r.datetime.str(), r.price, r.vol);
}

std::ostream& operator<<(std::ostream& os, const TransRecord& r) {
    // The direction goes out as its integer value, not as a name.
    return os << fmt::format("TransRecord({}, {}, {}, {})", r.datetime.str(), r.price, r.vol,
                             static_cast<int>(r.direct));
}

}  // namespace qvx
