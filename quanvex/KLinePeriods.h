// Periods of the K-line types: the bar of a type that holds a moment, the
// date that bar is stamped with, and the grouping of finer rows into one row
// per period. The importer derives its week-to-year and 15-minute-to-2-hour
// tables with these, the market fixtures derive every coarser type the same
// way, and KData::getKData widens a span to whole periods with them, so a
// bar, its stamp and Datetime's endOf* always agree.
//
// Stamps (the date a bar carries, which is the end of its period):
//   MIN                the minute: 09:31 .. 11:30 and 13:01 .. 15:00
//   MIN3, MIN5         counted from the session's open: 09:35, 09:40 .. 11:30,
//                      13:05 .. 15:00 for MIN5
//   MIN15, MIN30,      the ends of the period tables below; MIN60 gives
//   MIN60, HOUR2       10:30, 11:30, 14:00, 15:00 and HOUR2 11:30, 15:00
//   DAY                00:00 of the day
//   WEEK               Friday 00:00, four days after startOfWeek (endOfWeek)
//   MONTH .. YEAR      the period's last day at 00:00 (endOfMonth .. endOfYear)
// Intraday stamps use the minute of a moment (seconds dropped). A time of day
// before a session's first bar belongs to that bar, one after 15:00 to the
// 15:00 bar, as the period tables say.
#pragma once

#include "quanvex/Datetime.h"
#include "quanvex/KQuery.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qvx {

// One stored K-line row in the units of the K-line tables: UTC seconds,
// prices in thousandths, amount in ten-thousandths, volume in thousandths.
// Grouping in these integer units makes a derived row exactly what the
// importer stores.
struct ChKLineRow {
    uint32_t date = 0;
    uint32_t open = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    uint32_t close = 0;
    uint64_t amount = 0;
    uint64_t volume = 0;
};

// The scales of the stored units: a stored number is the host's value times
// its scale. Prices (of every K-data table) in thousandths; amount and
// volume of the K-line tables in ten-thousandths and thousandths (time-line
// and transaction volumes are stored unscaled).
constexpr double kStoredPriceScale = 1000.0;
constexpr double kStoredAmountScale = 10000.0;
constexpr double kStoredVolumeScale = 1000.0;

// [start, end], both ends included.
using Period = std::pair<Datetime, Datetime>;

// The period of the derived type that holds the date number n (YYYYMMDDhhmm),
// for WEEK .. YEAR and MIN15 .. HOUR2. An unknown type is logged and gives two
// Null dates.
QVX_API Period get_new_date(const KQuery::KType& ktype, uint64_t n);

// The trading-session periods of one day, for the time of day of n. Times
// before a session's first period belong to that period, times after 15:00
// to the last one.
QVX_API Period get_min15_period(uint64_t n);
QVX_API Period get_min30_period(uint64_t n);
QVX_API Period get_min60_period(uint64_t n);
QVX_API Period get_hour2_period(uint64_t n);

// The stamp of the bar of ktype that holds d (table above). Null for a Null
// date or a type that is not a K-line type.
QVX_API Datetime getBarDatetime(const KQuery::KType& ktype, const Datetime& d);

// The first and last moment (both included) of the bar of ktype that holds
// d: every finer bar of that bar is stamped within it. An intraday span holds
// every moment that getBarDatetime puts in the bar, to the last microsecond
// of its last minute: for MIN5, 00:00 .. 09:35:59.999999 for the bar of 09:35
// (an opening-auction bar of 09:25 and one stamped 09:30:59 belong to it),
// 09:36 .. 09:40:59.999999 for 09:40, 11:31 .. 13:05:59.999999 for 13:05 and
// 14:56 to the day's last microsecond for 15:00 (a bar stamped 15:00:30 is
// in it); for MIN, the minute. A DAY span runs from 00:00 to the day's last
// microsecond; a WEEK span from Monday 00:00 to the end of Sunday; MONTH ..
// YEAR likewise over their calendar days. {d, d} for a type that is not a
// K-line type.
QVX_API Period getBarSpan(const KQuery::KType& ktype, const Datetime& d);

struct DerivedRows {
    std::vector<ChKLineRow> rows;
    // Base rows that lay outside the period of their own date (a weekend day
    // for WEEK, a minute before 09:31, at lunch or after 15:00); each was
    // grouped into that period all the same.
    size_t outside = 0;
    uint32_t firstOutside = 0;
};

// Groups base rows (ordered by date) into one row per period: a row joins
// the period that periodOf gives for its own date, and every run of rows with
// the same period makes one row dated at the period's end, with the first
// open, the highest high, the lowest low, the last close and the summed
// amount and volume. Rows dated at or before `after` are passed over; a
// period with a Null start ends the grouping. When hasLast holds, the period
// that ends at last has been written before and is not written again.
QVX_API DerivedRows groupByPeriod(const std::vector<ChKLineRow>& base,
                                  const std::function<Period(const Datetime&)>& periodOf,
                                  const Datetime& after, bool hasLast, const Datetime& last);

// The importer's grouping: groupByPeriod with the periods of get_new_date.
// Rows up to 1990-12-01 00:00 are passed over.
QVX_API DerivedRows groupIntoPeriods(const KQuery::KType& ktype,
                                     const std::vector<ChKLineRow>& base, bool hasLast,
                                     const Datetime& last);

}  // namespace qvx
