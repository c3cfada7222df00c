// DerivedKReads: the K-data driver's reads of the derived K-line types
// (WEEK .. YEAR grouped from DAY, MIN15 .. HOUR2 from MIN5).
//
// Their tables hold the closed periods only: the importer writes a period's
// row once a base row of a later period is stored. A read serves the stored
// rows and, after them, the periods that the base rows after the stock's
// newest stored row give, the newest, still open, one among them.
//
// Another connection may import meanwhile (base rows first, then the derived
// rows of the periods they closed), and ClickHouse has no transactions: the
// arms of one "select ... union all select ..." may read their tables at
// different moments. So every answer is decided from one statement alone:
// its derived arm brings the stored rows the read needs together with the
// stock's newest stored one (or their count and newest date), its base arm
// the base rows from a bound the driver computes (the start of the period
// that holds the window's start, or the newest few of the stock), and the
// driver then keeps, of the periods those base rows give, only those after
// the newest stored row of the same answer. Whichever table was read first,
// the answer is the grouping of the base rows as they stood at one moment of
// the read. When the base rows of the answer do not reach back to the
// newest stored row (a derived table far behind its base table), the read
// is repeated once with its base arm from that row on, and at last from the
// bound itself.
#pragma once

#include "StockKeysSql.h"

#include "quanvex/Datetime.h"
#include "quanvex/KQuery.h"
#include "quanvex/KRecord.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvx {

class ClickHouseConnect;

// A derived type, its table and the table of its base type.
struct DerivedTables {
    KQuery::KType ktype;  // the host's own spelling
    std::string derived;
    std::string base;
};

// Fills out and returns true when ktype (in any case) is a derived type.
bool derivedTables(const KQuery::KType& ktype, DerivedTables& out);

// The window of a read by date as bounds on the stored seconds, as the
// K-line readers send it: lo <= date < hi.
struct SecondsWindow {
    uint64_t lo = 0;
    uint64_t hi = std::numeric_limits<uint64_t>::max();
    bool holds(uint64_t date) const { return date >= lo && date < hi; }
};
SecondsWindow secondsWindow(Datetime start, Datetime end);

// The number of the stock's records of the type.
size_t derivedCount(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                    const DerivedTables& t);

// The positions of the first records at or after s and at or after e (UTC
// seconds of the window bounds).
void derivedIndexRange(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                       const DerivedTables& t, int64_t s, int64_t e, size_t& startix,
                       size_t& endix);

// Appends the records [start, end) (negative positions count from the end;
// the open end is Null<int64_t>()).
void readDerivedRange(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                      const DerivedTables& t, int64_t start, int64_t end, KRecordList& result);

// Appends the records in a window of dates [start, end) (an end of Null is
// open).
void readDerivedWindow(ClickHouseConnect& conn, const std::string& market, const std::string& code,
                       const DerivedTables& t, Datetime start, Datetime end, KRecordList& result);

// The records of many stocks in a window of dates, keyed by market and code
// (the keys have passed their check).
void readDerivedOfStocks(ClickHouseConnect& conn, const DerivedTables& t,
                         const std::vector<const StockKey*>& stocks, Datetime start, Datetime end,
                         std::unordered_map<std::string, KRecordList>& out);

// Every stock's records dated from `from` on (at or after CH_MIN_DATETIME).
void loadAllDerived(ClickHouseConnect& conn, const DerivedTables& t, const Datetime& from,
                    const std::atomic<bool>& stop,
                    std::unordered_map<std::string, KRecordList>& out);

}  // namespace qvx
