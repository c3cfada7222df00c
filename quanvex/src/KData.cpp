#include "quanvex/KData.h"

namespace qvx {

KData::KData(const Stock& stock, const KQuery& query) : m_stock(stock), m_query(query) {
    if (stock.isNull()) return;
    size_t start = 0, end = 0;
    bool have = stock.getIndexRange(query, start, end);
    m_startPos = have ? start : 0;
    m_records = std::make_shared<const KRecordList>(stock.getKRecordList(query));
}

KData::KData(const Stock& stock, const KQuery& query, KRecordList records, size_t startPos)
    : m_stock(stock), m_query(query),
      m_records(std::make_shared<const KRecordList>(std::move(records))), m_startPos(startPos) {}

const KRecord& KData::getKRecord(size_t pos) const {
    QVX_CHECK(m_records && pos < m_records->size(), "index out of range: {}", pos);
    return (*m_records)[pos];
}

DatetimeList KData::getDatetimeList() const {
    DatetimeList out;
    if (!m_records) return out;
    out.reserve(m_records->size());
    for (const auto& r : *m_records) out.push_back(r.datetime);
    return out;
}

bool KData::operator==(const KData& k) const {
    return m_stock == k.m_stock && m_query == k.m_query;
}

}  // namespace qvx
