// curvepack_values: aggregations of minute closes into day bars, as the host
// calculates them through the curvepack plug-in, printed for the pandas
// cross-check (test_curvepack_pandas.py).
//
//   curvepack_values MINUTES DAYS NAME[:PARAM=VALUE] ...
//
// MINUTES holds little-endian records of an int64 (microseconds since
// 1970-01-01, the bar's stamp) and a double (its close); DAYS holds int64
// day stamps (00:00). The stock gets those minute and day bars; every NAME
// (AGG_MEAN, AGG_STD:ddof=0, AGG_QUANTILE:quantile=0.9, ...) is calculated
// on the day bars with CLOSE as its reference, and printed as one line: the
// argument, then one value per day in full precision ("nan" for none).
#include "quanvex/KData.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

template <typename T>
bool readOne(std::ifstream& in, T& v) {
    return bool(in.read(reinterpret_cast<char*>(&v), sizeof v));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvx;
    if (argc < 4) {
        std::cerr << "usage: curvepack_values MINUTES DAYS NAME[:PARAM=VALUE] ...\n";
        return 2;
    }
    KRecordList minutes, days;
    std::ifstream m(argv[1], std::ios::binary), d(argv[2], std::ios::binary);
    int64_t t;
    double close;
    while (readOne(m, t) && readOne(m, close)) {
        minutes.emplace_back(Datetime::fromTicks(t), close, close, close, close, 0.0, 0.0);
    }
    while (readOne(d, t)) days.emplace_back(Datetime::fromTicks(t), 1.0, 1.0, 1.0, 1.0, 0.0, 0.0);

    Stock stock("SH", "600000", "pandas");
    stock.setKRecordList(KQuery::MIN, minutes);
    stock.setKRecordList(KQuery::DAY, days);
    const KData ctx = stock.getKData(KQueryByIndex(0, Null<int64_t>(), KQuery::DAY));

    PluginManager manager;
    auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
    if (!plugin) {
        std::cerr << "curvepack did not load\n";
        return 1;
    }
    for (int a = 3; a < argc; ++a) {
        const std::string arg = argv[a];
        const size_t colon = arg.find(':');
        Parameter params;
        if (colon != std::string::npos) {
            const size_t eq = arg.find('=', colon);
            const std::string key = arg.substr(colon + 1, eq - colon - 1);
            const std::string value = arg.substr(eq + 1);
            if (key == "quantile")
                params.set(key, std::stod(value));
            else
                params.set(key, std::stoi(value));
        }
        const Indicator ind = plugin->getIndicator(arg.substr(0, colon), CLOSE()(ctx), params);
        std::string line = arg;
        for (size_t i = 0; i < ind.size(); ++i) line += fmt::format(" {}", ind.get(i));
        std::cout << line << "\n";
    }
    return 0;
}
