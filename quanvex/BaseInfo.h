// Base-information records: what the base-information driver reads for the
// host's market model.
#pragma once

#include "quanvex/Datetime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

// Carries base information as plain values: StockInfo, HistoryFinanceInfo and ZhBond10 have open
// fields for a reader to fill, while the type, weight and market classes take their values in the
// constructor and offer getters. The types share no state and check none of their arguments.
// Defaults carry meaning: type 0xFFFFFFFF marks a stock type as not found, and a default
// MarketInfo serves as the null market.
struct QVX_API StockInfo {
    std::string market;
    std::string code;
    std::string name;
    uint32_t type = 0xFFFFFFFF;
    int32_t valid = 0;
    // Both dates are plain integers here, unlike the Datetime members of the other records, so a
    // user has to convert them.
    int64_t startDate = 0;
    int64_t endDate = 0;
    int32_t precision = 1;
    double tick = 0.0;
    double tickValue = 0.0;
    double minTradeNumber = 0.0;
    double maxTradeNumber = 0.0;
};

class QVX_API StockTypeInfo {
public:
    // The default means "not found".
    StockTypeInfo() = default;
    // Tick and tick value, like the two trade limits, are neighbouring doubles, so swapped
    // arguments compile without a warning.
    StockTypeInfo(uint32_t type, const std::string& description, double tick, double tickValue,
                  int precision, double minTradeNumber, double maxTradeNumber)
        : m_type(type), m_description(description), m_tick(tick), m_tickValue(tickValue),
          m_precision(precision), m_minTradeNumber(minTradeNumber),
          m_maxTradeNumber(maxTradeNumber) {}

    uint32_t type() const { return m_type; }
    // Returns a reference into this object, so it must not be kept longer than the object lives.
    const std::string& description() const { return m_description; }
    double tick() const { return m_tick; }
    double tickValue() const { return m_tickValue; }
    int precision() const { return m_precision; }
    double minTradeNumber() const { return m_minTradeNumber; }
    double maxTradeNumber() const { return m_maxTradeNumber; }
    // Looks at the type alone, so an object built with 0xFFFFFFFF counts as null whatever its
    // other values are.
    bool isNull() const { return m_type == 0xFFFFFFFF; }

private:
    uint32_t m_type = 0xFFFFFFFF;
    std::string m_description;
    double m_tick = 0.0;
    double m_tickValue = 0.0;
    // The default is 0 here but 1 in StockInfo, so the two defaults are not interchangeable.
    int m_precision = 0;
    double m_minTradeNumber = 0.0;
    double m_maxTradeNumber = 0.0;
};

class QVX_API StockWeight {
public:
    StockWeight() = default;
    // Sets the date and leaves all eight figures at 0.0. Being explicit, it keeps a bare Datetime
    // from turning into a weight unnoticed.
    explicit StockWeight(const Datetime& d) : m_datetime(d) {}
    // Eight doubles in a row: the compiler cannot detect a wrong order, so callers must follow the
    // order of the members.
    StockWeight(const Datetime& d, double countAsGift, double countForSell, double priceForSell,
                double bonus, double increasement, double totalCount, double freeCount,
                double suogu)
        : m_datetime(d), m_countAsGift(countAsGift), m_countForSell(countForSell),
          m_priceForSell(priceForSell), m_bonus(bonus), m_increasement(increasement),
          m_totalCount(totalCount), m_freeCount(freeCount), m_suogu(suogu) {}

    Datetime datetime() const noexcept { return m_datetime; }
    double countAsGift() const { return m_countAsGift; }
    double countForSell() const { return m_countForSell; }
    double priceForSell() const { return m_priceForSell; }
    double bonus() const { return m_bonus; }
    double increasement() const { return m_increasement; }
    double totalCount() const { return m_totalCount; }
    double freeCount() const { return m_freeCount; }
    double suogu() const { return m_suogu; }

    // Compares the date and all eight figures exactly, without tolerance: 0.1 + 0.2 differs from
    // 0.3, and a weight holding a NaN is not even equal to itself. A new member has to be added
    // here too.
    bool operator==(const StockWeight& w) const {
        return m_datetime == w.m_datetime && m_countAsGift == w.m_countAsGift &&
               m_countForSell == w.m_countForSell && m_priceForSell == w.m_priceForSell &&
               m_bonus == w.m_bonus && m_increasement == w.m_increasement &&
               m_totalCount == w.m_totalCount && m_freeCount == w.m_freeCount &&
               m_suogu == w.m_suogu;
    }

private:
    Datetime m_datetime;
    double m_countAsGift = 0.0;
    double m_countForSell = 0.0;
    double m_priceForSell = 0.0;
    double m_bonus = 0.0;
    double m_increasement = 0.0;
    double m_totalCount = 0.0;
    double m_freeCount = 0.0;
    double m_suogu = 0.0;
};
using StockWeightList = std::vector<StockWeight>;

class QVX_API MarketInfo {
public:
    MarketInfo() = default;
    // Four strings and then four time spans stand side by side, the spans as open and close of the
    // first session, then of the second.
    MarketInfo(const std::string& market, const std::string& name, const std::string& description,
               const std::string& code, const Datetime& lastDate, const TimeDelta& openTime1,
               const TimeDelta& closeTime1, const TimeDelta& openTime2, const TimeDelta& closeTime2)
        : m_market(market), m_name(name), m_description(description), m_code(code),
          m_lastDate(lastDate), m_openTime1(openTime1), m_closeTime1(closeTime1),
          m_openTime2(openTime2), m_closeTime2(closeTime2) {}

    const std::string& market() const { return m_market; }
    const std::string& name() const { return m_name; }
    const std::string& description() const { return m_description; }
    const std::string& code() const { return m_code; }
    Datetime lastDate() const { return m_lastDate; }
    TimeDelta openTime1() const { return m_openTime1; }
    TimeDelta closeTime1() const { return m_closeTime1; }
    TimeDelta openTime2() const { return m_openTime2; }
    TimeDelta closeTime2() const { return m_closeTime2; }

    // Markets compare by their key.
    bool operator==(const MarketInfo& m) const { return m_market == m.m_market; }
    // Must stay the opposite of ==. Two records with the same key but different last dates count
    // as equal, so comparing them does not reveal an updated market.
    bool operator!=(const MarketInfo& m) const { return m_market != m.m_market; }

private:
    std::string m_market;
    std::string m_name;
    std::string m_description;
    std::string m_code;
    Datetime m_lastDate;
    TimeDelta m_openTime1, m_closeTime1, m_openTime2, m_closeTime2;
};

// Lets Null<MarketInfo>() stand where a MarketInfo is expected. As equality looks at the key
// alone, comparing with it tests the key and ignores the other members.
template <>
struct Null<MarketInfo> {
    operator MarketInfo() const { return MarketInfo(); }
};

struct QVX_API HistoryFinanceInfo {
    Datetime fileDate;
    Datetime reportDate;
    // Four-byte values, filled by a raw byte copy of the stored blob.
    std::vector<float> values;

    HistoryFinanceInfo() = default;
    HistoryFinanceInfo(const HistoryFinanceInfo&) = default;
    // noexcept lets a growing std::vector move these records instead of copying their values. The
    // move operations are declared explicitly because the declared copy operations and destructor
    // would otherwise suppress them.
    HistoryFinanceInfo(HistoryFinanceInfo&&) noexcept = default;
    HistoryFinanceInfo& operator=(const HistoryFinanceInfo&) = default;
    HistoryFinanceInfo& operator=(HistoryFinanceInfo&&) noexcept = default;
    ~HistoryFinanceInfo() = default;
};

// A default object has value 0.0, which a real value of zero would match, so the date has to tell
// them apart.
struct QVX_API ZhBond10 {
    Datetime date;
    double value = 0.0;
    ZhBond10() = default;
    ZhBond10(const Datetime& d, double v) : date(d), value(v) {}
};

}  // namespace qvx
