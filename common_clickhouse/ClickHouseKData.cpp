// The K-data table names and the checked date-time to seconds conversion.
#include "common_clickhouse/ClickHouseKData.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <limits>
#include <locale>

namespace qvx {

// Maps K-line types to their tables and base types, and works out which derived periods a table
// still lacks. Both lookups compare the caller's type with fixed lists and return a value made
// from the matching list entry, so the caller's own text never reaches the result. Time-line and
// transaction types are compared exactly, even under KTypeCase::Any. An unknown type gives an
// empty string, which callers must test for.
std::string kdataTableName(const KQuery::KType& ktype, KTypeCase match) {
    if (ktype == KQuery::TIMELINE) return "timeline";
    if (ktype == KQuery::TRANS) return "transdata";
    // The K-line types that the schema has a table for.
    static const KQuery::KType* const kKLineTypes[] = {
        &KQuery::DAY,      &KQuery::WEEK,  &KQuery::MONTH, &KQuery::QUARTER,
        &KQuery::HALFYEAR, &KQuery::YEAR,  &KQuery::MIN,   &KQuery::MIN5,
        &KQuery::MIN15,    &KQuery::MIN30, &KQuery::MIN60, &KQuery::HOUR2};
    // Byte by byte in the classic locale, whatever the process set.
    const std::locale& classic = std::locale::classic();
    for (const KQuery::KType* known : kKLineTypes) {
        const bool same = match == KTypeCase::Any
                              ? boost::algorithm::iequals(*known, ktype, classic)
                              : *known == ktype;
        if (same) {
            return boost::algorithm::to_lower_copy(KQuery::getKTypeName(*known) + "_k", classic);
        }
    }
    return {};
}

KQuery::KType derivedBaseType(const KQuery::KType& ktype, KTypeCase match) {
    static const KQuery::KType* const kFromDay[] = {&KQuery::WEEK, &KQuery::MONTH, &KQuery::QUARTER,
                                                    &KQuery::HALFYEAR, &KQuery::YEAR};
    static const KQuery::KType* const kFromMin5[] = {&KQuery::MIN15, &KQuery::MIN30, &KQuery::MIN60,
                                                     &KQuery::HOUR2};
    const std::locale& classic = std::locale::classic();
    auto same = [&](const KQuery::KType& known) {
        return match == KTypeCase::Any ? boost::algorithm::iequals(known, ktype, classic)
                                       : known == ktype;
    };
    // The two lists share no type, so the order of the loops does not affect the answer. A base
    // type such as DAY or MIN5 is in neither and falls through to the empty result.
    for (const KQuery::KType* t : kFromDay) {
        if (same(*t)) return KQuery::DAY;
    }
    for (const KQuery::KType* t : kFromMin5) {
        if (same(*t)) return KQuery::MIN5;
    }
    return {};
}

// Groups all the base rows first and trims afterwards. With periods dated 100, 200 and 300 and
// after = 100, the erase leaves 200 and 300, and closedOnly then leaves 200.
DerivedRows derivedPeriodsAfter(const KQuery::KType& ktype, const std::vector<ChKLineRow>& base,
                                uint32_t after, bool closedOnly) {
    DerivedRows derived = groupIntoPeriods(ktype, base, false, Datetime());
    auto& rows = derived.rows;
    // Periods come in date order: those stored already lead.
    rows.erase(rows.begin(), std::find_if(rows.begin(), rows.end(),
                                          [after](const ChKLineRow& r) { return r.date > after; }));
    // Must follow the erase: when every period is already stored, rows is empty here, and pop_back
    // on an empty vector is undefined.
    if (closedOnly && !rows.empty()) rows.pop_back();
    return derived;
}

}  // namespace qvx
