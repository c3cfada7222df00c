// Time-of-day texts of the sampling aggregations.
#include "TimeText.h"

namespace qvx {

// Cuts time texts at their colons and turns a window's two texts into minutes of day, hour times
// 60 plus minute, so "9:30" becomes 570.
std::vector<std::string> splitTimeText(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t colon = text.find(':', from);
        if (colon == std::string::npos) break;
        parts.push_back(text.substr(from, colon - from));
        from = colon + 1;
    }
    parts.push_back(text.substr(from));
    return parts;
}

int timeTextNumber(const std::string& piece) { return std::stoi(piece); }

TimeWindow TimeWindow::of(const Parameter& params) {
    TimeWindow w;
    int h, m;
    // A bad text throws inside the macro before it assigns, so h and m are set whenever the next
    // line runs.
    QVX_READ_TIME_TEXT(params.get<std::string>("start_time"), h, m);
    w.from = h * 60 + m;
    QVX_READ_TIME_TEXT(params.get<std::string>("last_time"), h, m);
    w.last = h * 60 + m;
    return w;
}

}  // namespace qvx
