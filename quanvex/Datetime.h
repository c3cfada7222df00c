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

class QVX_API TimeDelta {
public:
    TimeDelta(int64_t days = 0, int64_t hours = 0, int64_t minutes = 0, int64_t seconds = 0,
              int64_t milliseconds = 0, int64_t microseconds = 0);

    static TimeDelta fromTicks(int64_t us);
    int64_t ticks() const { return m_us; }

    // The days part is signed; the other parts have the sign of the whole.
    int64_t days() const { return m_us / kDay; }
    int64_t hours() const { return (m_us % kDay) / kHour; }
    int64_t minutes() const { return (m_us % kHour) / kMinute; }
    int64_t seconds() const { return (m_us % kMinute) / kSecond; }
    int64_t milliseconds() const { return (m_us % kSecond) / 1000; }
    int64_t microseconds() const { return m_us % 1000; }
    double totalSeconds() const { return double(m_us) / kSecond; }
    bool isNegative() const { return m_us < 0; }

    TimeDelta operator-() const { return fromTicks(-m_us); }
    TimeDelta operator+(const TimeDelta& d) const { return fromTicks(m_us + d.m_us); }
    TimeDelta operator-(const TimeDelta& d) const { return fromTicks(m_us - d.m_us); }
    bool operator==(const TimeDelta& d) const { return m_us == d.m_us; }
    bool operator!=(const TimeDelta& d) const { return m_us != d.m_us; }
    bool operator<(const TimeDelta& d) const { return m_us < d.m_us; }
    bool operator<=(const TimeDelta& d) const { return m_us <= d.m_us; }
    bool operator>(const TimeDelta& d) const { return m_us > d.m_us; }
    bool operator>=(const TimeDelta& d) const { return m_us >= d.m_us; }

    std::string str() const;

    static constexpr int64_t kSecond = 1000000;
    static constexpr int64_t kMinute = 60 * kSecond;
    static constexpr int64_t kHour = 60 * kMinute;
    static constexpr int64_t kDay = 24 * kHour;

private:
    int64_t m_us = 0;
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
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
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
    // that need seconds clamp to their own bounds first.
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

    boost::posix_time::ptime ptime() const;
    boost::gregorian::date date() const;

    Datetime startOfDay() const;
    Datetime endOfDay() const;  // the day's last microsecond
    Datetime startOfWeek() const;  // Monday 00:00
    Datetime endOfWeek() const;    // Sunday 00:00
    Datetime startOfMonth() const;
    Datetime endOfMonth() const;  // last day 00:00
    Datetime startOfQuarter() const;
    Datetime endOfQuarter() const;
    Datetime startOfHalfyear() const;
    Datetime endOfHalfyear() const;
    Datetime startOfYear() const;
    Datetime endOfYear() const;
    Datetime nextDay() const;

    std::string str() const;
    std::string repr() const { return "Datetime(" + str() + ")"; }

    Datetime operator+(const TimeDelta& d) const;
    Datetime operator-(const TimeDelta& d) const;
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
