// Datetime and TimeDelta: the host's naive date-time with microsecond
// resolution. A Datetime is a count of microseconds since 1970-01-01 00:00
// (no time zone is applied anywhere); the default-constructed value is Null,
// which equals itself and sorts after every real date.
#pragma once

#include "quanvex/Null.h"
#include "quanvex/exception.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace qvx {

// A signed span of microseconds, or one of boost::posix_time's special
// values: not-a-date-time (Null<TimeDelta>(), what a difference with a Null
// Datetime gives), +infinity and -infinity. Arithmetic on special values
// follows posix_time: not-a-date-time in gives not-a-date-time, so does
// +infinity + -infinity; an infinity plus a finite span stays that infinity.
// Special values order as -infinity < every span < not-a-date-time <
// +infinity (a total order, for sorting) and equal only themselves.
class QVX_API TimeDelta {
public:
    TimeDelta(int64_t days = 0, int64_t hours = 0, int64_t minutes = 0, int64_t seconds = 0,
              int64_t milliseconds = 0, int64_t microseconds = 0);
    // Special values of posix_time become the special values here.
    explicit TimeDelta(const boost::posix_time::time_duration& d);

    static TimeDelta fromTicks(int64_t us);
    static TimeDelta notADateTime() { return fromTicks(kNotADateTime); }
    static TimeDelta posInfinity() { return fromTicks(kPosInfinity); }
    static TimeDelta negInfinity() { return fromTicks(kNegInfinity); }
    int64_t ticks() const { return m_us; }

    bool isNull() const { return m_us == kNotADateTime; }
    bool isPosInfinity() const { return m_us == kPosInfinity; }
    bool isNegInfinity() const { return m_us == kNegInfinity; }
    bool isSpecial() const { return isNull() || isPosInfinity() || isNegInfinity(); }

    // The days part is signed; the other parts have the sign of the whole.
    // A special value has no parts: days() gives Null<int64_t>() for
    // not-a-date-time and +infinity and INT64_MIN for -infinity, the other
    // parts give 0.
    int64_t days() const;
    int64_t hours() const { return isSpecial() ? 0 : (m_us % kDay) / kHour; }
    int64_t minutes() const { return isSpecial() ? 0 : (m_us % kHour) / kMinute; }
    int64_t seconds() const { return isSpecial() ? 0 : (m_us % kMinute) / kSecond; }
    int64_t milliseconds() const { return isSpecial() ? 0 : (m_us % kSecond) / 1000; }
    int64_t microseconds() const { return isSpecial() ? 0 : m_us % 1000; }
    // NaN for not-a-date-time, +/-inf for the infinities.
    double totalSeconds() const;
    bool isNegative() const { return !isNull() && m_us < 0; }
    boost::posix_time::time_duration time_duration() const;

    TimeDelta operator-() const;
    TimeDelta operator+(const TimeDelta& d) const;
    TimeDelta operator-(const TimeDelta& d) const { return *this + -d; }
    bool operator==(const TimeDelta& d) const { return m_us == d.m_us; }
    bool operator!=(const TimeDelta& d) const { return m_us != d.m_us; }
    bool operator<(const TimeDelta& d) const { return m_us < d.m_us; }
    bool operator<=(const TimeDelta& d) const { return m_us <= d.m_us; }
    bool operator>(const TimeDelta& d) const { return m_us > d.m_us; }
    bool operator>=(const TimeDelta& d) const { return m_us >= d.m_us; }

    // "-1 days, 23:00:00.000000"; "not-a-date-time", "+infinity", "-infinity".
    std::string str() const;

    static constexpr int64_t kSecond = 1000000;
    static constexpr int64_t kMinute = 60 * kSecond;
    static constexpr int64_t kHour = 60 * kMinute;
    static constexpr int64_t kDay = 24 * kHour;

private:
    // The encodings posix_time uses for its special values.
    static constexpr int64_t kPosInfinity = std::numeric_limits<int64_t>::max();
    static constexpr int64_t kNotADateTime = std::numeric_limits<int64_t>::max() - 1;
    static constexpr int64_t kNegInfinity = std::numeric_limits<int64_t>::min();
    int64_t m_us = 0;
};

template <>
struct Null<TimeDelta> {
    operator TimeDelta() const { return TimeDelta::notADateTime(); }
};

inline TimeDelta Days(int64_t n) { return TimeDelta(n); }
inline TimeDelta Hours(int64_t n) { return TimeDelta(0, n); }
inline TimeDelta Minutes(int64_t n) { return TimeDelta(0, 0, n); }
inline TimeDelta Seconds(int64_t n) { return TimeDelta(0, 0, 0, n); }
inline TimeDelta Milliseconds(int64_t n) { return TimeDelta(0, 0, 0, 0, n); }
inline TimeDelta Microseconds(int64_t n) { return TimeDelta::fromTicks(n); }

QVX_API std::ostream& operator<<(std::ostream& os, const TimeDelta& d);

class QVX_API Datetime {
public:
    // Null.
    Datetime() = default;
    Datetime(long year, long month, long day, long hour = 0, long minute = 0, long second = 0,
             long millisecond = 0, long microsecond = 0);
    // A YYYYMMDD or YYYYMMDDhhmm number; anything else throws std::invalid_argument.
    // The number of Null (see number()) gives Null back.
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Datetime(T number) : m_us(fromNumber(static_cast<uint64_t>(number))) {}
    explicit Datetime(const boost::gregorian::date& d);
    explicit Datetime(const boost::posix_time::ptime& t);
    // Reads what str() writes ("2020-01-02", "2020-01-02 09:31:00[.ffffff]", "null").
    explicit Datetime(const std::string& text);

    static Datetime min();
    static Datetime max();
    static Datetime now();
    static Datetime today();
    // A clock for tests: while set, now() returns this value.
    static void setFakeNow(const Datetime& d);
    static void clearFakeNow();

    static Datetime fromTimestampUTC(uint64_t us);
    static Datetime fromTimestamp(uint64_t us) { return fromTimestampUTC(us); }
    static Datetime fromTicks(int64_t us);

    bool isNull() const { return m_us == kNullTicks; }
    // Microseconds since 1970-01-01 00:00. Dates before 1970 wrap: callers
    // that need seconds clamp to their own bounds first. Null gives 2^63 - 1.
    uint64_t timestampUTC() const { return static_cast<uint64_t>(m_us); }
    uint64_t timestamp() const { return static_cast<uint64_t>(m_us); }
    int64_t ticks() const { return m_us; }

    // YYYYMMDDhhmm, seconds dropped; Null gives Null<int64_t>().
    uint64_t number() const;
    // YYYYMMDD; Null gives Null<int64_t>().
    uint64_t ymd() const;
    uint64_t ymdhm() const { return number(); }
    uint64_t ymdhms() const;

    long year() const;
    long month() const;
    long day() const;
    long hour() const;
    long minute() const;
    long second() const;
    long millisecond() const;
    long microsecond() const;
    // 0 = Sunday ... 6 = Saturday.
    int dayOfWeek() const;
    int dayOfYear() const;

    // Null gives not_a_date_time, which posix_time leaves unordered (every
    // comparison with it is false): order Datetimes with their own
    // operators, which put Null last.
    boost::posix_time::ptime ptime() const;
    boost::gregorian::date date() const;

    Datetime startOfDay() const;
    Datetime endOfDay() const;  // the day's last microsecond
    // Period bounds at 00:00. The ends are the stamps of the bars of their
    // K-line type (quanvex/KLinePeriods.h): a week ends on its Friday, four
    // days after its Monday (so a Saturday or Sunday lies after the end of
    // its own week), a month on its last day, and so on.
    Datetime startOfWeek() const;  // Monday
    Datetime endOfWeek() const;    // Friday
    Datetime startOfMonth() const;
    Datetime endOfMonth() const;  // last day
    Datetime startOfQuarter() const;
    Datetime endOfQuarter() const;
    Datetime startOfHalfyear() const;
    Datetime endOfHalfyear() const;
    Datetime startOfYear() const;
    Datetime endOfYear() const;
    Datetime nextDay() const;  // 00:00 of the next day
    // 00:00 of the first day of the next month or year, so that endOfMonth()
    // of nextMonth() of a month end is the next month's end.
    Datetime nextMonth() const;
    Datetime nextYear() const;

    std::string str() const;
    std::string repr() const { return "Datetime(" + str() + ")"; }

    // Null plus anything, or anything plus a special TimeDelta, is Null
    // (a Datetime holds no infinity).
    Datetime operator+(const TimeDelta& d) const;
    Datetime operator-(const TimeDelta& d) const;
    // The difference of the two ptime values: a Null side (posix_time's
    // not-a-date-time) gives Null<TimeDelta>(), never an exception.
    TimeDelta operator-(const Datetime& d) const;

    bool operator==(const Datetime& d) const { return m_us == d.m_us; }
    bool operator!=(const Datetime& d) const { return m_us != d.m_us; }
    // Null is stored as the largest tick count, so it sorts last.
    bool operator<(const Datetime& d) const { return m_us < d.m_us; }
    bool operator<=(const Datetime& d) const { return m_us <= d.m_us; }
    bool operator>(const Datetime& d) const { return m_us > d.m_us; }
    bool operator>=(const Datetime& d) const { return m_us >= d.m_us; }

private:
    static int64_t fromNumber(uint64_t number);
    static constexpr int64_t kNullTicks = std::numeric_limits<int64_t>::max();
    int64_t m_us = kNullTicks;
};

template <>
struct Null<Datetime> {
    operator Datetime() const { return Datetime(); }
};

using DatetimeList = std::vector<Datetime>;

// The whole UTC second a bound of a window [start, end) compares with when
// the bars are stamped in whole seconds, as stored bars are: the bar of
// second s lies in the window exactly when
//     windowSecond(start) <= s < windowSecond(end),
// that is, a bound's microseconds round up. This is the window an in-memory
// search by date gives, so an end of "the last bar plus one microsecond"
// holds that bar on every road, and a start just after a bar leaves it out.
// Null gives the second after the largest date.
inline int64_t windowSecond(const Datetime& bound) {
    const int64_t us = bound.ticks();
    return us / 1000000 + (us % 1000000 > 0 ? 1 : 0);
}

QVX_API std::ostream& operator<<(std::ostream& os, const Datetime& d);

}  // namespace qvx

namespace std {
template <>
struct hash<qvx::Datetime> {
    size_t operator()(const qvx::Datetime& d) const noexcept {
        return std::hash<int64_t>()(d.ticks());
    }
};
}  // namespace std
