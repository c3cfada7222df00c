// IAggSampleMean: the mean of the valid reference values in each group's window of the day.
#include "IAggSampleMean.h"

#include "TimeText.h"

namespace qvx {

IAggSampleMean::IAggSampleMean() : IndicatorAggImp("AGG_SAMPLE_MEAN") { setDefaultParams(); }

IAggSampleMean::IAggSampleMean(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE_MEAN", ref) {
    setDefaultParams();
}

IAggSampleMean::~IAggSampleMean() = default;

IndicatorImpPtr IAggSampleMean::_clone() { return cloneLeaf<IAggSampleMean>(); }

void IAggSampleMean::setDefaultParams() {
    setParam<std::string>("start_time", "9:30");
    setParam<std::string>("last_time", "10:00");
}

void IAggSampleMean::sub_checkParam(const std::string& name) const {
    if (name != "start_time" && name != "last_time") return;
    int hour_of_day, minute_of_hour;
    QVX_READ_TIME_TEXT(getParam<std::string>(name), hour_of_day, minute_of_hour);
    (void)hour_of_day;
    (void)minute_of_hour;
}

void IAggSampleMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                                   size_t start, size_t result_index) {
    struct Mean {
        double sum = 0.0;
        double n = 0.0;
        void add(double x) {
            sum += x;
            n += 1.0;
        }
        double value() const { return sum / n; }
    };
    // Read once per call, before the groups (the texts are checked again).
    const TimeWindow window = TimeWindow::of(getParameter());
    const DatetimeList dates = referenceDates(ref);
    foldValues(ref, groups, start, result_index, Mean(), InTimeWindow{dates.data(), window});
}

}  // namespace qvx
