// SecondsDriver: a K-data driver over bars held in memory that answers as a
// database of whole-second stamps does, so that tests run the host's driver
// road (a stock without bars of its own) without a server.
//
// - A bar counts at the whole second of its stamp. A date bound becomes a
//   whole second by rounding up, so a bar at second s lies in [start, end)
//   exactly when ceil(start) <= s < ceil(end); Rounding::Down rounds bounds
//   down instead, as a reader that drops the part of a second does.
// - getIndexRangeByDate answers as the ClickHouse driver counts: the number
//   of bars before each bound, and true for every date query whose end lies
//   after its start, also when the range holds no bar.
//
//   auto driver = SecondsDriver::servingCopiesOf(market.stocks());
//   Stock s = getStock("SH600000");  // now reads through the driver
#pragma once

#include "quanvex/KData.h"
#include "quanvex/StockManager.h"
#include "quanvex/data/KDataDriver.h"
#include "quanvex/testing/MarketFixture.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace qvx {

class SecondsDriver : public KDataDriver {
public:
    enum class Rounding { Up, Down };
    // Bars by market code and K-line type, each list ordered by date.
    using Bars = std::map<std::string, std::map<KQuery::KType, KRecordList>>;

    explicit SecondsDriver(std::shared_ptr<const Bars> bars, Rounding rounding = Rounding::Up)
        : KDataDriver("SECONDS"), m_bars(std::move(bars)), m_rounding(rounding) {}

    // Replaces each stock (and the index stocks of its markets) in the stock
    // manager by a copy without bars of its own that reads every type of
    // MarketFixture::kTypes(true) through one driver; weights and finance
    // reports stay in memory. Returns the driver.
    static std::shared_ptr<SecondsDriver> servingCopiesOf(const StockList& stocks,
                                                          Rounding rounding = Rounding::Up) {
        StockManager& sm = StockManager::instance();
        std::map<std::string, Stock> all;  // by market code
        for (const Stock& s : stocks) {
            all[s.market_code()] = s;
            const Stock index = sm.getMarketStock(s.market());
            if (!index.isNull()) all[index.market_code()] = index;
        }
        auto bars = std::make_shared<Bars>();
        for (const auto& [key, s] : all) {
            for (const KQuery::KType& k : MarketFixture::kTypes(true)) {
                (*bars)[s.market_code()][k] =
                    s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
            }
        }
        auto driver = std::make_shared<SecondsDriver>(bars, rounding);
        for (const auto& [key, s] : all) {
            Stock copy(s.info());
            copy.setWeightList(s.getWeight());
            copy.setHistoryFinance(s.getHistoryFinance());
            copy.setKDataDriver(driver);
            sm.addStock(copy);
        }
        return driver;
    }

    KDataDriverPtr clone() override { return std::make_shared<SecondsDriver>(m_bars, m_rounding); }
    bool _init() override { return true; }

    size_t getCount(const std::string& market, const std::string& code,
                    const KQuery::KType& ktype) override {
        return bars(market, code, ktype).size();
    }

    bool getIndexRangeByDate(const std::string& market, const std::string& code,
                             const KQuery& query, size_t& out_start, size_t& out_end) override {
        out_start = out_end = 0;
        if (query.queryType() != KQuery::DATE) return false;
        const int64_t start = bound(query.startDatetime(), std::numeric_limits<int64_t>::min());
        const int64_t end = bound(query.endDatetime(), std::numeric_limits<int64_t>::max());
        if (end <= start) return false;
        const KRecordList& all = bars(market, code, query.kType());
        out_start = before(all, start);
        out_end = before(all, end);
        return true;
    }

    KRecordList getKRecordList(const std::string& market, const std::string& code,
                               const KQuery& query) override {
        const KRecordList& all = bars(market, code, query.kType());
        size_t from = 0, to = 0;
        if (query.queryType() == KQuery::INDEX) {
            const int64_t n = static_cast<int64_t>(all.size());
            int64_t s = query.start(), e = query.end();
            if (s < 0) s = std::max<int64_t>(0, s + n);
            if (e == Null<int64_t>()) e = n;
            if (e < 0) e = std::max<int64_t>(0, e + n);
            from = static_cast<size_t>(std::min(s, n));
            to = static_cast<size_t>(std::min(e, n));
        } else if (!getIndexRangeByDate(market, code, query, from, to)) {
            return {};
        }
        if (from >= to) return {};
        return KRecordList(all.begin() + static_cast<std::ptrdiff_t>(from),
                           all.begin() + static_cast<std::ptrdiff_t>(to));
    }

private:
    const KRecordList& bars(const std::string& market, const std::string& code,
                            const KQuery::KType& ktype) const {
        static const KRecordList none;
        auto stock = m_bars->find(market + code);
        if (stock == m_bars->end()) return none;
        auto list = stock->second.find(ktype);
        return list == stock->second.end() ? none : list->second;
    }

    static int64_t floorSeconds(int64_t us) {
        return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    }

    // The whole second of a bound; a Null bound is open.
    int64_t bound(const Datetime& d, int64_t open) const {
        if (d.isNull()) return open;
        const int64_t down = floorSeconds(d.ticks());
        return m_rounding == Rounding::Down || down * 1000000 == d.ticks() ? down : down + 1;
    }

    // How many bars lie before the second.
    static size_t before(const KRecordList& all, int64_t second) {
        return static_cast<size_t>(std::lower_bound(all.begin(), all.end(), second,
                                                    [](const KRecord& k, int64_t s) {
                                                        return floorSeconds(k.datetime.ticks()) < s;
                                                    }) -
                                   all.begin());
    }

    std::shared_ptr<const Bars> m_bars;
    Rounding m_rounding;
};

}  // namespace qvx
