// Stock: a copyable handle to a stock's shared data. Its bars come from an
// in-memory store filled by tests or loaders, or from the K-data driver the
// stock manager attached; reads are safe from many threads at once.
#pragma once

#include "quanvex/BaseInfo.h"
#include "quanvex/KQuery.h"
#include "quanvex/KRecord.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace qvx {

class BaseInfoDriver;
class KData;
class KDataDriver;

class QVX_API Stock {
public:
    Stock() = default;  // null
    Stock(const std::string& market, const std::string& code, const std::string& name = "");
    explicit Stock(const StockInfo& info);

    bool isNull() const { return !m_data; }
    const std::string& market() const;
    const std::string& code() const;
    // Market then code without separator, as "SH600000".
    const std::string& market_code() const;
    const std::string& name() const;
    uint32_t type() const;
    bool valid() const;
    Datetime startDatetime() const;
    Datetime lastDatetime() const;
    int precision() const;
    double tick() const;
    double tickValue() const;
    double minTradeNumber() const;
    double maxTradeNumber() const;
    StockInfo info() const;

    KData getKData(const KQuery& query) const;
    KRecordList getKRecordList(const KQuery& query) const;
    DatetimeList getDatetimeList(const KQuery& query) const;
    size_t getCount(const KQuery::KType& ktype = KQuery::DAY) const;
    // [start, end) of the query's bars in the stock's whole list of that
    // type; false when there are none.
    bool getIndexRange(const KQuery& query, size_t& start, size_t& end) const;
    TimeLineList getTimeLineList(const KQuery& query) const;
    TransList getTransList(const KQuery& query) const;
    StockWeightList getWeight(const Datetime& start = Datetime::min(),
                              const Datetime& end = Null<Datetime>()) const;
    // The value of one unit of the stock at the date: the close of the last
    // bar of ktype dated at or before it (a day bar counts from its 00:00
    // stamp on). 0 for a Null date, a null stock or no such bar.
    double getMarketValue(const Datetime& date, const KQuery::KType& ktype) const;
    // The stock's finance reports; FINANCE reads them. Those set with
    // setHistoryFinance, in the order set; else, when the stock manager
    // attached a base-information driver, the driver's reports of the stock
    // (by report date), read once on first need and kept.
    std::vector<HistoryFinanceInfo> getHistoryFinance() const;

    // The in-memory store: bars of one type (kept sorted by date), weights.
    void setKRecordList(const KQuery::KType& ktype, KRecordList records);
    void setTimeLineList(TimeLineList records);
    void setTransList(TransList records);
    void setWeightList(StockWeightList weights);
    void setHistoryFinance(std::vector<HistoryFinanceInfo> reports);
    // Reads the finance reports of those stocks that have not read theirs
    // yet (getHistoryFinance) in one read per base-information driver
    // (BaseInfoDriver::getAllHistoryFinance), a stand-in's choice: such a
    // stock then keeps its reports of that read (none when the read has
    // none of it), as it keeps those it reads on its own. A read that throws
    // leaves the stocks to read their own on need.
    static void loadHistoryFinance(const std::vector<Stock>& stks);
    // Types without in-memory bars are read through this driver.
    void setKDataDriver(const std::shared_ptr<KDataDriver>& driver);
    // Whether the stock's bars of ktype are read through its K-data driver
    // (it keeps none of that type in memory and has a driver).
    bool readsBarsThroughDriver(const KQuery::KType& ktype) const;
    // A number that changes whenever any stock's in-memory bars or K-data
    // driver change (setKRecordList, setKDataDriver), a stand-in's choice:
    // who keeps what it computed from bars in memory knows by it that they
    // are as they were, without reading them. Read it before reading the
    // bars. Bars read through a driver are not covered: only the driver's
    // source knows when they change.
    static uint64_t barsVersion();
    // The source of the finance reports (see getHistoryFinance).
    void setBaseInfoDriver(const std::shared_ptr<BaseInfoDriver>& driver);

    bool operator==(const Stock& s) const;
    bool operator!=(const Stock& s) const { return !(*this == s); }
    bool operator<(const Stock& s) const;

    std::string str() const;

    struct Data;

private:
    friend class KData;
    friend class StockListKData;
    // The in-memory list of the query's type, when the stock keeps one, and
    // [start, end) of the query's bars in it (start == end when none).
    std::shared_ptr<const KRecordList> memoryRange(const KQuery& query, size_t& start,
                                                   size_t& end) const;

    std::shared_ptr<Data> m_data;
};

using StockList = std::vector<Stock>;

// The K data of one query for many stocks, a stand-in's choice (the host
// reads a stock's bars through its driver one stock at a time): the bars of
// the stocks whose K-data driver has a read of many stocks at once
// (KDataDriver::getKRecordListOfStocks) come in that one read per driver,
// made here, for a date query without recovery; a driver's only stock comes
// in its own read, made here too. get(i) gives what
// stks[i].getKData(query) gives: from that read, or, for a stock with bars
// in memory, with no driver, whose driver has no such read or whose read
// failed, and for any other query, by reading it then, on its own (which
// throws as getKData does). The list must outlive this object.
class QVX_API StockListKData {
public:
    StockListKData(const StockList& stks, const KQuery& query);
    KData get(size_t i) const;
    // What stks[i].getKData(within) gives, for a date query of the same
    // type without recovery whose range lies within this one's: the bars of
    // the read beforehand that lie in its range, or its own read.
    KData get(size_t i, const KQuery& within) const;
    // How many stocks came in the read beforehand.
    size_t readTogether() const;

private:
    const StockList& m_stks;
    KQuery m_query;
    std::vector<std::shared_ptr<const KRecordList>> m_bars;  // null: read on its own
};

QVX_API std::ostream& operator<<(std::ostream& os, const Stock& s);

// The stock of that market code in the stock manager, or null.
QVX_API Stock getStock(const std::string& market_code);

}  // namespace qvx

template <>
struct fmt::formatter<qvx::Stock> : fmt::ostream_formatter {};
