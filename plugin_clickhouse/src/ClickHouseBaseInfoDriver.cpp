// ClickHouseBaseInfoDriver: set-up, the shared query frame and the fourteen
// queries of the base-information tables.
//
// Each query builds its SQL, borrows a pooled connection and converts every
// block as it arrives straight into its result. The server ends each result
// with a block of no columns and no rows, and starts it with a header block
// of no rows, so every row callback returns at once for a block without rows.
// When the connection reruns a broken select, the result collected by the
// failed run is dropped first, so each stored row is kept once.
#include "ClickHouseBaseInfoDriver.h"
#include "DriverConnectParameter.h"

#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/utilities/ParameterAccessors.h"

#include <boost/lexical_cast.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>

namespace qvx {

namespace {

// Base-information pools keep up to this many idle connections.
constexpr size_t kMaxIdleConnections = 100;

// A result column as its exact client class; another ClickHouse type fails
// the query with a message that names both types.
template <typename ColumnT>
std::shared_ptr<ColumnT> columnAs(const clickhouse::Block& block, size_t i,
                                  const char* expected) {
    const clickhouse::ColumnRef& col = block[i];
    auto typed = col->As<ColumnT>();
    if (!typed) {
        throw clickhouse::ValidationError(
          fmt::format("column {} ({}) is {}, expected {}", i, block.GetColumnName(i),
                      col->Type()->GetName(), expected));
    }
    return typed;
}

std::shared_ptr<clickhouse::ColumnString> stringColumn(const clickhouse::Block& b, size_t i) {
    return columnAs<clickhouse::ColumnString>(b, i, "String");
}
std::shared_ptr<clickhouse::ColumnInt32> int32Column(const clickhouse::Block& b, size_t i) {
    return columnAs<clickhouse::ColumnInt32>(b, i, "Int32");
}
std::shared_ptr<clickhouse::ColumnInt64> int64Column(const clickhouse::Block& b, size_t i) {
    return columnAs<clickhouse::ColumnInt64>(b, i, "Int64");
}
std::shared_ptr<clickhouse::ColumnFloat64> float64Column(const clickhouse::Block& b, size_t i) {
    return columnAs<clickhouse::ColumnFloat64>(b, i, "Float64");
}

// A YYYYMMDD number of an Int32 column, widened with its sign.
Datetime dateOf(int32_t ymd) { return Datetime(static_cast<int64_t>(ymd)); }

// Dates of a range clamped to what the tables can hold.
Datetime lowerBound(const Datetime& start) {
    return start.isNull() || start < CH_MIN_DATETIME ? CH_MIN_DATETIME : start;
}
Datetime upperBound(const Datetime& end) {
    return end.isNull() || CH_MAX_DATETIME < end ? CH_MAX_DATETIME : end;
}

// The value list of a history-finance report: its four-byte elements laid
// end to end as the machine stores them; bytes past the last whole element
// are not used.
void readFinanceValues(std::string_view cell, std::vector<float>& values) {
    static_assert(sizeof(float) == 4, "history-finance values are four bytes each");
    const size_t n = cell.size() / sizeof(float);
    values.resize(n);
    if (n > 0) std::memcpy(values.data(), cell.data(), n * sizeof(float));
}

// The market's trading sessions and facts, from the nine columns that start
// at `first` (market key excluded). Later session columns are converted first.
MarketInfo marketOf(const clickhouse::Block& block, size_t row, size_t first,
                    const std::string* marketKey) {
    const TimeDelta closeTime2 = _transTimeDelta(
      static_cast<uint64_t>(static_cast<int64_t>(int32Column(block, first + 7)->At(row))));
    const TimeDelta openTime2 = _transTimeDelta(
      static_cast<uint64_t>(static_cast<int64_t>(int32Column(block, first + 6)->At(row))));
    const TimeDelta closeTime1 = _transTimeDelta(
      static_cast<uint64_t>(static_cast<int64_t>(int32Column(block, first + 5)->At(row))));
    const TimeDelta openTime1 = _transTimeDelta(
      static_cast<uint64_t>(static_cast<int64_t>(int32Column(block, first + 4)->At(row))));
    const Datetime lastDate = dateOf(int32Column(block, first + 3)->At(row));
    const std::string code(stringColumn(block, first + 2)->At(row));
    const std::string description(stringColumn(block, first + 1)->At(row));
    const std::string name(stringColumn(block, first)->At(row));
    const std::string market =
      marketKey ? *marketKey : std::string(stringColumn(block, first - 1)->At(row));
    return MarketInfo(market, name, description, code, lastDate, openTime1, closeTime1,
                      openTime2, closeTime2);
}

StockWeight weightOf(const clickhouse::Block& block, size_t row, size_t dateCol) {
    const Datetime date = dateOf(int32Column(block, dateCol)->At(row));
    auto value = [&](size_t offset) { return float64Column(block, dateCol + offset)->At(row); };
    return StockWeight(date, value(1) / 10000.0, value(2) / 10000.0, value(3) / 1000.0,
                       value(4) / 1000.0, value(5) / 10000.0, value(6), value(7), value(8));
}

}  // namespace

TimeDelta _transTimeDelta(uint64_t time) {
    // Signed, so that the check reads as a range; time / 100 always fits.
    const int64_t hours = static_cast<int64_t>(time / 100);
    const int64_t mins = static_cast<int64_t>(time % 100);
    QVX_CHECK(hours >= 0 && hours <= 23, "Invalid time: {}!", time);
    QVX_CHECK(mins >= 0 && mins <= 59, "Invalid time: {}!", time);
    return TimeDelta(0, hours, mins, 0, 0, 0);
}

ClickHouseBaseInfoDriver::ClickHouseBaseInfoDriver() : BaseInfoDriver("clickhouse") {}

ClickHouseBaseInfoDriver::~ClickHouseBaseInfoDriver() = default;

bool ClickHouseBaseInfoDriver::_init() {
    QVX_CHECK(!m_pool, "Maybe repeat initialization!");
    const Parameter connectParam = driverConnectParameter<unsigned int>(*this, "qvx_base");
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(connectParam, 0,
                                                                 kMaxIdleConnections);
    QVX_CHECK(m_pool, "Failed malloc ConnectPool!");
    return true;
}

void ClickHouseBaseInfoDriver::_select(const std::string& sql,
                                       const ClickHouseConnect::BlockCallback& callback,
                                       const std::function<void()>& onRestart) {
    QVX_CHECK(m_pool, "The driver has no connection pool; call _init first!");
    // The connection goes back to the pool when this scope ends, also by an
    // exception.
    auto connect = m_pool->getWaitFor(0);
    connect->select(sql, callback, onRestart);
}

std::vector<StockInfo> ClickHouseBaseInfoDriver::getAllStockInfo() {
    std::vector<StockInfo> result;
    try {
        const std::string sql =
          "select a.market, a.code, a.name, a.type, a.valid, a.startDate, a.endDate, b.tick, "
          "b.tickValue, b.precision, b.minTradeNumber, b.maxTradeNumber from stock a "
          "ALL INNER JOIN stocktypeinfo b ON a.type = b.type";
        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto market = stringColumn(block, 0);
              auto code = stringColumn(block, 1);
              auto name = stringColumn(block, 2);
              auto type = int32Column(block, 3);
              auto valid = int32Column(block, 4);
              auto startDate = int32Column(block, 5);
              auto endDate = int32Column(block, 6);
              auto tick = float64Column(block, 7);
              auto tickValue = float64Column(block, 8);
              auto precision = int32Column(block, 9);
              auto minTradeNumber = float64Column(block, 10);
              auto maxTradeNumber = float64Column(block, 11);
              for (size_t i = 0; i < rows; ++i) {
                  StockInfo info;
                  info.market = market->At(i);
                  info.code = code->At(i);
                  info.name = name->At(i);
                  info.type = static_cast<uint32_t>(type->At(i));
                  info.valid = valid->At(i);
                  info.startDate = startDate->At(i);
                  info.endDate = endDate->At(i);
                  info.tick = tick->At(i);
                  info.tickValue = tickValue->At(i);
                  info.precision = precision->At(i);
                  info.minTradeNumber = minTradeNumber->At(i);
                  info.maxTradeNumber = maxTradeNumber->At(i);
                  result.push_back(std::move(info));
              }
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

StockInfo ClickHouseBaseInfoDriver::getStockInfo(std::string market, const std::string& code) {
    checkChStockKeys(market, code);
    StockInfo result;
    try {
        const std::string sql = fmt::format(
          "select a.name, a.type, a.valid, a.startDate, a.endDate, b.tick, b.tickValue, "
          "b.precision, b.minTradeNumber, b.maxTradeNumber from stock a ALL INNER JOIN "
          "stocktypeinfo b ON a.type = b.type where a.market = '{}' and a.code = '{}'",
          market, code);
        result.market = market;
        result.code = code;
        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              if (block.GetRowCount() == 0) return;
              result.name = stringColumn(block, 0)->At(0);
              result.type = static_cast<uint32_t>(int32Column(block, 1)->At(0));
              result.valid = int32Column(block, 2)->At(0);
              result.startDate = int32Column(block, 3)->At(0);
              result.endDate = int32Column(block, 4)->At(0);
              result.tick = float64Column(block, 5)->At(0);
              result.tickValue = float64Column(block, 6)->At(0);
              result.precision = int32Column(block, 7)->At(0);
              result.minTradeNumber = float64Column(block, 8)->At(0);
              result.maxTradeNumber = float64Column(block, 9)->At(0);
          },
          [&] {
              result = StockInfo();
              result.market = market;
              result.code = code;
          });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::vector<StockTypeInfo> ClickHouseBaseInfoDriver::getAllStockTypeInfo() {
    std::vector<StockTypeInfo> result;
    try {
        const std::string sql =
          "SELECT type,precision,tickValue,tick,minTradeNumber,maxTradeNumber,description FROM "
          "stocktypeinfo";
        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto type = int32Column(block, 0);
              auto precision = int32Column(block, 1);
              auto tickValue = float64Column(block, 2);
              auto tick = float64Column(block, 3);
              auto minTradeNumber = float64Column(block, 4);
              auto maxTradeNumber = float64Column(block, 5);
              auto description = stringColumn(block, 6);
              for (size_t i = 0; i < rows; ++i) {
                  result.emplace_back(static_cast<uint32_t>(type->At(i)),
                                      std::string(description->At(i)), tick->At(i),
                                      tickValue->At(i), precision->At(i),
                                      minTradeNumber->At(i), maxTradeNumber->At(i));
              }
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

StockTypeInfo ClickHouseBaseInfoDriver::getStockTypeInfo(uint32_t type) {
    StockTypeInfo result;
    try {
        const std::string sql = fmt::format(
          "SELECT precision,tickValue,tick,minTradeNumber,maxTradeNumber,description FROM "
          "stocktypeinfo where type ={}",
          type);
        _select(
          sql,
          [&result, type](const clickhouse::Block& block) {
              // A type stored twice is ambiguous and counts as not found.
              if (block.GetRowCount() != 1) return;
              result = StockTypeInfo(type, std::string(stringColumn(block, 5)->At(0)),
                                     float64Column(block, 2)->At(0),
                                     float64Column(block, 1)->At(0),
                                     int32Column(block, 0)->At(0),
                                     float64Column(block, 3)->At(0),
                                     float64Column(block, 4)->At(0));
          },
          [&result] { result = StockTypeInfo(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

Parameter ClickHouseBaseInfoDriver::getFinanceInfo(const std::string& market,
                                                   const std::string& code) {
    Parameter result;
    checkChStockKeys(market, code);
    try {
        std::string sql;
        sql.reserve(1024);
        sql += "select f.updated_date, f.ipo_date, f.province,";
        sql += "f.industry, f.zongguben, f.liutongguben, f.guojiagu, f.faqirenfarengu,";
        sql += "f.farengu, f.bgu, f.hgu, f.zhigonggu, f.zongzichan, f.liudongzichan,";
        sql += "f.gudingzichan, f.wuxingzichan, f.gudongrenshu, f.liudongfuzhai,";
        sql += "f.changqifuzhai, f.zibengongjijin, f.jingzichan, f.zhuyingshouru,";
        sql += "f.zhuyinglirun, f.yingshouzhangkuan, f.yingyelirun, f.touzishouyu,";
        sql += "f.jingyingxianjinliu, f.zongxianjinliu, f.cunhuo, f.lirunzonghe,";
        sql += "f.shuihoulirun, f.jinglirun, f.weifenpeilirun, f.meigujingzichan,";
        sql += "f.baoliu2 from stkfinance f where f.market='";
        sql += market;
        sql += "' and f.code = '";
        sql += code;
        sql += "' order by updated_date DESC limit 1";

        // The keys in select-list order; the first two are Int32 dates, the
        // others Float64.
        static const std::array<const char*, 35> kKeys = {
          "updated_date",   "ipo_date",          "province",       "industry",
          "zongguben",      "liutongguben",      "guojiagu",       "faqirenfarengu",
          "farengu",        "bgu",               "hgu",            "zhigonggu",
          "zongzichan",     "liudongzichan",     "gudingzichan",   "wuxingzichan",
          "gudongrenshu",   "liudongfuzhai",     "changqifuzhai",  "zibengongjijin",
          "jingzichan",     "zhuyingshouru",     "zhuyinglirun",   "yingshouzhangkuan",
          "yingyelirun",    "touzishouyu",       "jingyingxianjinliu", "zongxianjinliu",
          "cunhuo",         "lirunzonghe",       "shuihoulirun",   "jinglirun",
          "weifenpeilirun", "meigujingzichan",   "baoliu2"};

        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              if (block.GetRowCount() != 1) return;
              result.setWidened(kKeys[0], int32Column(block, 0)->At(0));
              result.setWidened(kKeys[1], int32Column(block, 1)->At(0));
              for (size_t i = 2; i < kKeys.size(); ++i) {
                  result.set<double>(kKeys[i], float64Column(block, i)->At(0));
              }
          },
          [&result] { result = Parameter(); });
        result.set<std::string>("market", market);
        result.set<std::string>("code", code);
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

StockWeightList ClickHouseBaseInfoDriver::getStockWeightList(const std::string& market,
                                                             const std::string& code,
                                                             Datetime start, Datetime end) {
    StockWeightList result;
    checkChStockKeys(market, code);
    try {
        const std::string sql = fmt::format(
          "select date, countAsGift,countForSell,priceForSell,bonus,countOfIncreasement,"
          "totalCount,freeCount,suogu from stkweight where market='{}' and code='{}' and "
          "date>={} and date<{} order by date asc",
          market, code, lowerBound(start).ymd(), upperBound(end).ymd());
        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              for (size_t i = 0; i < rows; ++i) result.push_back(weightOf(block, i, 0));
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::unordered_map<std::string, StockWeightList>
ClickHouseBaseInfoDriver::getAllStockWeightList() {
    using WeightMap = std::unordered_map<std::string, StockWeightList>;
    WeightMap result;
    // The entry of the previous row. A pointer, not an iterator: it stays
    // valid when an insertion rehashes the map.
    WeightMap::value_type* current = nullptr;
    try {
        const std::string sql =
          "select market,code,date,countAsGift,countForSell,priceForSell,bonus,"
          "countOfIncreasement,totalCount,freeCount,suogu from stkweight order by "
          "(market,code,date) asc";
        std::string key;
        _select(
          sql,
          [&](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto market = stringColumn(block, 0);
              auto code = stringColumn(block, 1);
              for (size_t i = 0; i < rows; ++i) {
                  key.assign(market->At(i));
                  key.append(code->At(i));
                  if (!current || current->first != key) {
                      current = &*result.try_emplace(key).first;
                  }
                  current->second.push_back(weightOf(block, i, 2));
              }
          },
          [&] {
              result.clear();
              current = nullptr;
          });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::vector<MarketInfo> ClickHouseBaseInfoDriver::getAllMarketInfo() {
    std::vector<MarketInfo> result;
    try {
        const std::string sql =
          "select market, name, description, code, lastDate, openTime1, closeTime1, "
          "openTime2, closeTime2 from market";
        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              for (size_t i = 0; i < rows; ++i) {
                  result.push_back(marketOf(block, i, 1, nullptr));
              }
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

MarketInfo ClickHouseBaseInfoDriver::getMarketInfo(const std::string& market) {
    MarketInfo result;
    QVX_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!", market);
    try {
        const std::string sql = fmt::format(
          "select name, description, code, lastDate, openTime1, closeTime1, openTime2, "
          "closeTime2 from market where market='{}'",
          market);
        _select(
          sql,
          [&result, &market](const clickhouse::Block& block) {
              // A market stored twice is ambiguous and counts as not found.
              if (block.GetRowCount() != 1) return;
              result = marketOf(block, 0, 0, &market);
          },
          [&result] { result = MarketInfo(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::unordered_set<Datetime> ClickHouseBaseInfoDriver::getAllHolidays() {
    std::unordered_set<Datetime> result;
    try {
        _select(
          "select date from holiday",
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto date = int32Column(block, 0);
              for (size_t i = 0; i < rows; ++i) result.insert(dateOf(date->At(i)));
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::vector<ZhBond10> ClickHouseBaseInfoDriver::getAllZhBond10() {
    std::vector<ZhBond10> result;
    try {
        _select(
          "select date, value from zh_bond10 order by date",
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto date = int32Column(block, 0);
              auto value = int64Column(block, 1);
              for (size_t i = 0; i < rows; ++i) {
                  result.emplace_back(dateOf(date->At(i)),
                                      static_cast<double>(value->At(i)) / 10000.0);
              }
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::vector<std::pair<uint64_t, std::string>> ClickHouseBaseInfoDriver::getHistoryFinanceField() {
    std::vector<std::pair<uint64_t, std::string>> result;
    try {
        _select(
          "select id, name from historyfinancefield",
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto id = int32Column(block, 0);
              auto name = stringColumn(block, 1);
              for (size_t i = 0; i < rows; ++i) {
                  result.emplace_back(static_cast<uint64_t>(static_cast<int64_t>(id->At(i))),
                                      std::string(name->At(i)));
              }
          },
          [&result] { result.clear(); });
    } catch (const std::exception& e) {
        QVX_ERROR("{}", e.what());
    }
    return result;
}

std::vector<HistoryFinanceInfo> ClickHouseBaseInfoDriver::getHistoryFinance(
  const std::string& market, const std::string& code, Datetime start, Datetime end) {
    std::vector<HistoryFinanceInfo> result;
    checkChStockKeys(market, code);
    if (!(start < end)) return result;
    // History finance is optional for the host: a failure here is not logged.
    try {
        const std::string sql = fmt::format(
          "select file_date, report_date, values from historyfinance where market='{}' and "
          "code='{}' and report_date >= {} and report_date < {} order by report_date asc",
          market, code, lowerBound(start).ymd(), upperBound(end).ymd());
        _select(
          sql,
          [&result](const clickhouse::Block& block) {
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto fileDate = int32Column(block, 0);
              auto reportDate = int32Column(block, 1);
              auto values = stringColumn(block, 2);
              for (size_t i = 0; i < rows; ++i) {
                  HistoryFinanceInfo info;
                  info.fileDate = dateOf(fileDate->At(i));
                  info.reportDate = dateOf(reportDate->At(i));
                  readFinanceValues(values->At(i), info.values);
                  result.push_back(std::move(info));
              }
          },
          [&result] { result.clear(); });
    } catch (const std::exception&) {
    }
    return result;
}

std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>
ClickHouseBaseInfoDriver::getAllHistoryFinance(const std::atomic<bool>& stop) {
    using FinanceMap = std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>;
    FinanceMap result;
    // The entry of the previous row; a pointer survives rehashing.
    FinanceMap::value_type* current = nullptr;
    try {
        const std::string sql =
          "select market, code, file_date, report_date, values from historyfinance order by "
          "(market, code, report_date) asc";
        std::string key;
        _select(
          sql,
          [&](const clickhouse::Block& block) {
              // Once stopped, the rest of the result is received and left alone.
              if (stop.load()) return;
              const size_t rows = block.GetRowCount();
              if (rows == 0) return;
              auto market = stringColumn(block, 0);
              auto code = stringColumn(block, 1);
              auto fileDate = int32Column(block, 2);
              auto reportDate = int32Column(block, 3);
              auto values = stringColumn(block, 4);
              for (size_t i = 0; i < rows; ++i) {
                  if (stop.load()) return;
                  HistoryFinanceInfo info;
                  key.assign(market->At(i));
                  key.append(code->At(i));
                  info.fileDate = dateOf(fileDate->At(i));
                  info.reportDate = dateOf(reportDate->At(i));
                  readFinanceValues(values->At(i), info.values);
                  if (!current || current->first != key) {
                      current = &*result.try_emplace(key).first;
                  }
                  current->second.push_back(std::move(info));
              }
          },
          [&] {
              result.clear();
              current = nullptr;
          });
    } catch (const std::exception&) {
    }
    return result;
}

}  // namespace qvx
