// IAggSampleMin: the smallest valid reference value in each group's window of the day.
#include "IAggSampleMin.h"

#include "TimeText.h"

#include <limits>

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
    // Starts above every number; a later value replaces only a smaller one.
    struct Min {
        double m = std::numeric_limits<double>::infinity();
        void add(double x) {
            if (x < m) m = x;
        }
        double value() const { return m; }
    };
    // Read once per call, before the groups (the texts are checked again).
    const TimeWindow window = TimeWindow::of(getParameter());
    const DatetimeList dates = referenceDates(ref);
    foldValues(ref, groups, start, result_index, Min(), InTimeWindow{dates.data(), window});
}

}  // namespace qvx
