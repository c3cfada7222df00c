// KQuery: which bars of a stock to read — an index range or a date range of
// one K-line type, with a price-recovery type.
#pragma once

#include "quanvex/Datetime.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace qvx {

class QVX_API KQuery {
public:
    using KType = std::string;

    enum QueryType { INDEX = 0, DATE = 1, INVALID = 2 };
    enum RecoverType {
        NO_RECOVER = 0,
        FORWARD = 1,
        BACKWARD = 2,
        EQUAL_FORWARD = 3,
        EQUAL_BACKWARD = 4,
        INVALID_RECOVER_TYPE = 5
    };

    static const KType DAY, WEEK, MONTH, QUARTER, HALFYEAR, YEAR, MIN, MIN3, MIN5, MIN15, MIN30,
        MIN60, HOUR2, TIMELINE, TRANS, INVALID_KTYPE;

    // The whole DAY history.
    KQuery();
    // For an INDEX query start and end are positions (end exclusive, a
    // negative one counts from the end, Null<int64_t>() is the open end); for
    // a DATE query they are the tick counts of the start and end Datetime.
    KQuery(int64_t start, int64_t end = Null<int64_t>(), const KType& ktype = DAY,
           RecoverType recover = NO_RECOVER, QueryType query = INDEX);
    KQuery(int64_t start, int64_t end, const KType& ktype, int recover, int query)
        : KQuery(start, end, ktype, static_cast<RecoverType>(recover),
                 static_cast<QueryType>(query)) {}

    QueryType queryType() const { return m_queryType; }
    const KType& kType() const { return m_ktype; }
    RecoverType recoverType() const { return m_recoverType; }
    int64_t start() const { return m_start; }
    int64_t end() const { return m_end; }
    // The dates of a DATE query (end exclusive, Null when open); Null for
    // an INDEX query.
    Datetime startDatetime() const;
    Datetime endDatetime() const;
    bool isRightOpening() const { return m_end == Null<int64_t>(); }

    void kType(const KType& k) { m_ktype = k; }
    void recoverType(RecoverType r) { m_recoverType = r; }

    uint64_t hash() const;
    std::string str() const;

    bool operator==(const KQuery& q) const {
        return m_start == q.m_start && m_end == q.m_end && m_queryType == q.m_queryType &&
               m_ktype == q.m_ktype && m_recoverType == q.m_recoverType;
    }
    bool operator!=(const KQuery& q) const { return !(*this == q); }

    static std::string getQueryTypeName(QueryType t);
    static QueryType getQueryTypeEnum(const std::string& name);
    static std::string getKTypeName(const KType& ktype) { return ktype; }
    static KType getKTypeEnum(const std::string& name);
    static std::string getRecoverTypeName(RecoverType t);
    static RecoverType getRecoverTypeEnum(const std::string& name);
    // The exact upper-case names of the K-line types (not TIMELINE or TRANS).
    static bool isValidKType(const KType& ktype);
    // Seconds of one bar; the types are in strict fine-to-coarse order and
    // only DAY is 86400. 0 for an unknown type.
    static int64_t getKTypeInSeconds(const KType& ktype);

private:
    int64_t m_start;
    int64_t m_end;
    QueryType m_queryType;
    KType m_ktype;
    RecoverType m_recoverType;
};

QVX_API KQuery KQueryByIndex(int64_t start = 0, int64_t end = Null<int64_t>(),
                             const KQuery::KType& ktype = KQuery::DAY,
                             KQuery::RecoverType recover = KQuery::NO_RECOVER);
QVX_API KQuery KQueryByDate(const Datetime& start = Datetime::min(),
                            const Datetime& end = Null<Datetime>(),
                            const KQuery::KType& ktype = KQuery::DAY,
                            KQuery::RecoverType recover = KQuery::NO_RECOVER);

QVX_API std::ostream& operator<<(std::ostream& os, const KQuery& q);

// Price recovery (prices adjusted for the stock's weights: FORWARD,
// BACKWARD, EQUAL_FORWARD, EQUAL_BACKWARD) is the host library's, and this
// stand-in computes none. Stand-in's choice: a read of prices whose query
// asks for a recover type other than NO_RECOVER (KData of a stock,
// Stock::getKRecordList, the indicators views) throws qvx::exception naming
// the recover type, rather than answer unadjusted prices as if adjusted.
// Reads of dates and positions (getDatetimeList, getIndexRange, getCount)
// are the same under every recover type and answer as for NO_RECOVER.
QVX_API void checkRecoverType(KQuery::RecoverType recover);

}  // namespace qvx
