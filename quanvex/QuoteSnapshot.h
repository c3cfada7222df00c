// QuoteSnapshot: one quote of a stock as the host's data server receives it.
#pragma once

#include "quanvex/Datetime.h"

#include <string>
#include <vector>

namespace qvx {

struct QVX_API QuoteSnapshot {
    std::string market;
    std::string code;
    std::string name;
    Datetime datetime;
    double yesterday_close = 0.0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double amount = 0.0;
    double volume = 0.0;
    std::vector<double> bid;
    std::vector<double> bid_amount;
    std::vector<double> ask;
    std::vector<double> ask_amount;
};

}  // namespace qvx
