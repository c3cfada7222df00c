// IAggSampleMin: the smallest valid reference value in each group's window of the day.
#include "IAggSampleMin.h"

#include "TimeText.h"

namespace qvx {

IAggSampleMin::IAggSampleMin() : IndicatorAggImp("AGG_SAMPLE_MIN") { setDefaultParams(); }

IAggSampleMin::IAggSampleMin(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE_MIN", ref) {
    setDefaultParams();
}

IAggSampleMin::~IAggSampleMin() = default;

IndicatorImpPtr IAggSampleMin::_clone() { return cloneLeaf<IAggSampleMin>(); }

void IAggSampleMin::setDefaultParams() {
    setParam<std::string>("start_time", "9:30");
    setParam<std::string>("last_time", "10:00");
}

void IAggSampleMin::sub_checkParam(const std::string& name) const {
    if (name != "start_time" && name != "last_time") return;
    int hour_of_day, minute_of_hour;
    QVX_READ_TIME_TEXT(getParam<std::string>(name), hour_of_day, minute_of_hour);
    (void)hour_of_day;
    (void)minute_of_hour;
}

void IAggSampleMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                                  size_t start, size_t result_index) {
    int h, m;
    QVX_READ_TIME_TEXT(getParam<std::string>("start_time"), h, m);
    const int from = h * 60 + m;
    QVX_READ_TIME_TEXT(getParam<std::string>("last_time"), h, m);
    const int last = h * 60 + m;
    const DatetimeList dates = ref.getDatetimeList();
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [&dates, src, dst, from, last](const DateGroup& g, size_t i) {
        double best = 0.0;
        bool first = true;
        const size_t taken = forEachWindowValue(src, dates, g, from, last, [&](double x) {
            if (first || x < best) best = x;
            first = false;
        });
        if (taken > 0) dst[i] = best;
    });
}

}  // namespace qvx
