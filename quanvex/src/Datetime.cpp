/*
 * Represents a moment as microseconds since 1970-01-01 and a span as a signed microsecond count,
 * and converts both to and from calendar fields, numbers, text and boost types. Calendar fields
 * enter through ticksOf(), which checks them, and come back out by splitting the ticks into a day
 * number and a time of day. Null and the infinities are reserved tick values that must be tested
 * before any arithmetic. On Null the field accessors fail, while the start, end and next methods
 * return it unchanged. No time zone is stored; now() takes the local clock's fields.
 */
#include "quanvex/Datetime.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace qvx {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day comes last: January and February belong to the
    // year before.
    y -= m <= 2;
    // An era is 400 years or 146097 days. The adjustment makes the division round down for
    // negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 0 for March, 31
    // for April. Adding -3 to an unsigned m wraps round to the right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4 gives
    // 584388 and doe is 135080, together 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t y;
    unsigned m, d;
};

// Undoes daysFromCivil(). Day 59 becomes 719527, which is era 4 with doe 135139; yoe is then 370
// and doy 0, so the date is 1970-03-01.
Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far, so that dividing by 365 gives the right year also
    // at the end of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Rounds down where plain division rounds towards zero. One microsecond before 1970 must fall on
// day -1, not on day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Earliest and latest dates the host accepts, as boost::posix_time does.
constexpr long kMinYear = 1400;
constexpr long kMaxYear = 9999;

int64_t ticksOf(long year, long month, long day, long hour, long minute, long second,
                long millisecond, long microsecond) {
    // The order matters: year and month are checked before daysInMonth(), which uses the month as
    // an array index.
    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
        day > static_cast<long>(daysInMonth(year, static_cast<unsigned>(month))) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999 || microsecond < 0 || microsecond > 999) {
        throw std::out_of_range(fmt::format("Invalid date-time {}-{}-{} {}:{}:{}.{:03d}{:03d}",
                                            year, month, day, hour, minute, second, millisecond,
                                            microsecond));
    }
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
               TimeDelta::kDay +
           hour * TimeDelta::kHour + minute * TimeDelta::kMinute + second * TimeDelta::kSecond +
           millisecond * 1000 + microsecond;
}

// Guards g_fake_now. The atomic flag lets now() skip the lock while no fake time is set.
std::mutex g_fake_now_mutex;
std::atomic<bool> g_fake_now_set{false};
Datetime g_fake_now;

}  // namespace

TimeDelta::TimeDelta(int64_t days, int64_t hours, int64_t minutes, int64_t seconds,
                     int64_t milliseconds, int64_t microseconds)
    : m_us(days * kDay + hours * kHour + minutes * kMinute + seconds * kSecond +
           milliseconds * 1000 + microseconds) {}

TimeDelta::TimeDelta(const boost::posix_time::time_duration& d) {
    // Special values have no length in microseconds, so each is mapped to its reserved tick value
    // before total_microseconds() is asked.
    if (d.is_not_a_date_time())
        m_us = kNotADateTime;
    else if (d.is_pos_infinity())
        m_us = kPosInfinity;
    else if (d.is_neg_infinity())
        m_us = kNegInfinity;
    else
        m_us = d.total_microseconds();
}

TimeDelta TimeDelta::fromTicks(int64_t us) {
    TimeDelta d;
    d.m_us = us;
    return d;
}

// Positive infinity shares the Null result. Finite spans round towards zero, so minus one hour is
// 0 days.
int64_t TimeDelta::days() const {
    if (isNull() || isPosInfinity()) return Null<int64_t>();
    if (isNegInfinity()) return std::numeric_limits<int64_t>::min();
    return m_us / kDay;
}

double TimeDelta::totalSeconds() const {
    if (isNull()) return std::numeric_limits<double>::quiet_NaN();
    if (isPosInfinity()) return std::numeric_limits<double>::infinity();
    if (isNegInfinity()) return -std::numeric_limits<double>::infinity();
    return double(m_us) / kSecond;
}

boost::posix_time::time_duration TimeDelta::time_duration() const {
    if (isNull()) return boost::posix_time::time_duration(boost::date_time::not_a_date_time);
    if (isPosInfinity()) return boost::posix_time::time_duration(boost::date_time::pos_infin);
    if (isNegInfinity()) return boost::posix_time::time_duration(boost::date_time::neg_infin);
    return boost::posix_time::microseconds(m_us);
}

// The infinities are swapped by name because their ticks are markers, not amounts to negate.
TimeDelta TimeDelta::operator-() const {
    if (isNull()) return *this;
    if (isPosInfinity()) return negInfinity();
    if (isNegInfinity()) return posInfinity();
    return fromTicks(-m_us);
}

TimeDelta TimeDelta::operator+(const TimeDelta& d) const {
    if (isNull() || d.isNull()) return notADateTime();
    // Two equal infinities keep their value; opposite ones have no meaningful sum.
    if (isSpecial() && d.isSpecial()) return m_us == d.m_us ? *this : notADateTime();
    if (isSpecial()) return *this;
    if (d.isSpecial()) return d;
    return fromTicks(m_us + d.m_us);
}

std::string TimeDelta::str() const {
    if (isNull()) return "not-a-date-time";
    if (isPosInfinity()) return "+infinity";
    if (isNegInfinity()) return "-infinity";
    // The parts are taken from the absolute value and the sign is printed once: minus 90 minutes
    // gives "-0 days, 01:30:00.000000".
    int64_t us = m_us < 0 ? -m_us : m_us;
    return fmt::format("{}{} days, {:02d}:{:02d}:{:02d}.{:06d}", m_us < 0 ? "-" : "", us / kDay,
                       (us % kDay) / kHour, (us % kHour) / kMinute, (us % kMinute) / kSecond,
                       us % kSecond);
}

std::ostream& operator<<(std::ostream& os, const TimeDelta& d) { return os << d.str(); }

Datetime::Datetime(long year, long month, long day, long hour, long minute, long second,
                   long millisecond, long microsecond)
    : m_us(ticksOf(year, month, day, hour, minute, second, millisecond, microsecond)) {}

int64_t Datetime::fromNumber(uint64_t n) {
    if (n == static_cast<uint64_t>(kNullTicks)) return kNullTicks;
    // Eight digits are year, month and day: 20240131 splits into 2024, 1 and 31. The bounds only
    // settle the digit count; ticksOf() still refuses bad months, bad days and years before 1400.
    if (n >= 10000101ULL && n <= 99991231ULL) {
        return ticksOf(long(n / 10000), long(n / 100 % 100), long(n % 100), 0, 0, 0, 0, 0);
    }
    // Twelve digits add hour and minute: 202401310930 is 09:30 on the same day.
    if (n >= 100001010000ULL && n <= 999912312359ULL) {
        uint64_t d = n / 10000;
        return ticksOf(long(d / 10000), long(d / 100 % 100), long(d % 100), long(n / 100 % 100),
                       long(n % 100), 0, 0, 0);
    }
    throw std::invalid_argument(fmt::format("Invalid date number: {}", n));
}

Datetime::Datetime(const boost::gregorian::date& d) : Datetime(d.year(), d.month(), d.day()) {}

Datetime::Datetime(const boost::posix_time::ptime& t) {
    if (t.is_special()) return;  // Null
    auto d = t.date();
    auto tod = t.time_of_day();
    m_us = ticksOf(d.year(), d.month(), d.day(), 0, 0, 0, 0, 0) + tod.total_microseconds();
}

Datetime::Datetime(const std::string& text) {
    // Leaves the object as Null, so "+infinity" and an empty text read the same as "null".
    if (text == "null" || text == "+infinity" || text.empty()) return;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char frac[16] = {0};
    // The count of converted fields tells the form: 3 for a date, 6 with a time, 7 with a
    // fraction. An hour without minutes and seconds is refused. The limit of 15 digits leaves room
    // for the terminator in frac.
    int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%15[0-9]", &y, &mo, &d, &h, &mi, &s, frac);
    if (n != 3 && n != 6 && n != 7) {
        throw std::invalid_argument("Invalid date-time text: " + text);
    }
    long us = 0;
    if (n == 7) {
        std::string f(frac);
        // Pads or cuts the fraction to microseconds: "5" becomes 500000 and "1234567" becomes
        // 123456.
        f.resize(6, '0');
        us = std::stol(f);
    }
    m_us = ticksOf(y, mo, d, h, mi, s, us / 1000, us % 1000);
}

Datetime Datetime::fromTicks(int64_t us) {
    Datetime d;
    d.m_us = us;
    return d;
}

Datetime Datetime::fromTimestampUTC(uint64_t us) { return fromTicks(static_cast<int64_t>(us)); }

Datetime Datetime::min() { return Datetime(kMinYear, 1, 1); }
// Midnight at the start of the last accepted day, not its end.
Datetime Datetime::max() { return Datetime(kMaxYear, 12, 31); }

Datetime Datetime::now() {
    if (g_fake_now_set.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_fake_now_mutex);
        // Asked again under the lock, since clearFakeNow() may have run after the first test.
        if (g_fake_now_set.load()) return g_fake_now;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    long us = ts.tv_nsec / 1000;
    // struct tm counts years from 1900 and months from 0.
    return Datetime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, us / 1000, us % 1000);
}

Datetime Datetime::today() { return now().startOfDay(); }

void Datetime::setFakeNow(const Datetime& d) {
    std::lock_guard<std::mutex> lock(g_fake_now_mutex);
    g_fake_now = d;
    g_fake_now_set.store(true, std::memory_order_release);
}

void Datetime::clearFakeNow() {
    std::lock_guard<std::mutex> lock(g_fake_now_mutex);
    g_fake_now_set.store(false, std::memory_order_release);
}

// Packs the date and time as fromNumber() reads them, 202401310930 for 09:30 on 2024-01-31.
// Seconds are dropped, and Null maps to a number that fromNumber() turns back into Null.
uint64_t Datetime::number() const {
    if (isNull()) return static_cast<uint64_t>(kNullTicks);
    return ymd() * 10000 + static_cast<uint64_t>(hour() * 100 + minute());
}

uint64_t Datetime::ymd() const {
    if (isNull()) return static_cast<uint64_t>(kNullTicks);
    return static_cast<uint64_t>(year() * 10000 + month() * 100 + day());
}

uint64_t Datetime::ymdhms() const {
    if (isNull()) return static_cast<uint64_t>(kNullTicks);
    return number() * 100 + static_cast<uint64_t>(second());
}

#define QVX_CHECK_NOT_NULL() QVX_CHECK(!isNull(), "This is Null Datetime!")

long Datetime::year() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(civilFromDays(floorDiv(m_us, TimeDelta::kDay)).y);
}
long Datetime::month() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(civilFromDays(floorDiv(m_us, TimeDelta::kDay)).m);
}
long Datetime::day() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(civilFromDays(floorDiv(m_us, TimeDelta::kDay)).d);
}

namespace {
// Stays within 0 and kDay - 1 also before 1970: tick -1 gives kDay - 1, hence hour 23.
int64_t usOfDay(int64_t us) { return us - floorDiv(us, TimeDelta::kDay) * TimeDelta::kDay; }
}  // namespace

long Datetime::hour() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(usOfDay(m_us) / TimeDelta::kHour);
}
long Datetime::minute() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(usOfDay(m_us) % TimeDelta::kHour / TimeDelta::kMinute);
}
long Datetime::second() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(usOfDay(m_us) % TimeDelta::kMinute / TimeDelta::kSecond);
}
long Datetime::millisecond() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(usOfDay(m_us) % TimeDelta::kSecond / 1000);
}
long Datetime::microsecond() const {
    QVX_CHECK_NOT_NULL();
    return static_cast<long>(usOfDay(m_us) % 1000);
}

int Datetime::dayOfWeek() const {
    QVX_CHECK_NOT_NULL();
    int64_t days = floorDiv(m_us, TimeDelta::kDay);
    // 1970-01-01 was a Thursday.
    return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

int Datetime::dayOfYear() const {
    QVX_CHECK_NOT_NULL();
    int64_t days = floorDiv(m_us, TimeDelta::kDay);
    // Counts from 1, so 1 February is 32.
    return static_cast<int>(days - daysFromCivil(year(), 1, 1) + 1);
}

boost::posix_time::ptime Datetime::ptime() const {
    if (isNull()) return boost::posix_time::ptime(boost::date_time::not_a_date_time);
    return boost::posix_time::ptime(date(), boost::posix_time::microseconds(usOfDay(m_us)));
}

boost::gregorian::date Datetime::date() const {
    if (isNull()) return boost::gregorian::date(boost::date_time::not_a_date_time);
    Civil c = civilFromDays(floorDiv(m_us, TimeDelta::kDay));
    return boost::gregorian::date(static_cast<unsigned short>(c.y),
                                  static_cast<unsigned short>(c.m),
                                  static_cast<unsigned short>(c.d));
}

namespace {
// Skips the checks of ticksOf(), so callers must pass a valid month and day.
Datetime dayStart(int64_t y, unsigned m, unsigned d) {
    return Datetime::fromTicks(daysFromCivil(y, m, d) * TimeDelta::kDay);
}
}  // namespace

Datetime Datetime::startOfDay() const {
    if (isNull()) return *this;
    return fromTicks(floorDiv(m_us, TimeDelta::kDay) * TimeDelta::kDay);
}

Datetime Datetime::endOfDay() const {
    if (isNull()) return *this;
    // The last microsecond of the day, unlike the other end methods, which return midnight at the
    // start of the last day.
    return fromTicks(startOfDay().m_us + TimeDelta::kDay - 1);
}

Datetime Datetime::startOfWeek() const {
    if (isNull()) return *this;
    int dow = dayOfWeek();  // Sunday 0
    // Weeks begin on Monday, so Sunday goes back six days.
    int back = dow == 0 ? 6 : dow - 1;
    return startOfDay() - Days(back);
}

Datetime Datetime::endOfWeek() const {
    if (isNull()) return *this;
    // Monday plus four is Friday. For a Saturday or Sunday the result therefore lies before the
    // date itself.
    return startOfWeek() + Days(4);
}

Datetime Datetime::startOfMonth() const {
    if (isNull()) return *this;
    return dayStart(year(), static_cast<unsigned>(month()), 1);
}

Datetime Datetime::endOfMonth() const {
    if (isNull()) return *this;
    long y = year();
    unsigned m = static_cast<unsigned>(month());
    return dayStart(y, m, daysInMonth(y, m));
}

Datetime Datetime::startOfQuarter() const {
    if (isNull()) return *this;
    // Integer division finds the quarter: August gives 7 / 3 * 3 + 1 = 7, and endOfQuarter() adds
    // 3 instead for September.
    unsigned m = static_cast<unsigned>((month() - 1) / 3 * 3 + 1);
    return dayStart(year(), m, 1);
}

Datetime Datetime::endOfQuarter() const {
    if (isNull()) return *this;
    long y = year();
    unsigned m = static_cast<unsigned>((month() - 1) / 3 * 3 + 3);
    return dayStart(y, m, daysInMonth(y, m));
}

Datetime Datetime::startOfHalfyear() const {
    if (isNull()) return *this;
    return dayStart(year(), month() <= 6 ? 1 : 7, 1);
}

Datetime Datetime::endOfHalfyear() const {
    if (isNull()) return *this;
    return month() <= 6 ? dayStart(year(), 6, 30) : dayStart(year(), 12, 31);
}

Datetime Datetime::startOfYear() const {
    if (isNull()) return *this;
    return dayStart(year(), 1, 1);
}

Datetime Datetime::endOfYear() const {
    if (isNull()) return *this;
    return dayStart(year(), 12, 31);
}

Datetime Datetime::nextDay() const {
    if (isNull()) return *this;
    // Cut to midnight first, so the time of day is not carried over.
    return startOfDay() + Days(1);
}

Datetime Datetime::nextMonth() const {
    if (isNull()) return *this;
    const long y = year(), m = month();
    return m == 12 ? dayStart(y + 1, 1, 1) : dayStart(y, static_cast<unsigned>(m + 1), 1);
}

Datetime Datetime::nextYear() const {
    if (isNull()) return *this;
    return dayStart(year() + 1, 1, 1);
}

std::string Datetime::str() const {
    if (isNull()) return "null";
    long us = millisecond() * 1000 + microsecond();
    std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year(), month(), day(),
                                hour(), minute(), second());
    if (us != 0) s += fmt::format(".{:06d}", us);
    return s;
}

std::ostream& operator<<(std::ostream& os, const Datetime& d) { return os << d.str(); }

Datetime Datetime::operator+(const TimeDelta& d) const {
    // Adding an infinite span also gives Null, as a Datetime has no infinity here.
    if (isNull() || d.isSpecial()) return Datetime();
    return fromTicks(m_us + d.ticks());
}

// Relies on negation keeping special spans special, so they end as Null too.
Datetime Datetime::operator-(const TimeDelta& d) const { return *this + -d; }

TimeDelta Datetime::operator-(const Datetime& d) const {
    // boost yields not-a-date-time for such a difference, and the TimeDelta constructor turns that
    // into a null span.
    if (isNull() || d.isNull()) return TimeDelta(ptime() - d.ptime());
    return TimeDelta::fromTicks(m_us - d.m_us);
}

}  // namespace qvx
