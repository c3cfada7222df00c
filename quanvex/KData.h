// KData: the bars of one stock for one query, shared read-only. A KData of
// bars the stock keeps in memory is a view into the stock's list (no copy);
// bars read through a driver are held by the KData itself.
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
    // The bars that the stock's K-data driver gave for the query, read
    // beforehand (StockListKData): the same KData as KData(stock, query)
    // reading them then, whose position is asked when first needed.
    static KData fromDriverBars(const Stock& stock, const KQuery& query,
                                std::shared_ptr<const KRecordList> bars);
    // The K data of a stock and query read back from an archive (stand-in's
    // choice): KData(stock, query), except that a recover type this host
    // does not compute (checkRecoverType) is not refused here, so that a
    // stored formula on adjusted K data can be read, inspected and saved
    // again. Such a KData keeps its stock and query and holds no bars;
    // checkPrices, which the indicator engine calls before it computes on
    // a context and the K-line views before they read one, raises the
    // refusal.
    static KData fromArchive(const Stock& stock, const KQuery& query);
    // Throws the recover type's refusal when this KData holds no bars
    // because its recover type is not computed (fromArchive); else nothing.
    void checkPrices() const;

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    const KRecord& operator[](size_t pos) const { return m_begin[pos]; }
    const KRecord& getKRecord(size_t pos) const;
    const KRecord& front() const { return m_begin[0]; }
    const KRecord& back() const { return m_begin[m_size - 1]; }
    // Contiguous; null when empty.
    const KRecord* data() const { return m_size ? m_begin : nullptr; }
    const KRecord* begin() const { return m_begin; }
    const KRecord* end() const { return m_begin + m_size; }
    DatetimeList getDatetimeList() const;
    const Stock& getStock() const { return m_stock; }
    const KQuery& getQuery() const { return m_query; }
    // Positions of the first and last bar in the stock's whole list of the
    // query's type; both are the start position when there are no bars. Bars
    // read through a driver ask it for their position when it is first
    // needed (a count the server runs, which a read into a frame never
    // needs); copies share that answer.
    size_t startPos() const;
    size_t lastPos() const { return empty() ? startPos() : startPos() + m_size - 1; }
    size_t endPos() const { return startPos() + m_size; }

    // The same stock's bars of ktype over whole periods: from the start of
    // the period that holds the first bar to the end of the period that holds
    // the last one, the periods being those of this KData's own type and of
    // ktype (quanvex/KLinePeriods.h). So a daily KData gets every minute bar
    // of its last day, a weekly one (stamped on Friday) the days from its
    // week's Monday, and a minute KData the day bars of its days. The same
    // type gives this KData; a null stock gives KData(); with no bars it is
    // the stock's ktype bars of a date query's range, or none.
    KData getKData(const KQuery::KType& ktype) const;

    // The date query of ktype (with this KData's recover type) that covers
    // whole periods from the bar dated start to the bar dated end, both of
    // this KData's type, in the same sense as getKData. A Null end leaves the
    // query open.
    KQuery getOtherQueryByDate(const Datetime& start, const Datetime& end,
                               const KQuery::KType& ktype) const;

    // Same stock and same query: an empty KData of a real stock differs
    // from the default one.
    bool operator==(const KData& k) const;
    bool operator!=(const KData& k) const { return !(*this == k); }

private:
    Stock m_stock;
    KQuery m_query;
    // Keeps the bars alive: the stock's whole list, or this KData's own.
    std::shared_ptr<const KRecordList> m_records;
    const KRecord* m_begin = nullptr;
    size_t m_size = 0;
    size_t m_startPos = 0;
    // Set for bars read through a driver: their position, asked once.
    struct DriverPosition;
    std::shared_ptr<DriverPosition> m_driverPosition;
    // Set by fromArchive for a recover type that is not computed.
    bool m_pricesRefused = false;
};

}  // namespace qvx
