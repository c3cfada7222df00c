// The bars of a market whose kept indicators are given re-read K data after
// corrections: each stock's 5-minute and day bars by code, stored in memory
// (the coarser types derived as the importer derives them) or on the test
// server as a user corrects them (remove from the first changed bar on, add
// the changed bars back, updateIndex); and the live quotes under which
// fresh ranks are calculated without the rank cache.
#pragma once

#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/SpotAgent.h"
#include "quanvex/StockManager.h"
#include "quanvex/testing/MarketFixture.h"

#include <map>
#include <string>

namespace cp_test::kept {

using namespace qvx;

// The 5-minute and day bars of every stock and the index, by code.
using Bars = std::map<std::string, std::map<KQuery::KType, KRecordList>>;

inline KRecordList upTo(const KRecordList& bars, const Datetime& last) {
    KRecordList out;
    for (const KRecord& r : bars) {
        if (r.datetime <= last) out.push_back(r);
    }
    return out;
}

inline KRecord* barAt(KRecordList& bars, const Datetime& d) {
    for (KRecord& r : bars) {
        if (r.datetime == d) return &r;
    }
    return nullptr;
}

inline Bars barsOf(const MarketFixture& m) {
    Bars out;
    StockList all = m.stocks();
    all.push_back(m.index());
    for (const Stock& s : all) {
        for (const KQuery::KType& k : {KQuery::MIN5, KQuery::DAY}) {
            out[s.code()][k] = s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k));
        }
    }
    return out;
}

// The bars in memory: each stock's 5-minute and day bars and the types
// derived from them, as the importer derives them.
inline void storeInMemory(const MarketFixture& m, const Bars& bars) {
    StockList all = m.stocks();
    all.push_back(m.index());
    for (Stock s : all) {
        const auto& b = bars.at(s.code());
        const KRecordList& min5 = b.at(KQuery::MIN5);
        const KRecordList& days = b.at(KQuery::DAY);
        s.setKRecordList(KQuery::MIN15, MarketFixture::derive(min5, KQuery::MIN15));
        s.setKRecordList(KQuery::MIN5, min5);
        s.setKRecordList(KQuery::WEEK, MarketFixture::derive(days, KQuery::WEEK));
        s.setKRecordList(KQuery::MONTH, MarketFixture::derive(days, KQuery::MONTH));
        s.setKRecordList(KQuery::DAY, days);
    }
}

inline bool sameBars(const KRecord& a, const KRecord& b) {
    return a.datetime == b.datetime && a.openPrice == b.openPrice && a.highPrice == b.highPrice &&
           a.lowPrice == b.lowPrice && a.closePrice == b.closePrice &&
           a.transAmount == b.transAmount && a.transCount == b.transCount;
}

// The bars on the server, as a user corrects them: where a stock's bars of a
// type first differ from what the server holds, the importer removes them
// from that date on and adds the new ones, then derives the coarser types.
inline void storeOnServer(qvx::test::MarketRoad& road, const Bars& stored, const Bars& bars) {
    auto& imp = qvx::test::MarketRoad::bulkferry(road.baseInfoDb());
    for (const auto& [code, types] : bars) {
        for (const auto& [ktype, list] : types) {
            const KRecordList& was = stored.at(code).at(ktype);
            size_t i = 0;
            while (i < was.size() && i < list.size() && sameBars(was[i], list[i])) ++i;
            if (i == was.size() && i == list.size()) continue;
            if (i < was.size()) imp.remove(road.market(), code, ktype, was[i].datetime);
            if (i < list.size()) {
                imp.addKRecordList(road.market(), code, KRecordList(list.begin() + i, list.end()),
                                   ktype);
                imp.updateIndex(road.market(), code, ktype);
            }
        }
    }
}

// The road's stocks, and whether each reads its day and 5-minute bars
// through the drivers (on the ClickHouse road).
inline StockList roadStocks(const qvx::test::MarketRoad& road) {
    StockList stocks;
    for (size_t i = 0; i < road.spec().stocks; ++i) stocks.push_back(road.stock(i));
    return stocks;
}

inline bool readThroughDrivers(const StockList& stocks) {
    for (const Stock& s : stocks) {
        if (!s.readsBarsThroughDriver(KQuery::DAY) || !s.readsBarsThroughDriver(KQuery::MIN5)) {
            return false;
        }
    }
    return true;
}

// The spot agent running for a scope: ranks of right-open queries are then
// live, calculated without the rank cache.
struct LiveQuotes {
    LiveQuotes() { getGlobalSpotAgent().setRunning(true); }
    ~LiveQuotes() { getGlobalSpotAgent().setRunning(false); }
    LiveQuotes(const LiveQuotes&) = delete;
    LiveQuotes& operator=(const LiveQuotes&) = delete;
};

}  // namespace cp_test::kept
