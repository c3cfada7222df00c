// MarketFixture: a generated in-memory market in the StockManager.
#include "quanvex/testing/MarketFixture.h"

#include "quanvex/KLinePeriods.h"
#include "quanvex/StockManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace qvx {

namespace {

// wyrand: small, fast and the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        m_state += 0xa0761d6478bd642fULL;
        // The product needs 128 bits; its high and low halves are then folded together by XOR. The
        // 64-bit additions wrap around, which is well defined for unsigned types.
        const unsigned __int128 t =
            static_cast<unsigned __int128>(m_state) * (m_state ^ 0xe7037ed1a0b428dbULL);
        return static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
    }
    // Uniform in [0, n).
    int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
    // Uniform in [-r, r].
    int64_t around(int64_t r) { return below(2 * r + 1) - r; }

private:
    uint64_t m_state;
};

constexpr int64_t kTick = 10;  // 0.01 in thousandths

uint32_t secondsOf(const Datetime& d) { return static_cast<uint32_t>(d.timestampUTC() / 1000000); }

// One bar from `price` (thousandths) on, moving about price/divisor per step;
// the price moves to the bar's close. `lots` sets the traded volume.
ChKLineRow makeBar(const Datetime& d, int64_t& price, Rng& rng, int64_t divisor, int64_t lots) {
    // Dividing by kTick and multiplying back rounds down to a whole tick. With divisor 2000, a
    // price of 25000 gives 12 and then 10, and a price of 10000 gives 5, then 0, which the max
    // lifts to 10.
    const int64_t step = std::max(kTick, price / divisor / kTick * kTick);
    const int64_t open = price;
    // The close moves by at most three steps and stays at one tick or more. Each draw advances the
    // generator, so adding, removing or reordering draws in this function changes all later bars
    // of the same seed.
    const int64_t close = std::max(kTick, open + rng.around(3) * step);
    const int64_t high = std::max(open, close) + rng.below(3) * step;
    const int64_t low = std::max(kTick, std::min(open, close) - rng.below(3) * step);
    // Gives lots to 2 * lots - 1 round lots of 100 shares. lots must be at least 1, since below()
    // takes a remainder by it.
    const int64_t shares = (lots + rng.below(lots)) * 100;
    // Ten-thousandths, to the 0.01: shares times the mid price.
    const int64_t amount = (shares * ((high + low) / 2) * 10 + 50) / 100 * 100;
    price = close;
    ChKLineRow r;
    r.date = secondsOf(d);
    r.open = static_cast<uint32_t>(open);
    r.high = static_cast<uint32_t>(high);
    r.low = static_cast<uint32_t>(low);
    r.close = static_cast<uint32_t>(close);
    r.amount = static_cast<uint64_t>(amount);
    r.volume = static_cast<uint64_t>(shares) * 1000;
    return r;
}

KRecord toRecord(const ChKLineRow& r) {
    return KRecord(Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000),
                   r.open / kStoredPriceScale, r.high / kStoredPriceScale,
                   r.low / kStoredPriceScale, r.close / kStoredPriceScale,
                   r.amount / kStoredAmountScale, r.volume / kStoredVolumeScale);
}

// Zero, negative values and NaN all become 0, as a negative double has no valid conversion to
// unsigned. Rounding rather than truncating keeps a product that falls just under a whole number
// from losing one unit.
uint64_t scaled(double v, double scale) {
    return v > 0 ? static_cast<uint64_t>(std::llround(v * scale)) : 0;
}

ChKLineRow toRow(const KRecord& k) {
    ChKLineRow r;
    r.date = secondsOf(k.datetime);
    r.open = static_cast<uint32_t>(scaled(k.openPrice, kStoredPriceScale));
    r.high = static_cast<uint32_t>(scaled(k.highPrice, kStoredPriceScale));
    r.low = static_cast<uint32_t>(scaled(k.lowPrice, kStoredPriceScale));
    r.close = static_cast<uint32_t>(scaled(k.closePrice, kStoredPriceScale));
    r.amount = scaled(k.transAmount, kStoredAmountScale);
    r.volume = scaled(k.transCount, kStoredVolumeScale);
    return r;
}

// Must name the same types that get_new_date() knows, because deriveRows() sends these to
// groupIntoPeriods(), which relies on it.
bool isImporterDerived(const KQuery::KType& k) {
    return k == KQuery::WEEK || k == KQuery::MONTH || k == KQuery::QUARTER ||
           k == KQuery::HALFYEAR || k == KQuery::YEAR || k == KQuery::MIN15 || k == KQuery::MIN30 ||
           k == KQuery::MIN60 || k == KQuery::HOUR2;
}

std::vector<ChKLineRow> deriveRows(const std::vector<ChKLineRow>& finer,
                                   const KQuery::KType& target) {
    // The false and the null datetime say that no last bar exists yet, so no period is held back.
    if (isImporterDerived(target)) return groupIntoPeriods(target, finer, false, Datetime()).rows;
    QVX_CHECK(target == KQuery::DAY || target == KQuery::MIN5, "The fixture derives no {} bars!",
              target);
    // A DAY bar is dated at its day's 00:00, before the minutes it holds.
    auto periodOf = [&target](const Datetime& d) {
        // groupByPeriod() dates a row by the second member, so that must be the bar's stamp, not
        // the end of its span. A MIN5 row at 10:02 gets (10:01, 10:05) and is dated 10:05. For DAY
        // both members are 00:00, so the minutes lie outside the bounds, but they still group
        // because equal periods are joined.
        return Period(getBarSpan(target, d).first, getBarDatetime(target, d));
    };
    return groupByPeriod(finer, periodOf, Datetime::min(), false, Datetime()).rows;
}

KRecordList toRecords(const std::vector<ChKLineRow>& rows) {
    KRecordList out;
    out.reserve(rows.size());
    for (const ChKLineRow& r : rows) out.push_back(toRecord(r));
    return out;
}

struct StockPlan {
    std::string code;
    std::string name;
    uint32_t type;
    int64_t price;  // thousandths
    int64_t lots;   // per day; a minute trades about 1/240 of it
};

// Builds one stock with all its bar types from a single random walk. The same spec, plan, days and
// stream give the same bars. The half days must be at 00:00, like the entries of days, for the
// lookup to match.
Stock makeStock(const MarketSpec& spec, const StockPlan& plan, const DatetimeList& days,
                const std::set<Datetime>& halfDays, uint64_t stream) {
    StockInfo info;
    info.market = spec.market;
    info.code = plan.code;
    info.name = plan.name;
    info.type = plan.type;
    info.valid = 1;
    info.startDate = days.empty() ? 0 : int64_t(days.front().ymd());
    info.precision = 2;
    info.tick = 0.01;
    info.tickValue = 0.01;
    info.minTradeNumber = plan.type == 1 ? 100 : 1;
    info.maxTradeNumber = 1000000;
    Stock stock(info);

    // Each stock has its own stream number, and so its own generator: the number of draws made for
    // one stock does not affect another.
    Rng rng(spec.seed * 0x9E3779B97F4A7C15ULL + stream);
    int64_t price = plan.price;
    std::vector<ChKLineRow> day;
    if (spec.withMinutes) {
        std::vector<ChKLineRow> min;
        // A full day has 120 minute bars in each of the two sessions.
        min.reserve(days.size() * 240);
        // Fewer than 240 lots a day would divide to 0, which makeBar() can't take.
        const int64_t minuteLots = std::max<int64_t>(1, plan.lots / 240);
        for (const Datetime& d : days) {
            // A gap at the open, then a walk through the sessions.
            price = std::max(kTick, price + rng.around(2) * kTick);
            const bool half = halfDays.count(d) > 0;
            for (int m = 9 * 60 + 31; m <= 15 * 60; ++m) {
                // Bars are stamped at the end of their minute, so 11:30 closes the morning and
                // 13:01 is the first afternoon bar. A half day skips the break here, then leaves
                // the loop at 13:01 with 120 bars.
                if (m > 11 * 60 + 30 && m <= 13 * 60) continue;
                if (half && m > 11 * 60 + 30) break;
                min.push_back(makeBar(d + Minutes(m), price, rng, 2000, minuteLots));
            }
        }
        const std::vector<ChKLineRow> min5 = deriveRows(min, KQuery::MIN5);
        // These types are grouped from the MIN5 rows rather than from the minutes; the DAY rows
        // below come straight from the minutes.
        for (const KQuery::KType& k :
             {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2}) {
            stock.setKRecordList(k, toRecords(deriveRows(min5, k)));
        }
        stock.setKRecordList(KQuery::MIN5, toRecords(min5));
        day = deriveRows(min, KQuery::DAY);
        stock.setKRecordList(KQuery::MIN, toRecords(min));
    } else {
        day.reserve(days.size());
        // Without minutes the day bars are drawn directly. The divisor of 100 gives steps of about
        // one percent, against a twentieth of a percent for a minute, and each day opens at the
        // previous close.
        for (const Datetime& d : days) day.push_back(makeBar(d, price, rng, 100, plan.lots));
    }
    // Grouped from the DAY rows in both branches, so the longer bars agree with the stored days.
    for (const KQuery::KType& k :
         {KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER, KQuery::HALFYEAR, KQuery::YEAR}) {
        stock.setKRecordList(k, toRecords(deriveRows(day, k)));
    }
    stock.setKRecordList(KQuery::DAY, toRecords(day));
    return stock;
}

}  // namespace

DatetimeList MarketFixture::tradingDaysOf(const MarketSpec& spec) {
    std::set<Datetime> holidays;
    // Holidays are cut to 00:00 because the walk below looks up midnights.
    for (const Datetime& h : spec.holidays) holidays.insert(h.startOfDay());
    DatetimeList days;
    days.reserve(spec.days);
    // spec.days counts trading days, not calendar days: the walk goes on past weekends and
    // holidays until it has that many. The first day counts if it is itself a trading day.
    for (Datetime d = spec.firstDay.startOfDay(); days.size() < spec.days; d = d.nextDay()) {
        const int dow = d.dayOfWeek();
        if (dow != 0 && dow != 6 && holidays.count(d) == 0) days.push_back(d);
    }
    return days;
}

MarketFixture MarketFixture::build(const MarketSpec& spec) {
    QVX_CHECK(!spec.market.empty() && !spec.firstDay.isNull(), "Bad market fixture spec!");
    MarketFixture out;
    out.m_spec = spec;
    out.m_days = tradingDaysOf(spec);
    std::set<Datetime> halfDays;
    for (const Datetime& d : spec.halfDays) halfDays.insert(d.startOfDay());

    StockManager& sm = StockManager::instance();
    // The manager is a single shared instance, so building a fixture replaces the market that an
    // earlier one set up there.
    sm.reset();
    // The session times repeat the ones makeStock() generates minutes for; change both together.
    sm.addMarketInfo(MarketInfo(spec.market, spec.market + " fixture market", "", "000001",
                                out.m_days.empty() ? Datetime() : out.m_days.back(),
                                Minutes(9 * 60 + 30), Minutes(11 * 60 + 30), Minutes(13 * 60),
                                Minutes(15 * 60)));
    sm.addStockTypeInfo(StockTypeInfo(1, "A share", 0.01, 0.01, 2, 100, 1000000));
    sm.addStockTypeInfo(StockTypeInfo(2, "Index", 0.01, 0.01, 2, 1, 1000000));
    for (const Datetime& h : spec.holidays) sm.addHoliday(h.startOfDay());

    // Stream 0 belongs to the index, and the stocks take 1 upwards. The price of 3000000
    // thousandths is 3000.00.
    out.m_index =
        makeStock(spec, {"000001", "Fixture Index", 2, 3000000, 2000000}, out.m_days, halfDays, 0);
    sm.addStock(out.m_index);
    Rng prices(spec.seed);
    for (size_t i = 0; i < spec.stocks; ++i) {
        const std::string code = fmt::format("{:06d}", 600000 + i);
        // Whole prices from 5.00 to 104.00. They are drawn in stock order from a generator of
        // their own, so raising spec.stocks leaves the earlier stocks as they were.
        const int64_t price = (5 + prices.below(100)) * 1000;
        Stock s = makeStock(spec, {code, "Fixture " + code, 1, price, 50000}, out.m_days, halfDays,
                            i + 1);
        sm.addStock(s);
        out.m_stocks.push_back(s);
    }
    // Set last, once the market, its holidays and all stocks are in place.
    sm.setDataReady(true);
    return out;
}

// Goes back to stored integer rows so that it shares the grouping makeStock() uses. The records
// must be in ascending time order, since a period is closed as soon as a row of another one
// appears. A target that deriveRows() can't make throws.
KRecordList MarketFixture::derive(const KRecordList& finer, const KQuery::KType& target) {
    std::vector<ChKLineRow> rows;
    rows.reserve(finer.size());
    for (const KRecord& k : finer) rows.push_back(toRow(k));
    return toRecords(deriveRows(rows, target));
}

// Lists the types makeStock() stores, so the two must change together. MIN3 is left out because no
// MIN3 bars are generated.
std::vector<KQuery::KType> MarketFixture::kTypes(bool withMinutes) {
    std::vector<KQuery::KType> out;
    if (withMinutes) {
        out = {KQuery::MIN,   KQuery::MIN5,  KQuery::MIN15,
               KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2};
    }
    for (const KQuery::KType& k : {KQuery::DAY, KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER,
                                   KQuery::HALFYEAR, KQuery::YEAR}) {
        out.push_back(k);
    }
    return out;
}

}  // namespace qvx
