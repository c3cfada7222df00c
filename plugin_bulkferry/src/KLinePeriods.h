// Periods of the derived K-line tables and the grouping of finer stored rows
// into one row per period. Week to year rows are built from day rows, 15-minute
// to 2-hour rows from 5-minute rows; a derived row is dated at the end of its
// period.
#pragma once

#include "quanvex/Datetime.h"
#include "quanvex/KQuery.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace qvx {

// One stored K-line row as the K-line tables hold it: UTC seconds, prices in
// thousandths, amount in ten-thousandths, volume in thousandths.
struct ChKLineRow {
    uint32_t date = 0;
    uint32_t open = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    uint32_t close = 0;
    uint64_t amount = 0;
    uint64_t volume = 0;
};

// [start, end], both ends included.
using Period = std::pair<Datetime, Datetime>;

// The period of the derived type that holds the date number n (YYYYMMDDhhmm).
// An unknown type is logged and gives two Null dates.
Period get_new_date(const KQuery::KType& ktype, uint64_t n);

// The trading-session periods of one day, for the time of day of n. Times
// before a session's first period belong to that period, times after 15:00
// to the last one.
Period get_min15_period(uint64_t n);
Period get_min30_period(uint64_t n);
Period get_min60_period(uint64_t n);
Period get_hour2_period(uint64_t n);

struct DerivedRows {
    std::vector<ChKLineRow> rows;
    // Base rows that lay outside the period of their own date (a weekend day
    // for WEEK, a minute before 09:31, at lunch or after 15:00); each was
    // grouped into that period all the same.
    size_t outside = 0;
    uint32_t firstOutside = 0;
};

// Groups base rows (ordered by date) into one row per period of ktype. Rows
// up to 1990-12-01 00:00 are passed over. When hasLast holds, the period that
// ends at last has been written before and is not written again.
DerivedRows groupIntoPeriods(const KQuery::KType& ktype, const std::vector<ChKLineRow>& base,
                             bool hasLast, const Datetime& last);

}  // namespace qvx
