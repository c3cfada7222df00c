// MarketFixture: an in-memory market for tests, demos and benchmarks, so
// that indicators, views and analytics run without a server.
//
//   MarketFixture m = MarketFixture::build({3, Datetime(2020, 1, 2), 40, true});
//   Stock s = getStock("SH600000");
//   KData k = s.getKData(KQueryByIndex(-20));
//
// build() resets the StockManager and fills it with:
// - the market (spec.market, "SH" by default) with sessions 09:30-11:30 and
//   13:00-15:00 and its index stock <market>000001 ("SH000001"), whose bars
//   make the market's trading calendar;
// - spec.stocks stocks <market>600000, <market>600001, ... (type 1, tick
//   0.01, lots of 100; the index is type 2);
// - spec.holidays as the manager's holidays; the data marked ready.
// Trading days are the weekdays from spec.firstDay on that are not holidays,
// spec.days of them. Every stock trades every trading day.
//
// Bars are generated from spec.seed alone (integer arithmetic, so the same
// spec gives the same bars everywhere), in the stored units of the K-line
// tables: prices on a 0.01 grid, amounts to the 0.01, whole lots; so they
// come back unchanged from an import and a read. Each stock has DAY, WEEK,
// MONTH, QUARTER, HALFYEAR and YEAR bars, and with spec.withMinutes also MIN,
// MIN5, MIN15, MIN30, MIN60 and HOUR2 bars (no MIN3: no table holds it).
// The coarser types are derived from the finer ones the way the importer
// derives them (quanvex/KLinePeriods.h), with the importer's stamps:
// - MIN: the one-minute bars 09:31 .. 11:30 and 13:01 .. 15:00 of every day,
//   the morning only on a half day (spec.halfDays);
// - MIN5 from MIN (09:35 .. 15:00); MIN15, MIN30, MIN60 and HOUR2 from MIN5;
// - DAY (00:00) from MIN when there are minutes, else generated on its own;
// - WEEK (Friday 00:00), MONTH, QUARTER, HALFYEAR, YEAR (last day 00:00)
//   from DAY.
// A half day changes only the minute bars and what derives from them.
#pragma once

#include "quanvex/KData.h"
#include "quanvex/Stock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

struct MarketSpec {
    size_t stocks = 3;  // besides the index stock
    Datetime firstDay = Datetime(2020, 1, 2);
    size_t days = 60;  // trading days
    bool withMinutes = false;
    uint64_t seed = 1;
    DatetimeList holidays = {};  // weekdays without trading (00:00)
    DatetimeList halfDays = {};  // trading days with the morning session only (00:00)
    std::string market = "SH";
};

class QVX_API MarketFixture {
public:
    // Resets the StockManager and fills it as the spec says (see above).
    static MarketFixture build(const MarketSpec& spec = MarketSpec());

    const MarketSpec& spec() const { return m_spec; }
    const Stock& index() const { return m_index; }
    // The stocks besides the index, in code order.
    const StockList& stocks() const { return m_stocks; }
    const DatetimeList& tradingDays() const { return m_days; }

    // The trading days of a spec: weekdays from firstDay on, holidays left out.
    static DatetimeList tradingDaysOf(const MarketSpec& spec);

    // Bars of target made from finer bars ordered by date, the way the
    // fixture and the importer derive them: WEEK .. YEAR and MIN15 .. HOUR2
    // by the importer's periods, DAY and MIN5 by the stamps of
    // quanvex/KLinePeriods.h. Values are taken in the stored units, so
    // finer bars off the 0.001 price grid are rounded to it. Throws for a
    // target that is no K-line type or is MIN.
    static KRecordList derive(const KRecordList& finer, const KQuery::KType& target);

    // The types build() makes, finest first.
    static std::vector<KQuery::KType> kTypes(bool withMinutes);

private:
    MarketSpec m_spec;
    Stock m_index;
    StockList m_stocks;
    DatetimeList m_days;
};

}  // namespace qvx
