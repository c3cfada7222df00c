// The importer's rows of the base-information database: a market and a
// stock type, each added once.
#include "ImportKDataToClickHouse.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "common_clickhouse/SetupHint.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/block.h>
#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <unordered_set>
#include <vector>

namespace qvx {

using clickhouse::Block;
using clickhouse::ColumnFloat64;
using clickhouse::ColumnInt32;
using clickhouse::ColumnString;

// Both add methods call this before they build a statement, because the name is pasted as it
// stands into "name.market" and "name.stocktypeinfo". A missing or malformed name is logged and
// answered with false, so no connection is taken for it.
bool ImportKDataToClickHouse::_baseinfoDbReady() const {
    // setConfig stores an empty string in place of a name it refuses, so after such a call the
    // message here is "not configured", not "not valid".
    if (baseinfo_db.empty()) {
        QVX_ERROR("baseinfo_db not configured! Please pass it via setConfig.");
        return false;
    }
    if (!isPlainIdentifier(baseinfo_db)) {
        QVX_ERROR("baseinfo_db '{}' is not a valid database name!", logText(baseinfo_db));
        return false;
    }
    return true;
}

namespace {

// Inserts the one row of a market or stock type (`whose`); when the answer
// is lost, asks the table again (countSql) and sends the row once more only
// when it is not there.
void insertUnlessStored(const spdlog::source_loc& where, ClickHouseConnect& conn,
                        const std::string& table, const Block& block, const std::string& countSql,
                        const std::string& whose) {
    // The single row goes by the number 0, and the last lambda makes that number its own key.
    insertOnce(
        where, std::vector<int>{0}, [&](const std::vector<int>&) { conn.insert(table, block); },
        [&] {
            // The set holds the rows found in the table: {0} means the row arrived, an empty set
            // that it did not. The count looks at the key alone, so a row with the same key and
            // other values also counts as stored.
            return selectCount(conn, countSql, table) != 0 ? std::unordered_set<int>{0}
                                                           : std::unordered_set<int>{};
        },
        [](int row) { return row; }, whose);
}

// A column of one value, for the one-row inserts of markets and stock types.
template <typename Col, typename Value>
std::shared_ptr<Col> oneValue(const Value& v) {
    // Col has to be named by the caller, since only Value can be deduced from the argument.
    auto col = std::make_shared<Col>();
    col->Append(v);
    return col;
}

}  // namespace

// Returns true both when the row was added and when the market was already there. An existing row
// is left untouched, so calling again with other times or another name changes nothing.
bool ImportKDataToClickHouse::addMarket(const std::string& market, const std::string& name,
                                        const std::string& description, const std::string& code,
                                        uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                                        uint64_t closeTime2) {
    if (!_baseinfoDbReady()) return false;
    // The key is pasted between quotes into the count statement below, so it is checked before any
    // SQL is made.
    if (!isValidChIdentifier(market, 4)) {
        QVX_ERROR(
            "market '{}' is not a valid identifier! A market key has 1 to 4 letters, "
            "digits or underscores.",
            logText(market));
        return false;
    }
    // Records are added and looked up under the upper-cased key too, so "sh" and "SH" must end up
    // as one market row.
    const std::string upper = upperKey(market);
    const std::string table = fmt::format("{}.market", baseinfo_db);
    auto failure = [&] {
        return FailureLog::prefixed(fmt::format("Failed to add market {}! ", upper));
    };
    return guardedCallWithSetupStep(kBaseInfoDbSetting, QVX_HERE, failure, false, [&] {
        // Taken inside the guarded call, so that the check for a missing pool (setConfig not yet
        // called) is handled like a failed query, with false as the result.
        ConnectPtr conn = _getConnect();
        const std::string countSql =
            fmt::format("select count() from {} where market='{}'", table, upper);
        if (selectCount(*conn, countSql, table) != 0) {
            QVX_INFO("Market {} already exists, skip.", upper);
            return true;
        }
        auto text = [](const std::string& s) { return oneValue<ColumnString>(s); };
        auto int32 = [](int32_t v) { return oneValue<ColumnInt32>(v); };
        // The column is Int32, so only the low 32 bits are kept: 930 stays 930, and values up to
        // 2147483647 pass unchanged.
        auto time = [&](uint64_t t) {
            return int32(static_cast<int32_t>(static_cast<uint32_t>(t)));
        };
        // Nine columns of one row. The block takes only columns of equal length, so each must hold
        // exactly one value.
        Block block(9, 1);
        block.AppendColumn("market", text(upper));
        // Name, description and code travel as column data, not as statement text, which is why
        // they are not checked as the market key is.
        block.AppendColumn("name", text(name));
        block.AppendColumn("description", text(description));
        block.AppendColumn("code", text(code));
        // The same starting value for every new market; the caller cannot set it.
        block.AppendColumn("lastDate", int32(19901219));
        block.AppendColumn("openTime1", time(openTime1));
        block.AppendColumn("closeTime1", time(closeTime1));
        block.AppendColumn("openTime2", time(openTime2));
        block.AppendColumn("closeTime2", time(closeTime2));
        insertUnlessStored(QVX_HERE, *conn, table, block, countSql, "market " + upper);
        QVX_INFO("Added market {} (index_code={}). Please restart quanvex_init().", upper,
                 logText(code));
        return true;
    });
}

bool ImportKDataToClickHouse::addStockType(uint32_t type, const std::string& description,
                                           int32_t precision, double tick, double tickValue,
                                           double minTradeNumber, double maxTradeNumber) {
    // The type is unsigned, so there is no negative case: 10 and 12 pass, 11 and 999 are refused.
    // This comes before the database check, so a reserved type is reported even when nothing is
    // configured.
    if (type == 999 || (type < 12 && type != 10)) {
        QVX_ERROR(
            "Invalid type_id {}: built-in types 0..11 (except 10=CRYPTO) and 999(TMP) are "
            "reserved!",
            type);
        return false;
    }
    if (!_baseinfoDbReady()) return false;
    const std::string table = fmt::format("{}.stocktypeinfo", baseinfo_db);
    auto failure = [&] {
        return FailureLog::prefixed(fmt::format("Failed to add stocktype {}! ", type));
    };
    return guardedCallWithSetupStep(kBaseInfoDbSetting, QVX_HERE, failure, false, [&] {
        ConnectPtr conn = _getConnect();
        // A number needs neither quotes nor an identifier check. The same statement serves the
        // test before the insert and the one after a lost answer.
        const std::string countSql =
            fmt::format("select count() from {} where type={}", table, type);
        if (selectCount(*conn, countSql, table) != 0) {
            QVX_INFO("StockType {} already exists, skip.", type);
            return true;
        }
        auto int32 = [](int32_t v) { return oneValue<ColumnInt32>(v); };
        auto float64 = [](double v) { return oneValue<ColumnFloat64>(v); };
        auto desc = oneValue<ColumnString>(description);
        Block block(7, 1);
        block.AppendColumn("type", int32(static_cast<int32_t>(type)));
        block.AppendColumn("precision", int32(precision));
        // The parameters come as tick, then tickValue, the columns the other way round. Both are
        // doubles, so the compiler would not notice a swap.
        block.AppendColumn("tickValue", float64(tickValue));
        block.AppendColumn("tick", float64(tick));
        block.AppendColumn("minTradeNumber", float64(minTradeNumber));
        block.AppendColumn("maxTradeNumber", float64(maxTradeNumber));
        block.AppendColumn("description", desc);
        insertUnlessStored(QVX_HERE, *conn, table, block, countSql,
                           fmt::format("stock type {}", type));
        QVX_INFO("Added stocktype type={} ({}). Please restart quanvex_init().", type,
                 logText(description));
        return true;
    });
}

}  // namespace qvx
