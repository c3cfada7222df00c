/*
 * Describes which bars to fetch: a start and an end, a bar type and a recover type. One pair of
 * integers serves both query kinds, as bar positions for INDEX and as datetime ticks for DATE, so
 * m_queryType must be consulted before either is read. KQueryByIndex and KQueryByDate build the
 * two kinds, and startDatetime() and endDatetime() turn ticks back into datetimes. Bar types are
 * told apart by their text, while checkRecoverType() turns away every recover type but NO_RECOVER.
 */
#include "quanvex/KQuery.h"

#include "quanvex/exception.h"

#include <ostream>
#include <stdexcept>

namespace qvx {

const KQuery::KType KQuery::DAY = "DAY";
const KQuery::KType KQuery::WEEK = "WEEK";
const KQuery::KType KQuery::MONTH = "MONTH";
const KQuery::KType KQuery::QUARTER = "QUARTER";
const KQuery::KType KQuery::HALFYEAR = "HALFYEAR";
const KQuery::KType KQuery::YEAR = "YEAR";
const KQuery::KType KQuery::MIN = "MIN";
const KQuery::KType KQuery::MIN3 = "MIN3";
const KQuery::KType KQuery::MIN5 = "MIN5";
const KQuery::KType KQuery::MIN15 = "MIN15";
const KQuery::KType KQuery::MIN30 = "MIN30";
const KQuery::KType KQuery::MIN60 = "MIN60";
const KQuery::KType KQuery::HOUR2 = "HOUR2";
// TIMELINE, TRANS and INVALID_KTYPE have no length in getKTypeInSeconds(), so isValidKType() is
// false for them.
const KQuery::KType KQuery::TIMELINE = "TIMELINE";
const KQuery::KType KQuery::TRANS = "TRANS";
const KQuery::KType KQuery::INVALID_KTYPE = "INVALID_KTYPE";

KQuery::KQuery()
    : m_start(0), m_end(Null<int64_t>()), m_queryType(INDEX), m_ktype(DAY),
      m_recoverType(NO_RECOVER) {}

KQuery::KQuery(int64_t start, int64_t end, const KType& ktype, RecoverType recover, QueryType query)
    : m_start(start), m_end(end), m_queryType(query), m_ktype(ktype), m_recoverType(recover) {}

Datetime KQuery::startDatetime() const {
    // For an INDEX query m_start is a position, and reading it as ticks would yield a meaningless
    // date, hence the null result.
    if (m_queryType != DATE || m_start == Null<int64_t>()) return Datetime();
    return Datetime::fromTicks(m_start);
}

Datetime KQuery::endDatetime() const {
    if (m_queryType != DATE || m_end == Null<int64_t>()) return Datetime();
    return Datetime::fromTicks(m_end);
}

// Queries with equal fields hash alike. The integers go in as raw memory, so the value depends on
// the machine's byte order and is not portable between platforms that differ in it.
uint64_t KQuery::hash() const {
    // FNV-1a over the fields.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ULL;
        }
    };
    mix(&m_start, sizeof m_start);
    mix(&m_end, sizeof m_end);
    // The enums are widened to int first, so the number of bytes mixed does not hang on their
    // underlying type.
    int q = m_queryType, r = m_recoverType;
    mix(&q, sizeof q);
    mix(&r, sizeof r);
    // The only field of variable length goes last, after the fixed-size ones, so no separator is
    // needed.
    mix(m_ktype.data(), m_ktype.size());
    return h;
}

std::string KQuery::str() const {
    if (m_queryType == DATE) {
        return fmt::format("KQuery({}, {}, {}, {}, {})", startDatetime().str(), endDatetime().str(),
                           getQueryTypeName(m_queryType), m_ktype,
                           getRecoverTypeName(m_recoverType));
    }
    // Index bounds print as plain numbers, so a Null end shows up as its numeric value.
    return fmt::format("KQuery({}, {}, {}, {}, {})", m_start, m_end, getQueryTypeName(m_queryType),
                       m_ktype, getRecoverTypeName(m_recoverType));
}

std::ostream& operator<<(std::ostream& os, const KQuery& q) { return os << q.str(); }

std::string KQuery::getQueryTypeName(QueryType t) {
    switch (t) {
        case INDEX:
            return "INDEX";
        case DATE:
            return "DATE";
        default:
            return "INVALID";
    }
}

// Matching is exact and case-sensitive: "index" gives INVALID, and nothing is thrown.
KQuery::QueryType KQuery::getQueryTypeEnum(const std::string& name) {
    if (name == "INDEX") return INDEX;
    if (name == "DATE") return DATE;
    return INVALID;
}

// Returns any text unchanged, known or not. Use isValidKType() to tell whether it names a type
// with a length.
KQuery::KType KQuery::getKTypeEnum(const std::string& name) { return name; }

std::string KQuery::getRecoverTypeName(RecoverType t) {
    switch (t) {
        case NO_RECOVER:
            return "NO_RECOVER";
        case FORWARD:
            return "FORWARD";
        case BACKWARD:
            return "BACKWARD";
        case EQUAL_FORWARD:
            return "EQUAL_FORWARD";
        case EQUAL_BACKWARD:
            return "EQUAL_BACKWARD";
        default:
            return "INVALID_RECOVER_TYPE";
    }
}

KQuery::RecoverType KQuery::getRecoverTypeEnum(const std::string& name) {
    if (name == "NO_RECOVER") return NO_RECOVER;
    if (name == "FORWARD") return FORWARD;
    if (name == "BACKWARD") return BACKWARD;
    if (name == "EQUAL_FORWARD") return EQUAL_FORWARD;
    if (name == "EQUAL_BACKWARD") return EQUAL_BACKWARD;
    return INVALID_RECOVER_TYPE;
}

bool KQuery::isValidKType(const KType& ktype) { return getKTypeInSeconds(ktype) > 0; }

// Nominal lengths, not calendar ones: twelve MONTHs make 360 days, while YEAR is 365. The 0 for an
// unknown type is what isValidKType() tests, so a new type needs an entry here to count as valid.
int64_t KQuery::getKTypeInSeconds(const KType& k) {
    if (k == MIN) return 60;
    if (k == MIN3) return 3 * 60;
    if (k == MIN5) return 5 * 60;
    if (k == MIN15) return 15 * 60;
    if (k == MIN30) return 30 * 60;
    if (k == MIN60) return 60 * 60;
    if (k == HOUR2) return 2 * 60 * 60;
    if (k == DAY) return 24 * 60 * 60;
    if (k == WEEK) return 7 * 24 * 60 * 60;
    if (k == MONTH) return 30 * 24 * 60 * 60;
    if (k == QUARTER) return 91 * 24 * 60 * 60;
    if (k == HALFYEAR) return 182 * 24 * 60 * 60;
    if (k == YEAR) return 365 * 24 * 60 * 60;
    return 0;
}

KQuery KQueryByIndex(int64_t start, int64_t end, const KQuery::KType& ktype,
                     KQuery::RecoverType recover) {
    return KQuery(start, end, ktype, recover, KQuery::INDEX);
}

KQuery KQueryByDate(const Datetime& start, const Datetime& end, const KQuery::KType& ktype,
                    KQuery::RecoverType recover) {
    // The two null bounds are stored differently. A null start becomes the earliest datetime, so
    // startDatetime() returns Datetime::min(), while a null end stays Null and endDatetime()
    // returns a null datetime.
    int64_t s = start.isNull() ? Datetime::min().ticks() : start.ticks();
    int64_t e = end.isNull() ? Null<int64_t>() : end.ticks();
    return KQuery(s, e, ktype, recover, KQuery::DATE);
}

void checkRecoverType(KQuery::RecoverType recover) {
    // INVALID_RECOVER_TYPE is refused as well, so a misspelt name passed through
    // getRecoverTypeEnum() ends in this exception.
    if (recover == KQuery::NO_RECOVER) return;
    QVX_THROW(
        "The recover type {} is not computed: price recovery is the host library's, and "
        "this host reads unadjusted prices only (KQuery.NO_RECOVER)!",
        KQuery::getRecoverTypeName(recover));
}

}  // namespace qvx
