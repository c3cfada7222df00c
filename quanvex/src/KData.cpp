// KData: views of a stock's bars, and the widening of a span to whole periods.
#include "quanvex/KData.h"

#include "quanvex/KLinePeriods.h"

#include <algorithm>
#include <mutex>

namespace qvx {

// A once_flag can be neither copied nor moved, so it sits behind a shared_ptr. KData copies that
// hold the same pointer then share one lookup and its result.
struct KData::DriverPosition {
    std::once_flag once;
    size_t start = 0;
};

KData::KData(const Stock& stock, const KQuery& query) : m_stock(stock), m_query(query) {
    // Runs before the null check, so a recover type other than NO_RECOVER throws even for a null
    // stock.
    checkRecoverType(query.recoverType());
    if (stock.isNull()) return;
    size_t start = 0, end = 0;
    // The view keeps the whole list alive through m_records and points into it. With start 100 and
    // end 130, m_begin is bar 100, m_size is 30 and m_startPos is 100.
    if (auto all = stock.memoryRange(query, start, end)) {
        if (start == end) return;
        m_records = std::move(all);
        m_begin = m_records->data() + start;
        m_size = end - start;
        m_startPos = start;
        return;
    }
    // This list holds only the query's bars, so it can't tell where they lie in the stock's full
    // series. startPos() asks for that on first use.
    m_records = std::make_shared<const KRecordList>(stock.getKRecordList(query));
    m_begin = m_records->data();
    m_size = m_records->size();
    m_driverPosition = std::make_shared<DriverPosition>();
}

KData KData::fromDriverBars(const Stock& stock, const KQuery& query,
                            std::shared_ptr<const KRecordList> bars) {
    QVX_CHECK(bars, "no bars");
    KData k;
    k.m_stock = stock;
    k.m_query = query;
    k.m_records = std::move(bars);
    k.m_begin = k.m_records->data();
    k.m_size = k.m_records->size();
    k.m_driverPosition = std::make_shared<DriverPosition>();
    return k;
}

KData KData::fromArchive(const Stock& stock, const KQuery& query) {
    // The constructor would throw for such a query. This returns an empty view instead and leaves
    // the throw to checkPrices().
    if (query.recoverType() == KQuery::NO_RECOVER) return KData(stock, query);
    KData k;
    k.m_stock = stock;
    k.m_query = query;
    k.m_pricesRefused = true;
    return k;
}

void KData::checkPrices() const {
    if (m_pricesRefused) checkRecoverType(m_query.recoverType());
}

size_t KData::startPos() const {
    if (!m_driverPosition) return m_startPos;
    // A throwing driver leaves the flag unset: the next call asks again.
    std::call_once(m_driverPosition->once, [this] {
        size_t start = 0, end = 0;
        // A lookup that finds no range settles on 0, and later calls do not repeat it.
        m_driverPosition->start = m_stock.getIndexRange(m_query, start, end) ? start : 0;
    });
    return m_driverPosition->start;
}

// m_begin and m_size read m_records, so the class must declare m_records before them: members
// initialise in declaration order.
KData::KData(const Stock& stock, const KQuery& query, KRecordList records, size_t startPos)
    : m_stock(stock), m_query(query),
      m_records(std::make_shared<const KRecordList>(std::move(records))),
      m_begin(m_records->data()), m_size(m_records->size()), m_startPos(startPos) {}

const KRecord& KData::getKRecord(size_t pos) const {
    QVX_CHECK(pos < m_size, "index out of range: {}", pos);
    return m_begin[pos];
}

DatetimeList KData::getDatetimeList() const {
    DatetimeList out;
    out.reserve(m_size);
    for (const KRecord& r : *this) out.push_back(r.datetime);
    return out;
}

KQuery KData::getOtherQueryByDate(const Datetime& start, const Datetime& end,
                                  const KQuery::KType& ktype) const {
    const KQuery::KType& own = m_query.kType();
    Datetime first = start;
    if (!start.isNull()) {
        // Taking both types' spans covers whole bars of each. From MIN to MIN5, 09:38 to 09:42
        // becomes 09:36:00 up to, but not including, 09:46:00.
        first = std::min({start, getBarSpan(own, start).first, getBarSpan(ktype, start).first});
    }
    Datetime past;  // Null: open
    if (!end.isNull()) {
        const Datetime last =
            std::max({end, getBarSpan(own, end).second, getBarSpan(ktype, end).second});
        // Up to the last moment plus one microsecond: by windowSecond the
        // window then holds a bar stamped at that moment on every road.
        past = last + Microseconds(1);
    }
    return KQueryByDate(first, past, ktype, m_query.recoverType());
}

KData KData::getKData(const KQuery::KType& ktype) const {
    if (m_stock.isNull()) return KData();
    if (ktype == m_query.kType()) return *this;
    if (empty()) {
        // Index positions count bars of the view's own type and mean nothing in another, so an
        // empty index view stays empty. A date query can pass its bounds on unchanged.
        if (m_query.queryType() != KQuery::DATE) {
            return KData(m_stock, KQueryByIndex(0, 0, ktype, m_query.recoverType()));
        }
        return m_stock.getKData(KQueryByDate(m_query.startDatetime(), m_query.endDatetime(), ktype,
                                             m_query.recoverType()));
    }
    return m_stock.getKData(getOtherQueryByDate(front().datetime, back().datetime, ktype));
}

// Bars are not compared: equal stock and query are enough, whichever way the records were loaded.
bool KData::operator==(const KData& k) const {
    return m_stock == k.m_stock && m_query == k.m_query;
}

}  // namespace qvx
