// IAggSample: the reference value at the time of day "time" in each group, or
// the last valid one before it.
#include "IAggSample.h"

#include "TimeText.h"

namespace qvx {

IAggSample::IAggSample() : IndicatorAggImp("AGG_SAMPLE") { setDefaultParams(); }

IAggSample::IAggSample(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE", ref) {
    setDefaultParams();
}

IAggSample::~IAggSample() = default;

IndicatorImpPtr IAggSample::_clone() { return cloneLeaf<IAggSample>(); }

void IAggSample::setDefaultParams() { setParam<std::string>("time", "9:35"); }

void IAggSample::sub_checkParam(const std::string& name) const {
    if (name != "time") return;
    int hour_of_day, minute_of_hour;
    QVX_READ_TIME_TEXT(getParam<std::string>("time"), hour_of_day, minute_of_hour);
    (void)hour_of_day;
    (void)minute_of_hour;
}

void IAggSample::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index) {
    int h, m;
    QVX_READ_TIME_TEXT(getParam<std::string>("time"), h, m);
    const int at = h * 60 + m;
    const DatetimeList dates = referenceDates(ref);
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [&dates, src, dst, at](const DateGroup& g, size_t i) {
        if (g.count == 0) return;
        // The scan ends at the first bar at or after the time: its value when
        // it is stamped at the time and valid, else the last valid one before
        // it, else the group's first value (NaN or not).
        size_t t = g.first;
        for (size_t j = g.first; j <= g.last; ++j) {
            const bool valid = src[j] == src[j];
            const int minute = minuteOfDay(dates[j]);
            if (valid && minute == at) {
                t = j;
                break;
            }
            if (minute >= at) break;
            if (valid) t = j;
        }
        dst[i] = src[t];
    });
}

}  // namespace qvx
