// curvepack_rank_values: the ranks of every stock of a market, as the host
// calculates them through the curvepack plug-in, printed for the pandas
// cross-check (test_rank_pandas.py).
//
//   curvepack_rank_values CLOSES
//
// CLOSES is a closes file (rank_market.h): stocks x days closes, -inf for a
// day without a bar. The market gets those day bars; RANK of CLOSE over the
// block of all its stocks is calculated for every stock in modes 0 to 5 and
// printed as one line per mode and stock: the mode, the stock's place in the
// block, then one value per bar of the stock in full precision ("nan" for
// none).
#include "rank_market.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ExtendIndicatorsPluginInterface.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace qvx;
    if (argc != 2) {
        std::cerr << "usage: curvepack_rank_values CLOSES\n";
        return 2;
    }
    const rank_test::RankMarket market = rank_test::buildRankMarket(rank_test::readCloses(argv[1]));
    init_global_steal_thread_pool(2);
    PluginManager manager;
    auto* plugin = manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack");
    if (!plugin) {
        std::cerr << "curvepack did not load\n";
        return 1;
    }
    {
        const Indicator close = CLOSE();
        for (int mode = 0; mode <= 5; ++mode) {
            Parameter p;
            p.set("block", market.block);
            p.set("mode", mode);
            const Indicator rank = plugin->getIndicator("RANK", p)(close);
            for (size_t s = 0; s < market.stocks().size(); ++s) {
                const Indicator r = rank(market.stocks()[s].getKData(KQueryByIndex(0)));
                std::string line = fmt::format("{} {}", mode, s);
                for (size_t i = 0; i < r.size(); ++i) line += fmt::format(" {}", r.get(i));
                std::cout << line << "\n";
            }
        }
    }
    manager.unload("curvepack");
    release_global_steal_thread_pool();
    return 0;
}
