// IAggSampleMax: the largest valid reference value in each group's window of the day.
#include "IAggSampleMax.h"

#include "TimeText.h"

namespace qvx {

IAggSampleMax::IAggSampleMax() : IndicatorAggImp("AGG_SAMPLE_MAX") { setDefaultParams(); }

IAggSampleMax::IAggSampleMax(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE_MAX", ref) {
    setDefaultParams();
}

IAggSampleMax::~IAggSampleMax() = default;

IndicatorImpPtr IAggSampleMax::_clone() { return cloneLeaf<IAggSampleMax>(); }

void IAggSampleMax::setDefaultParams() {
    setParam<std::string>("start_time", "9:30");
    setParam<std::string>("last_time", "10:00");
}

void IAggSampleMax::sub_checkParam(const std::string& name) const {
    if (name != "start_time" && name != "last_time") return;
    int hour_of_day, minute_of_hour;
    QVX_READ_TIME_TEXT(getParam<std::string>(name), hour_of_day, minute_of_hour);
    (void)hour_of_day;
    (void)minute_of_hour;
}

void IAggSampleMax::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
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
            if (first || x > best) best = x;
            first = false;
        });
        if (taken > 0) dst[i] = best;
    });
}

}  // namespace qvx
