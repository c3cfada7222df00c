// KData: the bars of one stock for one query, shared read-only.
#pragma once

#include "quanvex/Stock.h"

#include <memory>

namespace qvx {

class QVX_API KData {
public:
    // No context: a null stock and no bars.
    KData() = default;
    // Loads the query's bars of the stock.
    KData(const Stock& stock, const KQuery& query);
    // Bars given by the caller, as fixtures and buffers do; startPos is their
    // position in the stock's whole list.
    KData(const Stock& stock, const KQuery& query, KRecordList records, size_t startPos = 0);

    bool empty() const { return !m_records || m_records->empty(); }
    size_t size() const { return m_records ? m_records->size() : 0; }
    const KRecord& operator[](size_t pos) const { return (*m_records)[pos]; }
    const KRecord& getKRecord(size_t pos) const;
    const KRecord& front() const { return m_records->front(); }
    const KRecord& back() const { return m_records->back(); }
    const KRecord* data() const { return m_records ? m_records->data() : nullptr; }
    DatetimeList getDatetimeList() const;
    const Stock& getStock() const { return m_stock; }
    const KQuery& getQuery() const { return m_query; }
    size_t startPos() const { return m_startPos; }
    size_t lastPos() const { return empty() ? m_startPos : m_startPos + size() - 1; }
    size_t endPos() const { return m_startPos + size(); }

    // Same stock and same query: an empty KData of a real stock differs
    // from the default one.
    bool operator==(const KData& k) const;
    bool operator!=(const KData& k) const { return !(*this == k); }

private:
    Stock m_stock;
    KQuery m_query;
    std::shared_ptr<const KRecordList> m_records;
    size_t m_startPos = 0;
};

}  // namespace qvx
