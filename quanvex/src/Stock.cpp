/*
 * Serves a stock's bars, time lines, trades, weights and finance reports, from memory where they
 * were set there and otherwise, save for weights, through a driver. The state sits in a shared
 * Data object whose mutex is held just long enough to copy a pointer or a slice; drivers are
 * called after it is released, so a slow read does not block the stock. K-data drivers are
 * borrowed through a lender that gives each concurrent read its own. Reads for a list of stocks
 * are grouped by driver, and whatever such a group read does not deliver is left to each stock's
 * own read.
 */
#include "quanvex/Stock.h"

#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/data/KDataDriver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace qvx {

namespace {

// A K-data driver serves one thread at a time, while stocks are read from
// many threads at once. So every read borrows a driver of its own: the one
// that was set, or, while that is busy, a clone of it initialised with its
// parameters; it goes back to an idle list afterwards. Should cloning fail,
// readers wait for a driver to come back. Stocks given the same driver share
// one lender.
class DriverLender {
public:
    // The driver that was set is itself the first idle one, so reads that follow one another use
    // it and make no clone. The idle list grows to the largest number of reads that ran at once.
    explicit DriverLender(const KDataDriverPtr& prototype)
        : m_prototype(prototype), m_params(prototype->getParameter()), m_idle{prototype} {}

    template <typename F>
    auto with(F&& f) {
        // Gives the driver back when the scope ends, also when the callback throws; without it a
        // failed read would lose a driver for good. The return type is plain auto, so the result
        // is a value and does not refer into a driver that another thread may already be using.
        struct Lease {
            DriverLender* lender;
            KDataDriverPtr driver;
            ~Lease() { lender->giveBack(std::move(driver)); }
        } lease{this, borrow()};
        return f(*lease.driver);
    }

    // Finds the lender by the driver's address. The map holds weak pointers, so a lender lives as
    // long as something else holds it, such as a stock or a read under way.
    static std::shared_ptr<DriverLender> of(const KDataDriverPtr& driver) {
        static std::mutex mutex;
        static std::map<KDataDriver*, std::weak_ptr<DriverLender>> lenders;
        std::lock_guard<std::mutex> lock(mutex);
        // Dead entries go first. A living lender keeps its driver alive, so that address cannot be
        // taken by another driver, but the address of a dead entry can.
        for (auto it = lenders.begin(); it != lenders.end();) {
            it = it->second.expired() ? lenders.erase(it) : std::next(it);
        }
        std::weak_ptr<DriverLender>& slot = lenders[driver.get()];
        std::shared_ptr<DriverLender> lender = slot.lock();
        if (!lender) slot = lender = std::make_shared<DriverLender>(driver);
        return lender;
    }

private:
    // Prefers an idle driver, then a new clone, then waiting. Cloning and init run with the mutex
    // held, so clones are made one at a time and a driver coming back meanwhile waits for the
    // mutex.
    KDataDriverPtr borrow() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!m_idle.empty()) {
                KDataDriverPtr d = std::move(m_idle.back());
                m_idle.pop_back();
                return d;
            }
            if (m_canClone) {
                try {
                    KDataDriverPtr d = m_prototype->clone();
                    if (d && d->init(m_params)) return d;
                    QVX_WARN("Could not clone the K-data driver {}; reads wait for it.",
                             m_prototype->name());
                } catch (const std::exception& e) {
                    QVX_WARN("Could not clone the K-data driver {}; reads wait for it. {}",
                             m_prototype->name(), e.what());
                }
                // One failure ends cloning for this lender. From then on a callback must not
                // borrow from the same lender again, since it could wait for the driver it holds
                // itself.
                m_canClone = false;
            }
            // The predicate guards against waking without cause, and the mutex is held again on
            // return, so the next pass of the loop finds a driver to take.
            m_cond.wait(lock, [this] { return !m_idle.empty(); });
        }
    }

    void giveBack(KDataDriverPtr d) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_idle.push_back(std::move(d));
        }
        // One driver came back, so one waiting reader is woken, after the mutex is free for it to
        // take.
        m_cond.notify_one();
    }

    KDataDriverPtr m_prototype;
    Parameter m_params;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<KDataDriverPtr> m_idle;
    bool m_canClone = true;
};

}  // namespace

// The constructors fill info and market_code, which are then read without a lock. The fields from
// kdata to baseDriver are read and written under the mutex.
struct Stock::Data {
    StockInfo info;
    std::string market_code;

    mutable std::shared_mutex mutex;
    // Each list is constant and shared: setting new bars swaps the pointer, so a reader that holds
    // the old list can finish with it after the lock is gone.
    std::map<KQuery::KType, std::shared_ptr<const KRecordList>> kdata;
    TimeLineList timeline;
    TransList trans;
    // The flags tell a list that was set empty from one that was not set at all; the driver is
    // asked only in the second case.
    bool haveTimeline = false;
    bool haveTrans = false;
    StockWeightList weights;
    std::vector<HistoryFinanceInfo> finance;
    bool haveFinance = false;  // set, or read from the base driver
    std::shared_ptr<DriverLender> driver;
    std::shared_ptr<BaseInfoDriver> baseDriver;
    // Serialises the one read of the finance reports, outside `mutex`.
    std::mutex financeLoad;
};

namespace {
// The text accessors return references, so a null stock needs a string that outlives the call.
const std::string kEmpty;

// [start, end) of an index query over total bars.
bool indexRange(const KQuery& q, size_t total, size_t& start, size_t& end) {
    int64_t n = static_cast<int64_t>(total);
    int64_t s = q.start();
    int64_t e = q.end();
    // A negative position counts back from the end: with 100 bars, -10 becomes 90, and -200 is
    // held at 0.
    if (s < 0) s = std::max<int64_t>(0, s + n);
    // The null end is tested before the sign, so that an open end is not taken for a position
    // counted from the end.
    if (e == Null<int64_t>())
        e = n;
    else if (e < 0)
        e = std::max<int64_t>(0, e + n);
    // An end past the last bar is cut: 95 to 120 over 100 bars gives [95, 100), while a start of
    // 100 gives no range. On false, start and end are left as they were.
    e = std::min(e, n);
    if (s >= e) return false;
    start = static_cast<size_t>(s);
    end = static_cast<size_t>(e);
    return true;
}

// [start, end) of the query's records in a list sorted by date; false when
// there are none.
template <typename Rec>
bool rangeOf(const std::vector<Rec>& all, const KQuery& q, size_t& start, size_t& end) {
    if (q.queryType() == KQuery::INDEX) return indexRange(q, all.size(), start, end);
    if (q.queryType() != KQuery::DATE) return false;
    auto before = [](const Rec& r, const Datetime& d) { return r.datetime < d; };
    const Datetime sd = q.startDatetime(), ed = q.endDatetime();
    // Both bounds are the first record not before the given date, which makes the range half open:
    // with records at 10:00, 10:01 and 10:02, a query from 10:01 to 10:02 holds just the one at
    // 10:01.
    auto lo = std::lower_bound(all.begin(), all.end(), sd, before);
    auto hi = ed.isNull() ? all.end() : std::lower_bound(all.begin(), all.end(), ed, before);
    // The end lies before the start when the query's dates are reversed; that is no range either.
    if (lo >= hi) return false;
    start = static_cast<size_t>(lo - all.begin());
    end = static_cast<size_t>(hi - all.begin());
    return true;
}

// Copies the records out, so the result stays whole after the caller releases the lock that guards
// the list.
template <typename Rec>
std::vector<Rec> sliceByQuery(const std::vector<Rec>& all, const KQuery& q) {
    size_t start = 0, end = 0;
    if (!rangeOf(all, q, start, end)) return {};
    return std::vector<Rec>(all.begin() + static_cast<std::ptrdiff_t>(start),
                            all.begin() + static_cast<std::ptrdiff_t>(end));
}
}  // namespace

Stock::Stock(const std::string& market, const std::string& code, const std::string& name)
    : m_data(std::make_shared<Data>()) {
    m_data->info.market = market;
    m_data->info.code = code;
    m_data->info.name = name;
    // Market SH and code 000001 give SH000001, the key under which stocks are compared and kept by
    // the manager.
    m_data->market_code = market + code;
}

Stock::Stock(const StockInfo& info) : m_data(std::make_shared<Data>()) {
    m_data->info = info;
    m_data->market_code = info.market + info.code;
}

// The accessors of a null stock answer with fixed fallbacks and do not throw, so callers may ask
// without testing for null first.
const std::string& Stock::market() const { return m_data ? m_data->info.market : kEmpty; }
const std::string& Stock::code() const { return m_data ? m_data->info.code : kEmpty; }
const std::string& Stock::market_code() const { return m_data ? m_data->market_code : kEmpty; }
const std::string& Stock::name() const { return m_data ? m_data->info.name : kEmpty; }
uint32_t Stock::type() const { return m_data ? m_data->info.type : 0xFFFFFFFF; }
bool Stock::valid() const { return m_data && m_data->info.valid != 0; }
Datetime Stock::startDatetime() const {
    return m_data && m_data->info.startDate > 0
               ? Datetime(static_cast<uint64_t>(m_data->info.startDate))
               : Datetime();
}
// An end date that is not positive, or is 99999999, comes back as a null date, so callers test for
// one thing only.
Datetime Stock::lastDatetime() const {
    return m_data && m_data->info.endDate > 0 && m_data->info.endDate != 99999999
               ? Datetime(static_cast<uint64_t>(m_data->info.endDate))
               : Datetime();
}
int Stock::precision() const { return m_data ? m_data->info.precision : 1; }
double Stock::tick() const { return m_data ? m_data->info.tick : 0.0; }
double Stock::tickValue() const { return m_data ? m_data->info.tickValue : 0.0; }
double Stock::minTradeNumber() const { return m_data ? m_data->info.minTradeNumber : 0.0; }
double Stock::maxTradeNumber() const { return m_data ? m_data->info.maxTradeNumber : 0.0; }
StockInfo Stock::info() const { return m_data ? m_data->info : StockInfo(); }

KData Stock::getKData(const KQuery& query) const { return KData(*this, query); }

// A null result means that no bars of this type are in memory and the driver may be asked. A list
// with start equal to end means that they are in memory but none fits the query, and then the
// driver must not be asked. The returned pointer keeps the list alive without the lock.
std::shared_ptr<const KRecordList> Stock::memoryRange(const KQuery& query, size_t& start,
                                                      size_t& end) const {
    if (!m_data) return nullptr;
    std::shared_ptr<const KRecordList> all;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        auto it = m_data->kdata.find(query.kType());
        if (it == m_data->kdata.end()) return nullptr;
        all = it->second;
    }
    if (!rangeOf(*all, query, start, end)) start = end = 0;
    return all;
}

// The recover type is checked first, so a bad one is reported whatever the state of the stock.
// Bars in memory win over the driver, and with neither the result is empty.
KRecordList Stock::getKRecordList(const KQuery& query) const {
    checkRecoverType(query.recoverType());
    if (!m_data) return {};
    size_t start = 0, end = 0;
    if (auto all = memoryRange(query, start, end)) {
        return KRecordList(all->begin() + static_cast<std::ptrdiff_t>(start),
                           all->begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::shared_ptr<DriverLender> driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        // The pointer is copied under the lock and used after it. The copy keeps the lender alive
        // should setKDataDriver replace it during the read.
        driver = m_data->driver;
    }
    if (!driver) return {};
    return driver->with([&](KDataDriver& d) { return d.getKRecordList(market(), code(), query); });
}

DatetimeList Stock::getDatetimeList(const KQuery& query) const {
    DatetimeList out;
    size_t start = 0, end = 0;
    if (auto all = memoryRange(query, start, end)) {
        out.reserve(end - start);
        for (size_t i = start; i < end; ++i) out.push_back((*all)[i].datetime);
        return out;
    }
    // The dates are those of unadjusted bars under any recover type.
    KQuery plain = query;
    plain.recoverType(KQuery::NO_RECOVER);
    // Every bar of a K-line type (a whole calendar) is asked of the driver
    // as the date query open on both sides, which holds the same bars: a
    // driver reads that in one go, where an index range has it count the
    // bars first.
    if (plain.queryType() == KQuery::INDEX && plain.start() == 0 && plain.isRightOpening() &&
        KQuery::isValidKType(plain.kType())) {
        plain = KQueryByDate(Datetime::min(), Null<Datetime>(), plain.kType());
    }
    for (const KRecord& r : getKRecordList(plain)) out.push_back(r.datetime);
    return out;
}

// A list in memory decides the count even when it is empty. One lock covers both looks, so the
// list and the driver are seen as of the same moment.
size_t Stock::getCount(const KQuery::KType& ktype) const {
    if (!m_data) return 0;
    std::shared_ptr<DriverLender> driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        auto it = m_data->kdata.find(ktype);
        if (it != m_data->kdata.end()) return it->second->size();
        driver = m_data->driver;
    }
    if (!driver) return 0;
    return driver->with([&](KDataDriver& d) { return d.getCount(market(), code(), ktype); });
}

// Gives the positions of the query's bars as [start, end). The caller's variables are written only
// when the answer is true, which is why a driver fills the local s and e instead.
bool Stock::getIndexRange(const KQuery& query, size_t& start, size_t& end) const {
    if (!m_data) return false;
    size_t s = 0, e = 0;
    if (memoryRange(query, s, e)) {
        if (s == e) return false;
        start = s;
        end = e;
        return true;
    }
    if (query.queryType() == KQuery::INDEX) {
        // Negative positions and open ends need the total number of bars, so it is asked for
        // first.
        return indexRange(query, getCount(query.kType()), start, end);
    }
    if (query.queryType() != KQuery::DATE) return false;
    std::shared_ptr<DriverLender> driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        driver = m_data->driver;
    }
    if (!driver) return false;
    // A driver may answer true with an empty range (the position where the
    // range would start); that is no range, as in memory.
    if (!driver->with(
            [&](KDataDriver& d) { return d.getIndexRangeByDate(market(), code(), query, s, e); }) ||
        s >= e) {
        return false;
    }
    start = s;
    end = e;
    return true;
}

TimeLineList Stock::getTimeLineList(const KQuery& query) const {
    if (!m_data) return {};
    std::shared_ptr<DriverLender> driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        if (m_data->haveTimeline) {
            // The slice is copied with the lock still held, because this list is a plain member
            // that setTimeLineList overwrites, unlike the shared bar lists.
            return sliceByQuery(m_data->timeline, query);
        }
        driver = m_data->driver;
    }
    if (!driver) return {};
    return driver->with([&](KDataDriver& d) { return d.getTimeLineList(market(), code(), query); });
}

// Works as getTimeLineList does, with the list and flag of the trades.
TransList Stock::getTransList(const KQuery& query) const {
    if (!m_data) return {};
    std::shared_ptr<DriverLender> driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        if (m_data->haveTrans) {
            return sliceByQuery(m_data->trans, query);
        }
        driver = m_data->driver;
    }
    if (!driver) return {};
    return driver->with([&](KDataDriver& d) { return d.getTransList(market(), code(), query); });
}

// Picks the weights from start up to, not including, end, in the order in which they were set; a
// null end is open. No driver is asked, so a stock without a weight list gives an empty result.
StockWeightList Stock::getWeight(const Datetime& start, const Datetime& end) const {
    StockWeightList out;
    if (!m_data) return out;
    std::shared_lock<std::shared_mutex> lock(m_data->mutex);
    for (const auto& w : m_data->weights) {
        if (w.datetime() >= start && (end.isNull() || w.datetime() < end)) out.push_back(w);
    }
    return out;
}

// Returns the closing price of the last bar at or before the date, or 0 when there is none.
double Stock::getMarketValue(const Datetime& date, const KQuery::KType& ktype) const {
    if (!m_data || date.isNull()) return 0.0;
    size_t start = 0, end = 0;
    // Date ranges leave out their end, so the end is moved on by one microsecond: for a date of
    // 10:00 the bar stamped 10:00 is then still inside.
    if (!getIndexRange(KQueryByDate(Datetime::min(), date + Microseconds(1), ktype), start, end)) {
        return 0.0;
    }
    // The range ends just past the wanted bar: an end of 120 reads positions [119, 120), one bar,
    // and not the whole history before it.
    const KRecordList last = getKRecordList(KQueryByIndex(int64_t(end) - 1, int64_t(end), ktype));
    return last.empty() ? 0.0 : last.back().closePrice;
}

namespace {

// Stock::barsVersion: moved on after each change, so that a reader that took
// the number before reading the bars sees a later one next time.
std::atomic<uint64_t> g_barsVersion{0};

// The release here pairs with the acquire in barsVersion: a thread that sees the new number also
// sees the bars stored before it. So call this after the change, not before.
void barsChanged() { g_barsVersion.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

// One counter serves all stocks and K-line types, so a change to one stock also moves the number
// for readers of the others.
uint64_t Stock::barsVersion() { return g_barsVersion.load(std::memory_order_acquire); }

void Stock::setKRecordList(const KQuery::KType& ktype, KRecordList records) {
    QVX_CHECK(m_data, "Null stock!");
    // Date queries search the list by halves and need it in order. The sort is stable, so bars
    // with the same time keep the order in which they were given.
    std::stable_sort(records.begin(), records.end(),
                     [](const KRecord& a, const KRecord& b) { return a.datetime < b.datetime; });
    // Sorting and wrapping happen before the lock is taken, so readers wait just for the pointer
    // to change.
    auto shared = std::make_shared<const KRecordList>(std::move(records));
    {
        std::unique_lock<std::shared_mutex> lock(m_data->mutex);
        m_data->kdata[ktype] = std::move(shared);
    }
    barsChanged();
}

// Follows the same preference as getKRecordList: once a list of this type is in memory, even an
// empty one, the driver is not used for it.
bool Stock::readsBarsThroughDriver(const KQuery::KType& ktype) const {
    if (!m_data) return false;
    std::shared_lock<std::shared_mutex> lock(m_data->mutex);
    return m_data->driver && !m_data->kdata.count(ktype);
}

// The records are kept in the order given. Date queries search them by halves, so they must come
// sorted by time.
void Stock::setTimeLineList(TimeLineList records) {
    QVX_CHECK(m_data, "Null stock!");
    std::unique_lock<std::shared_mutex> lock(m_data->mutex);
    m_data->timeline = std::move(records);
    m_data->haveTimeline = true;
}

// These too must come sorted by time. An empty list counts as set and stops the driver from being
// asked.
void Stock::setTransList(TransList records) {
    QVX_CHECK(m_data, "Null stock!");
    std::unique_lock<std::shared_mutex> lock(m_data->mutex);
    m_data->trans = std::move(records);
    m_data->haveTrans = true;
}

// Any order will do here, as getWeight looks at every entry.
void Stock::setWeightList(StockWeightList weights) {
    QVX_CHECK(m_data, "Null stock!");
    std::unique_lock<std::shared_mutex> lock(m_data->mutex);
    m_data->weights = std::move(weights);
}

// Returns the reports held, or reads them once through the base driver and keeps them. If the
// driver throws, nothing is stored and the next call asks again.
std::vector<HistoryFinanceInfo> Stock::getHistoryFinance() const {
    if (!m_data) return {};
    // Reads two guarded fields, so it must be called with the stock's mutex held. Having no base
    // driver also counts as known: there is nobody to ask.
    auto known = [this] { return m_data->haveFinance || !m_data->baseDriver; };
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        if (known()) return m_data->finance;
    }
    // One reader asks the driver; the others wait for its answer here, while
    // the stock's other data stay readable.
    std::lock_guard<std::mutex> loading(m_data->financeLoad);
    std::shared_ptr<BaseInfoDriver> driver;
    {
        std::shared_lock<std::shared_mutex> lock(m_data->mutex);
        // Looked at again, because the reader that was ahead may have stored the reports while
        // this one waited.
        if (known()) return m_data->finance;
        driver = m_data->baseDriver;
    }
    std::vector<HistoryFinanceInfo> reports =
        driver->getHistoryFinance(market(), code(), Datetime::min(), Null<Datetime>());
    std::unique_lock<std::shared_mutex> lock(m_data->mutex);
    // setHistoryFinance does not wait for the read above, so it may have stored reports in the
    // meantime; those stand and the ones just read are dropped.
    if (!m_data->haveFinance) {
        m_data->finance = std::move(reports);
        m_data->haveFinance = true;
    }
    return m_data->finance;
}

// Even an empty list counts as known, and the base driver is not asked after this.
void Stock::setHistoryFinance(std::vector<HistoryFinanceInfo> reports) {
    QVX_CHECK(m_data, "Null stock!");
    std::unique_lock<std::shared_mutex> lock(m_data->mutex);
    m_data->finance = std::move(reports);
    m_data->haveFinance = true;
}

// Reports already held are kept; the new driver serves only when none are known yet.
void Stock::setBaseInfoDriver(const std::shared_ptr<BaseInfoDriver>& driver) {
    QVX_CHECK(m_data, "Null stock!");
    std::unique_lock<std::shared_mutex> lock(m_data->mutex);
    m_data->baseDriver = driver;
}

// A null driver takes the present one away. Bars in memory stay and still come before the driver.
// The lender is looked up ahead of the stock's lock, so the two mutexes are not held together.
void Stock::setKDataDriver(const std::shared_ptr<KDataDriver>& driver) {
    QVX_CHECK(m_data, "Null stock!");
    std::shared_ptr<DriverLender> lender = driver ? DriverLender::of(driver) : nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(m_data->mutex);
        m_data->driver = std::move(lender);
    }
    barsChanged();
}

namespace {

// The stocks of a list by what reads them: for each reader (a driver
// lender, a base-information driver), the reader and the positions of its
// stocks in the list.
template <typename Reader>
using StocksByReader =
    std::map<const Reader*, std::pair<std::shared_ptr<Reader>, std::vector<size_t>>>;

std::vector<std::pair<std::string, std::string>> keysOf(const StockList& stks,
                                                        const std::vector<size_t>& at) {
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(at.size());
    for (size_t i : at) keys.emplace_back(stks[i].market(), stks[i].code());
    return keys;
}

}  // namespace

// Reads the bars of a date query ahead, one call for each lender where it can. m_bars has a slot
// for each stock, and one left empty makes get read that stock on its own, so a driver that fails
// here does not fail the constructor.
StockListKData::StockListKData(const StockList& stks, const KQuery& query)
    : m_stks(stks), m_query(query), m_bars(stks.size()) {
    // Bars to recover are left to each stock's own read.
    if (query.queryType() != KQuery::DATE || query.recoverType() != KQuery::NO_RECOVER) return;
    StocksByReader<DriverLender> readers;
    for (size_t i = 0; i < stks.size(); ++i) {
        const std::shared_ptr<Stock::Data>& data = stks[i].m_data;
        if (!data) continue;
        // Held just for this look at the stock; the reads below run without it.
        std::shared_lock<std::shared_mutex> lock(data->mutex);
        // Bars in memory are read from there.
        if (data->kdata.count(query.kType()) || !data->driver) continue;
        auto& reader = readers[data->driver.get()];
        reader.first = data->driver;
        reader.second.push_back(i);
    }
    for (auto& [_, reader] : readers) {
        // A driver's only stock is read now with its own read, the one
        // getKData would send later (a read of many stocks costs the server
        // more for one).
        if (reader.second.size() == 1) {
            const Stock& stk = stks[reader.second.front()];
            try {
                m_bars[reader.second.front()] =
                    std::make_shared<const KRecordList>(reader.first->with([&](KDataDriver& d) {
                        return d.getKRecordList(stk.market(), stk.code(), query);
                    }));
            } catch (...) {
                // get() reads it again, and throws as getKData does.
            }
            continue;
        }
        const auto keys = keysOf(stks, reader.second);
        std::unordered_map<std::string, KRecordList> read;
        bool done = false;
        try {
            done = reader.first->with(
                [&](KDataDriver& d) { return d.getKRecordListOfStocks(keys, query, read); });
        } catch (...) {
            done = false;  // the stocks read on their own
        }
        // Whatever the driver put into the map before it failed is dropped, so a partial answer is
        // not taken for a full one.
        if (!done) continue;
        // A stock listed twice shares its bars.
        std::unordered_map<std::string, std::shared_ptr<const KRecordList>> bars;
        for (size_t i : reader.second) {
            const std::string& key = stks[i].market_code();
            // The bars are moved out of the answer the first time, so a second entry of the same
            // stock must find them here and not in the emptied list.
            auto made = bars.find(key);
            if (made == bars.end()) {
                auto it = read.find(key);
                // A stock that the answer does not name keeps its empty slot; get then reads it,
                // where having no bars and not being answered can be told apart.
                if (it == read.end()) continue;
                made = bars.emplace(key, std::make_shared<const KRecordList>(std::move(it->second)))
                           .first;
            }
            m_bars[i] = made->second;
        }
    }
}

// The position must be below the size of the list; it is not checked.
KData StockListKData::get(size_t i) const {
    if (m_bars[i]) return KData::fromDriverBars(m_stks[i], m_query, m_bars[i]);
    return m_stks[i].getKData(m_query);
}

KData StockListKData::get(size_t i, const KQuery& within) const {
    // The bars held serve when the wanted window lies within theirs. With days 10 to 20 held, 12
    // to 15 is cut from them, while 12 to 25 or 12 with an open end goes to the stock itself. An
    // open end can be served only if the held range is open too.
    const bool inside =
        m_bars[i] && within.queryType() == KQuery::DATE && within.kType() == m_query.kType() &&
        within.recoverType() == KQuery::NO_RECOVER &&
        m_query.startDatetime() <= within.startDatetime() &&
        (m_query.endDatetime().isNull() ||
         (!within.endDatetime().isNull() && within.endDatetime() <= m_query.endDatetime()));
    if (!inside) return m_stks[i].getKData(within);
    // The bars of the range, as a read of it gives them (rangeOf: a date
    // window holds a bar from its start up to, not including, its end).
    size_t start = 0, end = 0;
    if (!rangeOf(*m_bars[i], within, start, end)) start = end = 0;
    return KData::fromDriverBars(
        m_stks[i], within,
        std::make_shared<const KRecordList>(m_bars[i]->begin() + std::ptrdiff_t(start),
                                            m_bars[i]->begin() + std::ptrdiff_t(end)));
}

// Counts the stocks whose bars the constructor read, including those read alone as the only stock
// of their driver.
size_t StockListKData::readTogether() const {
    return size_t(std::count_if(m_bars.begin(), m_bars.end(),
                                [](const std::shared_ptr<const KRecordList>& b) { return !!b; }));
}

// Fills the finance reports of many stocks with one read for each base driver. Stocks that already
// have reports are passed over, and those not served here are read by getHistoryFinance when
// needed.
void Stock::loadHistoryFinance(const std::vector<Stock>& stks) {
    StocksByReader<BaseInfoDriver> readers;
    for (size_t i = 0; i < stks.size(); ++i) {
        const std::shared_ptr<Data>& data = stks[i].m_data;
        if (!data) continue;
        std::shared_lock<std::shared_mutex> lock(data->mutex);
        if (data->haveFinance || !data->baseDriver) continue;
        auto& reader = readers[data->baseDriver.get()];
        reader.first = data->baseDriver;
        reader.second.push_back(i);
    }
    for (auto& [_, reader] : readers) {
        // A driver's only stock gains nothing from a group read and is left to its own.
        if (reader.second.size() < 2) continue;
        const auto keys = keysOf(stks, reader.second);
        std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> read;
        bool done = false;
        try {
            // The range getHistoryFinance reads.
            done = reader.first->getHistoryFinanceOfStocks(keys, Datetime::min(), Null<Datetime>(),
                                                           read);
        } catch (...) {
            done = false;  // the stocks read on their own on need
        }
        if (!done) continue;
        for (size_t i : reader.second) {
            auto it = read.find(stks[i].market_code());
            if (it == read.end()) continue;
            Data& data = *stks[i].m_data;
            // The same order as in getHistoryFinance, financeLoad before the mutex; taking them
            // the other way round could lock two threads against each other.
            std::lock_guard<std::mutex> loading(data.financeLoad);
            std::unique_lock<std::shared_mutex> lock(data.mutex);
            // No lock was held during the read, so the stock may have got its reports or another
            // driver since. Either way this answer no longer applies.
            if (data.haveFinance || data.baseDriver != reader.first) continue;
            // Copied and not moved, since two separate stocks in the list may have the same market
            // code and need the same reports.
            data.finance = it->second;
            data.haveFinance = true;
        }
    }
}

// Two stocks are the same when they share their data or have the same market code, whatever their
// other fields say. A null stock equals only another null one.
bool Stock::operator==(const Stock& s) const {
    if (m_data == s.m_data) return true;
    if (!m_data || !s.m_data) return false;
    return m_data->market_code == s.m_data->market_code;
}

bool Stock::operator<(const Stock& s) const { return market_code() < s.market_code(); }

std::string Stock::str() const {
    if (!m_data) return "Stock(Null)";
    return fmt::format("Stock({}, {}, {})", market(), code(), name());
}

std::ostream& operator<<(std::ostream& os, const Stock& s) { return os << s.str(); }

Stock getStock(const std::string& market_code) {
    return StockManager::instance().getStock(market_code);
}

}  // namespace qvx
