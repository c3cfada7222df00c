// ClickHouseBaseInfoDriver: set-up, the shared query frame and the fourteen
// queries of the base-information tables.
//
// Each query is its SQL and the conversion of a block's rows into host
// records; the frame (_query) borrows a pooled connection, runs the select and
// catches and logs what fails. Blocks are converted as they arrive, straight
// into the result. The server ends each result with a block of no columns and
// no rows, and starts it with a header block of no rows, so every row
// callback returns at once for a block without rows. When the connection
// reruns a broken select, the result collected by the failed run is dropped
// first, so each stored row is kept once.
#include "ClickHouseBaseInfoDriver.h"
#include "DriverConnectParameter.h"
#include "SettingKeys.h"
#include "StockKeysSql.h"
#include "StockRuns.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "common_clickhouse/SetupHint.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/ParameterAccessors.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>

namespace qvx {

namespace {

using clickhouse::Block;

// Base-information pools keep up to this many idle connections.
constexpr size_t kMaxIdleConnections = 100;

// The columns of one result block as the exact client classes of the
// ClickHouse types that the base-information tables give them; another type
// fails the query with a ClickHouseDataError that names the column and table.
struct Columns {
    const Block& block;
    std::string_view table;

    auto text(size_t i) const { return chColumn<clickhouse::ColumnString>(block, i, table); }
    auto int32(size_t i) const { return chColumn<clickhouse::ColumnInt32>(block, i, table); }
    auto int64(size_t i) const { return chColumn<clickhouse::ColumnInt64>(block, i, table); }
    auto float64(size_t i) const { return chColumn<clickhouse::ColumnFloat64>(block, i, table); }
};

// A callback that binds a block's columns once (bind gives the record of row
// i) and adds every row's record to the end of result: a vector or a set.
template <typename Result, typename Bind>
ClickHouseConnect::BlockCallback appendRows(Result& result, std::string_view table, Bind bind) {
    return [&result, table, bind](const Block& block) {
        const size_t rows = block.GetRowCount();
        if (rows == 0) return;
        const auto row = bind(Columns{block, table});
        for (size_t i = 0; i < rows; ++i) result.insert(result.end(), row(i));
    };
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

// A trading-session time of an Int32 column.
TimeDelta sessionTime(const Columns& cols, size_t col, size_t row) {
    return _transTimeDelta(static_cast<uint64_t>(static_cast<int64_t>(cols.int32(col)->At(row))));
}

// The market's trading sessions and facts, from the nine columns that start
// at `first` (market key excluded). Later session columns are converted first.
MarketInfo marketOf(const Columns& cols, size_t row, size_t first, const std::string* marketKey) {
    const TimeDelta closeTime2 = sessionTime(cols, first + 7, row);
    const TimeDelta openTime2 = sessionTime(cols, first + 6, row);
    const TimeDelta closeTime1 = sessionTime(cols, first + 5, row);
    const TimeDelta openTime1 = sessionTime(cols, first + 4, row);
    const Datetime lastDate = dateOf(cols.int32(first + 3)->At(row));
    const std::string code(cols.text(first + 2)->At(row));
    const std::string description(cols.text(first + 1)->At(row));
    const std::string name(cols.text(first)->At(row));
    const std::string market = marketKey ? *marketKey : std::string(cols.text(first - 1)->At(row));
    return MarketInfo(market, name, description, code, lastDate, openTime1, closeTime1, openTime2,
                      closeTime2);
}

// The scaled figures of stkweight: the share counts in ten-thousandths, the
// offer price and the bonus in thousandths, as stored prices are.
constexpr double kWeightCountScale = 10000.0;
constexpr double kWeightMoneyScale = kStoredPriceScale;

// The ten-year bond rate of zh_bond10, in ten-thousandths.
constexpr double kBondRateScale = 10000.0;

StockWeight weightOf(const Columns& cols, size_t row, size_t dateCol) {
    const Datetime date = dateOf(cols.int32(dateCol)->At(row));
    auto value = [&](size_t offset) { return cols.float64(dateCol + offset)->At(row); };
    return StockWeight(date, value(1) / kWeightCountScale, value(2) / kWeightCountScale,
                       value(3) / kWeightMoneyScale, value(4) / kWeightMoneyScale,
                       value(5) / kWeightCountScale, value(6), value(7), value(8));
}

// A history-finance report from its file date, report date and values columns.
auto financeRows(const Columns& cols, size_t first) {
    return [fileDate = cols.int32(first), reportDate = cols.int32(first + 1),
            values = cols.text(first + 2)](size_t i) {
        HistoryFinanceInfo info;
        info.fileDate = dateOf(fileDate->At(i));
        info.reportDate = dateOf(reportDate->At(i));
        readFinanceValues(values->At(i), info.values);
        return info;
    };
}

// Files the reports of a block of (market, code, file date, report date,
// values) rows under their stocks; once `stop` is set, the rest is left alone.
void addFinanceRuns(const Block& block, StockRuns<std::vector<HistoryFinanceInfo>>& runs,
                    const std::atomic<bool>* stop = nullptr) {
    auto stopped = [stop] { return stop && stop->load(); };
    if (stopped()) return;
    const size_t rows = block.GetRowCount();
    if (rows == 0) return;
    const Columns c{block, "historyfinance"};
    auto market = c.text(0);
    auto code = c.text(1);
    const auto report = financeRows(c, 2);
    for (size_t i = 0; i < rows; ++i) {
        if (stopped()) return;
        runs.of(market->At(i), code->At(i)).push_back(report(i));
    }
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
    // The factor store's lease setting comes with these settings.
    warnUnknownSettingKeys(getParameter(), "base-information driver's settings",
                           driverSettingKeys({kFactorLeaseSettingKey}));
    const Parameter connectParam = driverConnectParameter<unsigned int>(*this, "qvx_base");
    m_pool =
        std::make_unique<ResourcePool<ClickHouseConnect>>(connectParam, 0, kMaxIdleConnections);
    QVX_CHECK(m_pool, "Failed malloc ConnectPool!");
    return true;
}

bool ClickHouseBaseInfoDriver::_query(const spdlog::source_loc& where, const std::string& sql,
                                      const ClickHouseConnect::BlockCallback& callback,
                                      const std::function<void()>& onRestart,
                                      const FailureLog& failure) {
    return guardedRun(
        where, failure,
        [&] {
            try {
                QVX_CHECK(m_pool, "The driver has no connection pool; call _init first!");
                // The connection goes back to the pool when this scope ends,
                // also by an exception.
                auto connect = m_pool->getWaitFor(0);
                connect->select(sql, callback, onRestart);
            } catch (const std::exception& e) {
                // Counted for readStatus, then logged by the guard. A table
                // the server lacks is told with the set-up step that makes
                // it (a missing database already says so, from the connect).
                const auto* server = dynamic_cast<const clickhouse::ServerException*>(&e);
                std::lock_guard<std::mutex> lock(m_statusMutex);
                ++m_status.failures;
                m_status.last = server ? withSetupStep(server->GetCode(), e.what()) : e.what();
                throw;
            }
        },
        Catch::StdOnly);
}

BaseInfoDriver::ReadStatus ClickHouseBaseInfoDriver::readStatus() const {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_status;
}

template <typename Result, typename Bind>
Result ClickHouseBaseInfoDriver::_queryRows(const spdlog::source_loc& where, const std::string& sql,
                                            std::string_view table, Bind bind,
                                            const FailureLog& failure, bool* ran) {
    Result result;
    const bool done = _query(
        where, sql, appendRows(result, table, bind), [&result] { result.clear(); }, failure);
    if (ran) *ran = done;
    return result;
}

std::vector<StockInfo> ClickHouseBaseInfoDriver::getAllStockInfo() {
    bool ran = false;
    std::vector<StockInfo> result = _queryRows<std::vector<StockInfo>>(
        QVX_HERE,
        "select a.market, a.code, a.name, a.type, a.valid, a.startDate, a.endDate, b.tick, "
        "b.tickValue, b.precision, b.minTradeNumber, b.maxTradeNumber from stock a "
        "ALL INNER JOIN stocktypeinfo b ON a.type = b.type",
        "stock join stocktypeinfo",
        [](const Columns& c) {
            return [market = c.text(0), code = c.text(1), name = c.text(2), type = c.int32(3),
                    valid = c.int32(4), startDate = c.int32(5), endDate = c.int32(6),
                    tick = c.float64(7), tickValue = c.float64(8), precision = c.int32(9),
                    minTradeNumber = c.float64(10), maxTradeNumber = c.float64(11)](size_t i) {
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
                return info;
            };
        },
        FailureLog::plain(), &ran);
    if (ran) _reportStocksWithoutType();
    return result;
}

void ClickHouseBaseInfoDriver::_reportStocksWithoutType() {
    // The join passes over a stock whose type has no stocktypeinfo row; the
    // host would then know nothing of it.
    std::vector<std::pair<int32_t, uint64_t>> missing;  // type, stocks
    const bool ran = _query(
        QVX_HERE,
        "select type, count() from stock where type not in (select type from stocktypeinfo) "
        "group by type order by type",
        [&missing](const Block& block) {
            if (block.GetRowCount() == 0) return;
            auto type = chColumn<clickhouse::ColumnInt32>(block, 0, "stock");
            auto count = chColumn<clickhouse::ColumnUInt64>(block, 1, "stock");
            for (size_t i = 0; i < block.GetRowCount(); ++i) {
                missing.emplace_back(type->At(i), count->At(i));
            }
        },
        [&missing] { missing.clear(); },
        FailureLog::failed("The look-up of stocks whose type has no stocktypeinfo row"));
    if (!ran || missing.empty()) return;
    uint64_t stocks = 0;
    std::string types;
    for (const auto& [type, n] : missing) {
        stocks += n;
        types += fmt::format("{}{} ({} stock{})", types.empty() ? "" : ", ",
                             static_cast<uint32_t>(type), n, n == 1 ? "" : "s");
    }
    QVX_WARN(
        "{} stock{} of the stock table {} not loaded: {} type{} no stocktypeinfo row: {}. Add "
        "the stock type (bulkferry's addStockType; the built-in types come with "
        "common_clickhouse/sql/base_schema.sql) and load again.",
        stocks, stocks == 1 ? "" : "s", stocks == 1 ? "is" : "are",
        missing.size() == 1 ? "its" : "their", missing.size() == 1 ? " has" : "s have", types);
}

StockInfo ClickHouseBaseInfoDriver::getStockInfo(std::string market, const std::string& code) {
    checkChStockKeys(market, code);
    StockInfo result;
    result.market = market;
    result.code = code;
    _query(
        QVX_HERE,
        fmt::format("select a.name, a.type, a.valid, a.startDate, a.endDate, b.tick, "
                    "b.tickValue, b.precision, b.minTradeNumber, b.maxTradeNumber from stock a "
                    "ALL INNER JOIN stocktypeinfo b ON a.type = b.type where a.market = '{}' and "
                    "a.code = '{}'",
                    market, code),
        [&result](const Block& block) {
            if (block.GetRowCount() == 0) return;
            const Columns c{block, "stock join stocktypeinfo"};
            result.name = c.text(0)->At(0);
            result.type = static_cast<uint32_t>(c.int32(1)->At(0));
            result.valid = c.int32(2)->At(0);
            result.startDate = c.int32(3)->At(0);
            result.endDate = c.int32(4)->At(0);
            result.tick = c.float64(5)->At(0);
            result.tickValue = c.float64(6)->At(0);
            result.precision = c.int32(7)->At(0);
            result.minTradeNumber = c.float64(8)->At(0);
            result.maxTradeNumber = c.float64(9)->At(0);
        },
        [&] {
            result = StockInfo();
            result.market = market;
            result.code = code;
        });
    return result;
}

std::vector<StockTypeInfo> ClickHouseBaseInfoDriver::getAllStockTypeInfo() {
    return _queryRows<std::vector<StockTypeInfo>>(
        QVX_HERE,
        "SELECT type,precision,tickValue,tick,minTradeNumber,maxTradeNumber,description FROM "
        "stocktypeinfo",
        "stocktypeinfo", [](const Columns& c) {
            return [type = c.int32(0), precision = c.int32(1), tickValue = c.float64(2),
                    tick = c.float64(3), minTradeNumber = c.float64(4),
                    maxTradeNumber = c.float64(5), description = c.text(6)](size_t i) {
                return StockTypeInfo(static_cast<uint32_t>(type->At(i)),
                                     std::string(description->At(i)), tick->At(i), tickValue->At(i),
                                     precision->At(i), minTradeNumber->At(i),
                                     maxTradeNumber->At(i));
            };
        });
}

StockTypeInfo ClickHouseBaseInfoDriver::getStockTypeInfo(uint32_t type) {
    StockTypeInfo result;
    _query(
        QVX_HERE,
        fmt::format("SELECT precision,tickValue,tick,minTradeNumber,maxTradeNumber,description "
                    "FROM stocktypeinfo where type ={}",
                    type),
        [&result, type](const Block& block) {
            // A type stored twice is ambiguous and counts as not found.
            if (block.GetRowCount() != 1) return;
            const Columns c{block, "stocktypeinfo"};
            result = StockTypeInfo(type, std::string(c.text(5)->At(0)), c.float64(2)->At(0),
                                   c.float64(1)->At(0), c.int32(0)->At(0), c.float64(3)->At(0),
                                   c.float64(4)->At(0));
        },
        [&result] { result = StockTypeInfo(); });
    return result;
}

Parameter ClickHouseBaseInfoDriver::getFinanceInfo(const std::string& market,
                                                   const std::string& code) {
    Parameter result;
    checkChStockKeys(market, code);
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
    static const std::array<const char*, 35> kKeys = {"updated_date",
                                                      "ipo_date",
                                                      "province",
                                                      "industry",
                                                      "zongguben",
                                                      "liutongguben",
                                                      "guojiagu",
                                                      "faqirenfarengu",
                                                      "farengu",
                                                      "bgu",
                                                      "hgu",
                                                      "zhigonggu",
                                                      "zongzichan",
                                                      "liudongzichan",
                                                      "gudingzichan",
                                                      "wuxingzichan",
                                                      "gudongrenshu",
                                                      "liudongfuzhai",
                                                      "changqifuzhai",
                                                      "zibengongjijin",
                                                      "jingzichan",
                                                      "zhuyingshouru",
                                                      "zhuyinglirun",
                                                      "yingshouzhangkuan",
                                                      "yingyelirun",
                                                      "touzishouyu",
                                                      "jingyingxianjinliu",
                                                      "zongxianjinliu",
                                                      "cunhuo",
                                                      "lirunzonghe",
                                                      "shuihoulirun",
                                                      "jinglirun",
                                                      "weifenpeilirun",
                                                      "meigujingzichan",
                                                      "baoliu2"};

    const bool done = _query(
        QVX_HERE, sql,
        [&result](const Block& block) {
            if (block.GetRowCount() != 1) return;
            const Columns c{block, "stkfinance"};
            result.setWidened(kKeys[0], c.int32(0)->At(0));
            result.setWidened(kKeys[1], c.int32(1)->At(0));
            for (size_t i = 2; i < kKeys.size(); ++i) {
                result.set<double>(kKeys[i], c.float64(i)->At(0));
            }
        },
        [&result] { result = Parameter(); });
    if (done) {
        result.set<std::string>("market", market);
        result.set<std::string>("code", code);
    }
    return result;
}

StockWeightList ClickHouseBaseInfoDriver::getStockWeightList(const std::string& market,
                                                             const std::string& code,
                                                             Datetime start, Datetime end) {
    checkChStockKeys(market, code);
    return _queryRows<StockWeightList>(
        QVX_HERE,
        fmt::format("select date, countAsGift,countForSell,priceForSell,bonus,"
                    "countOfIncreasement,totalCount,freeCount,suogu from stkweight where "
                    "market='{}' and code='{}' and date>={} and date<{} order by date asc",
                    market, code, lowerBound(start).ymd(), upperBound(end).ymd()),
        "stkweight", [](const Columns& c) { return [c](size_t i) { return weightOf(c, i, 0); }; });
}

std::unordered_map<std::string, StockWeightList> ClickHouseBaseInfoDriver::getAllStockWeightList() {
    std::unordered_map<std::string, StockWeightList> result;
    StockRuns<StockWeightList> runs(result);
    _query(
        QVX_HERE,
        "select market,code,date,countAsGift,countForSell,priceForSell,bonus,"
        "countOfIncreasement,totalCount,freeCount,suogu from stkweight order by "
        "(market,code,date) asc",
        [&runs](const Block& block) {
            const size_t rows = block.GetRowCount();
            if (rows == 0) return;
            const Columns c{block, "stkweight"};
            auto market = c.text(0);
            auto code = c.text(1);
            for (size_t i = 0; i < rows; ++i) {
                runs.of(market->At(i), code->At(i)).push_back(weightOf(c, i, 2));
            }
        },
        [&runs] { runs.clear(); });
    runs.finish();
    return result;
}

std::vector<MarketInfo> ClickHouseBaseInfoDriver::getAllMarketInfo() {
    return _queryRows<std::vector<MarketInfo>>(
        QVX_HERE,
        "select market, name, description, code, lastDate, openTime1, closeTime1, "
        "openTime2, closeTime2 from market",
        "market",
        [](const Columns& c) { return [c](size_t i) { return marketOf(c, i, 1, nullptr); }; });
}

MarketInfo ClickHouseBaseInfoDriver::getMarketInfo(const std::string& market) {
    MarketInfo result;
    QVX_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!",
              logText(market));
    _query(
        QVX_HERE,
        fmt::format("select name, description, code, lastDate, openTime1, closeTime1, "
                    "openTime2, closeTime2 from market where market='{}'",
                    market),
        [&result, &market](const Block& block) {
            // A market stored twice is ambiguous and counts as not found.
            if (block.GetRowCount() != 1) return;
            result = marketOf(Columns{block, "market"}, 0, 0, &market);
        },
        [&result] { result = MarketInfo(); });
    return result;
}

std::unordered_set<Datetime> ClickHouseBaseInfoDriver::getAllHolidays() {
    return _queryRows<std::unordered_set<Datetime>>(
        QVX_HERE, "select date from holiday", "holiday", [](const Columns& c) {
            return [date = c.int32(0)](size_t i) { return dateOf(date->At(i)); };
        });
}

std::vector<ZhBond10> ClickHouseBaseInfoDriver::getAllZhBond10() {
    return _queryRows<std::vector<ZhBond10>>(
        QVX_HERE, "select date, value from zh_bond10 order by date", "zh_bond10",
        [](const Columns& c) {
            return [date = c.int32(0), value = c.int64(1)](size_t i) {
                return ZhBond10(dateOf(date->At(i)),
                                static_cast<double>(value->At(i)) / kBondRateScale);
            };
        });
}

std::vector<std::pair<uint64_t, std::string>> ClickHouseBaseInfoDriver::getHistoryFinanceField() {
    return _queryRows<std::vector<std::pair<uint64_t, std::string>>>(
        QVX_HERE, "select id, name from historyfinancefield", "historyfinancefield",
        [](const Columns& c) {
            return [id = c.int32(0), name = c.text(1)](size_t i) {
                return std::make_pair(static_cast<uint64_t>(static_cast<int64_t>(id->At(i))),
                                      std::string(name->At(i)));
            };
        });
}

std::vector<HistoryFinanceInfo> ClickHouseBaseInfoDriver::getHistoryFinance(
    const std::string& market, const std::string& code, Datetime start, Datetime end) {
    checkChStockKeys(market, code);
    if (!(start < end)) return {};
    // A failure is logged with the operation's name: its record would
    // otherwise be the only sign that the host got a shorter history.
    return _queryRows<std::vector<HistoryFinanceInfo>>(
        QVX_HERE,
        fmt::format("select file_date, report_date, values from historyfinance where "
                    "market='{}' and code='{}' and report_date >= {} and report_date < {} "
                    "order by report_date asc",
                    market, code, lowerBound(start).ymd(), upperBound(end).ymd()),
        "historyfinance", [](const Columns& c) { return financeRows(c, 0); },
        FailureLog::failed("getHistoryFinance"));
}

std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>
ClickHouseBaseInfoDriver::getAllHistoryFinance(const std::atomic<bool>& stop) {
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> result;
    StockRuns<std::vector<HistoryFinanceInfo>> runs(result);
    // Logged with the operation's name, like getHistoryFinance.
    _query(
        QVX_HERE,
        "select market, code, file_date, report_date, values from historyfinance order by "
        "(market, code, report_date) asc",
        // Once stopped, the rest of the result is received and left alone.
        [&](const Block& block) { addFinanceRuns(block, runs, &stop); }, [&runs] { runs.clear(); },
        FailureLog::failed("getAllHistoryFinance"));
    runs.finish();
    return result;
}

bool ClickHouseBaseInfoDriver::getHistoryFinanceOfStocks(
    const std::vector<std::pair<std::string, std::string>>& stocks, Datetime start, Datetime end,
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>& out) {
    out.clear();
    const std::vector<std::vector<const StockKey*>> parts = checkedStockKeyParts(stocks);
    for (const std::vector<const StockKey*>& part : parts) {
        for (const StockKey* key : part) out[key->first + key->second];
    }
    if (!(start < end)) return true;
    for (const std::vector<const StockKey*>& part : parts) {
        std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> rows;
        StockRuns<std::vector<HistoryFinanceInfo>> runs(rows);
        const bool done = _query(
            QVX_HERE,
            fmt::format("select market, code, file_date, report_date, values from historyfinance "
                        "where ({}) and report_date >= {} and report_date < {} order by "
                        "market, code, report_date",
                        stockKeysCondition(part), lowerBound(start).ymd(), upperBound(end).ymd()),
            [&](const Block& block) { addFinanceRuns(block, runs); }, [&runs] { runs.clear(); },
            FailureLog::quiet());
        runs.finish();
        if (!done) {
            out.clear();
            return false;
        }
        for (auto& [name, reports] : rows) {
            auto it = out.find(name);
            if (it != out.end()) it->second = std::move(reports);
        }
    }
    return true;
}

}  // namespace qvx
