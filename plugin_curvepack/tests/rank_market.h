// The market of the rank tests, the rank value printer and the rank
// benchmark: MarketFixture's market "SH" (index SH000001, which trades every
// day and so makes the calendar) whose stocks get the day closes given per
// stock and day. A close of kNoBar leaves the stock without a bar that day;
// a NaN close is a bar with a NaN close.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/testing/MarketFixture.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace rank_test {

using namespace qvx;

constexpr double kNoBar = -std::numeric_limits<double>::infinity();

struct RankMarket {
    MarketFixture fixture;
    Block block;  // every stock of the fixture but the index

    const StockList& stocks() const { return fixture.stocks(); }
    const DatetimeList& days() const { return fixture.tradingDays(); }
};

// The stock's day bars: one per day whose close is not kNoBar.
inline void setDayCloses(Stock stock, const DatetimeList& days, const std::vector<double>& closes) {
    KRecordList bars;
    for (size_t d = 0; d < days.size() && d < closes.size(); ++d) {
        const double c = closes[d];
        if (c == kNoBar) continue;
        bars.emplace_back(days[d], c, c, c, c, 1000.0 * c, 1000.0);
    }
    stock.setKRecordList(KQuery::DAY, std::move(bars));
}

// closes[s][d]: the close of stock s on trading day d (weekdays from
// firstDay on); the StockManager is reset and filled anew.
inline RankMarket buildRankMarket(const std::vector<std::vector<double>>& closes,
                                  const Datetime& firstDay = Datetime(2024, 1, 8)) {
    const size_t days = closes.empty() ? 0 : closes[0].size();
    RankMarket m{MarketFixture::build({closes.size(), firstDay, days}), Block()};
    for (size_t s = 0; s < closes.size(); ++s) setDayCloses(m.stocks()[s], m.days(), closes[s]);
    m.block = Block("rank", "all", m.stocks());
    return m;
}

// A closes file: int64 stocks, int64 days, then stocks x days doubles, stock
// by stock (little-endian), as the Python side writes it.
inline std::vector<std::vector<double>> readCloses(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    int64_t stocks = 0, days = 0;
    in.read(reinterpret_cast<char*>(&stocks), sizeof stocks);
    in.read(reinterpret_cast<char*>(&days), sizeof days);
    if (!in || stocks < 0 || days < 0) throw std::runtime_error("bad closes file " + path);
    std::vector<std::vector<double>> closes(static_cast<size_t>(stocks),
                                            std::vector<double>(static_cast<size_t>(days)));
    for (auto& row : closes) {
        in.read(reinterpret_cast<char*>(row.data()), std::streamsize(row.size() * sizeof(double)));
    }
    if (!in) throw std::runtime_error("short closes file " + path);
    return closes;
}

}  // namespace rank_test
