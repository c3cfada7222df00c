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
    int h, m;
    QVX_READ_TIME_TEXT(getParam<std::string>("start_time"), h, m);
    const int from = h * 60 + m;
    QVX_READ_TIME_TEXT(getParam<std::string>("last_time"), h, m);
    const int last = h * 60 + m;
    const DatetimeList dates = ref.getDatetimeList();
    const double* src = ref.data(result_index);
    double* dst = resultData(result_index);
    forEachGroup(groups, start, [&dates, src, dst, from, last](const DateGroup& g, size_t i) {
        double sum = 0.0;
        const size_t taken =
            forEachWindowValue(src, dates, g, from, last, [&sum](double x) { sum += x; });
        if (taken > 0) dst[i] = sum / static_cast<double>(taken);
    });
}

}  // namespace qvx
