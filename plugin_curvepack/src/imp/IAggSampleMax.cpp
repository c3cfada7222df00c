// IAggSampleMax: the largest valid reference value in each group's window of the day.
#include "IAggSampleMax.h"

#include "TimeText.h"

#include <limits>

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
    // Starts below every number; a later value replaces only a greater one.
    struct Max {
        double m = -std::numeric_limits<double>::infinity();
        void add(double x) {
            if (x > m) m = x;
        }
        double value() const { return m; }
    };
    // Read once per call, before the groups (the texts are checked again).
    const TimeWindow window = TimeWindow::of(getParameter());
    const DatetimeList dates = referenceDates(ref);
    foldValues(ref, groups, start, result_index, Max(), InTimeWindow{dates.data(), window});
}

}  // namespace qvx
