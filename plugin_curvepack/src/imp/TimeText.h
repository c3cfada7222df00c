// Times of day of the sampling aggregations: the texts of their parameters,
// an hour, a colon and a minute ("9:35", "09:05"), and the minute of day of a
// bar. The check of a text is a macro so that its failure names the
// indicator's own function.
#pragma once

#include "quanvex/Datetime.h"
#include "quanvex/Parameter.h"
#include "quanvex/exception.h"

#include <string>
#include <vector>

namespace qvx {

// The pieces of the text between its colons; empty pieces count ("9:" gives
// "9" and "", "" gives one empty piece).
std::vector<std::string> splitTimeText(const std::string& text);

// A piece read as a base-10 int the way std::stoi reads it (leading blanks,
// a sign, the digits, the rest ignored); std::invalid_argument or
// std::out_of_range when it holds no number or one outside int.
int timeTextNumber(const std::string& piece);

// hour * 60 + minute of the stamp; the date and the seconds do not count.
inline int minuteOfDay(const Datetime& d) {
    const int64_t t = d.ticks() % TimeDelta::kDay;
    return static_cast<int>((t < 0 ? t + TimeDelta::kDay : t) / TimeDelta::kMinute);
}

// The time-of-day window of the window classes: "start_time" to "last_time"
// of the parameters, both included, in minutes of day. Reading it checks the
// texts as QVX_READ_TIME_TEXT does.
struct TimeWindow {
    int from = 0;
    int last = 0;
    static TimeWindow of(const Parameter& params);
};

// Admits the bars of a date list whose minute of day lies in a window (the
// keep of IndicatorAggImp::foldValues).
struct InTimeWindow {
    const Datetime* dates;
    TimeWindow window;
    bool operator()(size_t j) const {
        const int m = minuteOfDay(dates[j]);
        return window.from <= m && m <= window.last;
    }
};

}  // namespace qvx

// Checks the time text `text` and sets the ints `out_hour` and `out_minute`
// from it. Exactly two pieces, the hour in 0..23 and the minute in 0..59;
// both pieces are read before either range is tested.
#define QVX_READ_TIME_TEXT(text, out_hour, out_minute)                                          \
    do {                                                                                        \
        const std::string& time_text = (text);                                                  \
        const std::vector<std::string> parts = ::qvx::splitTimeText(time_text);                 \
        QVX_CHECK(parts.size() == 2, "Invalid time format! Expected HH:MM, got {}", time_text); \
        const int hour = ::qvx::timeTextNumber(parts[0]);                                       \
        const int minute = ::qvx::timeTextNumber(parts[1]);                                     \
        QVX_CHECK(hour >= 0 && hour <= 23, "Invalid hour {}!", hour);                           \
        QVX_CHECK(minute >= 0 && minute <= 59, "Invalid minute {}!", minute);                   \
        (out_hour) = hour;                                                                      \
        (out_minute) = minute;                                                                  \
    } while (0)
