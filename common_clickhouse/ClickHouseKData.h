// The K-data tables and dates as both ClickHouse plug-ins see them: the
// table of each K-line type, and the conversions between host date-times and
// the UTC seconds of a DateTime column.
#pragma once

#include "quanvex/Datetime.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/KQuery.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qvx {

// How the twelve K-line types are matched: Exact, only as the host names
// them ("DAY"; the importer's rule); Any, in any case ("day", "Day"; the
// K-data driver's rule, which lower-cases the name it is given).
enum class KTypeCase { Exact, Any };

// The K-data table of a K-line type, without a database: "timeline" and
// "transdata" for the host's time-line and transaction types (exact names),
// and for the twelve K-line types of the schema the type's name in lower case
// with "_k" ("DAY" gives "day_k", "HOUR2" "hour2_k"). Any other type gives "",
// so that no caller's text ever becomes part of a statement.
std::string kdataTableName(const KQuery::KType& ktype, KTypeCase match = KTypeCase::Exact);

// The base type that a derived K-line type is grouped from: DAY for WEEK,
// MONTH, QUARTER, HALFYEAR and YEAR; MIN5 for MIN15, MIN30, MIN60 and HOUR2
// (matched as kdataTableName matches); "" for every other type.
KQuery::KType derivedBaseType(const KQuery::KType& ktype, KTypeCase match = KTypeCase::Exact);

// The rows of the periods of a derived type that base rows (ordered by date)
// give after the stock's newest stored row of that type, dated `after` (UTC
// seconds; 0 when none is stored): the host's grouping (groupIntoPeriods),
// without the periods that end at or before `after`. With closedOnly, the
// newest period is left out as well: it is still open, since no base row of
// a later period is stored. The importer stores the closed periods; the
// K-data driver serves them all, the open one included.
DerivedRows derivedPeriodsAfter(const KQuery::KType& ktype, const std::vector<ChKLineRow>& base,
                                uint32_t after, bool closedOnly);

// Whole UTC seconds of a date-time at or after 1970-01-01 (the microseconds
// of timestampUTC divided in unsigned integer division): the second stored
// for a date. A bound of a window that statements compare DateTime columns
// with is converted by windowSecond (quanvex/Datetime.h) instead, which
// rounds up.
inline uint64_t chSeconds(const Datetime& d) { return d.timestampUTC() / 1000000; }

// The same, with a date-time before 1970 read as 1970-01-01 00:00 (the first
// storable second) rather than wrapping to a huge number.
inline uint64_t chSecondsFromEpoch(const Datetime& d) { return d.ticks() < 0 ? 0 : chSeconds(d); }

// The seconds a DateTime column stores for d, when d is not Null and lies in
// 1970-01-01 .. 2106-02-07 06:28:15; false otherwise.
inline bool toChSeconds(const Datetime& d, uint32_t& out) {
    if (d.isNull() || d.ticks() < 0) return false;
    const uint64_t seconds = chSeconds(d);
    if (seconds > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(seconds);
    return true;
}

// The date-time of seconds read from a DateTime column.
inline Datetime fromChSeconds(uint64_t seconds) {
    return Datetime::fromTimestampUTC(seconds * 1000000);
}

}  // namespace qvx
