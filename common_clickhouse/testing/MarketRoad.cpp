// One generated market in memory and in the test server (see MarketRoad.h).
#include "common_clickhouse/testing/MarketRoad.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/sql/BaseSchema.h"
#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <clickhouse/columns/numeric.h>
#include <clickhouse/columns/string.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvx::test {

namespace {

// Every table of the importer's K-data schema.
const KQuery::KType* const kKDataTypes[] = {
    &KQuery::DAY,   &KQuery::WEEK,  &KQuery::MONTH,    &KQuery::QUARTER, &KQuery::HALFYEAR,
    &KQuery::YEAR,  &KQuery::MIN,   &KQuery::MIN5,     &KQuery::MIN15,   &KQuery::MIN30,
    &KQuery::MIN60, &KQuery::HOUR2, &KQuery::TIMELINE, &KQuery::TRANS};

// Created on the first call and shared by the lookups of both plug-ins.
PluginManager& plugins() {
    // Never unloaded: drivers handed out keep their code in the libraries.
    static PluginManager* manager = new PluginManager();
    return *manager;
}

// Turns a null plug-in into an exception, so callers use the reference without a check. Inside
// MarketRoad the name bulkferry means the member function, which reaches this one through
// configuredBulkferry.
ImportKDataToClickHousePluginInterface& bulkferry() {
    auto* plugin = plugins().getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
    if (!plugin) throw std::runtime_error("the bulkferry plug-in did not load");
    return *plugin;
}

int32_t ymdOf(const Datetime& d) { return static_cast<int32_t>(d.ymd()); }

// Clock time as the number hhmm, with seconds dropped; a minute is 60,000,000 ticks. For 9:30 the
// ticks give 570 minutes, and 570 / 60 * 100 + 570 % 60 = 900 + 30 = 930.
int32_t hhmmOf(const TimeDelta& t) {
    const int64_t minutes = t.ticks() / 60000000;
    return static_cast<int32_t>(minutes / 60 * 100 + minutes % 60);
}

using clickhouse::ColumnFloat64;
using clickhouse::ColumnInt32;
using clickhouse::ColumnString;

// A column of an insert block: its name and the value of each item.
template <typename Col, typename Item, typename Value>
void appendColumn(clickhouse::Block& b, const std::string& name, const std::vector<Item>& items,
                  Value value) {
    // The columns of one block need the same number of rows, which holds as long as the calls for
    // a block all pass the same items.
    auto col = std::make_shared<Col>();
    for (const Item& item : items) col->Append(value(item));
    b.AppendColumn(name, col);
}

// The importer, writing the market and stock types into db of the test
// server.
ImportKDataToClickHousePluginInterface& configuredBulkferry(const std::string& db) {
    // Each import step sets the target again, because a MarketRoad with a daily road writes to two
    // base-information databases in turn.
    ImportKDataToClickHousePluginInterface& imp = bulkferry();
    // Dereferenced without a check: the MarketRoad constructor throws first when there is no
    // server, and other callers need the server's variables set too.
    const ServerAddress server = *testServer();
    if (!imp.setConfig(server.host, server.port, "default", "", db)) {
        throw std::runtime_error("bulkferry refused the test server's settings");
    }
    return imp;
}

// Rows a road of the same key left behind in an earlier program would make
// the importer append nothing: they go before the key is used.
void deleteMarketRows(ClickHouseConnect& c, const std::string& market) {
    // The tables the importer has made so far: none on a fresh server.
    std::string names;
    // Builds the quoted list for the IN clause. Asking system.tables which of these names exist
    // keeps the count and the deletes below from naming a missing table, which the server would
    // answer with an error.
    for (const KQuery::KType* k : kKDataTypes) {
        names += fmt::format("{}'{}'", names.empty() ? "" : ", ", kdataTableName(*k));
    }
    std::vector<std::string> tables;
    // The last callback empties the list before a broken select runs again, so that no table is
    // listed twice.
    c.select(
        "SELECT name FROM system.tables WHERE database='qvx_data' AND name IN (" + names + ")",
        [&tables](const clickhouse::Block& b) {
            if (b.GetRowCount() == 0) return;
            const auto col = chColumn<ColumnString>(b, 0, "system.tables");
            for (size_t i = 0; i < b.GetRowCount(); ++i) tables.emplace_back(col->At(i));
        },
        [&tables] { tables.clear(); });
    // Without this return the sum below would select from an empty pair of brackets, which is not
    // valid SQL.
    if (tables.empty()) return;
    std::string counts;
    for (const std::string& t : tables) {
        counts += fmt::format("{}SELECT count() AS n FROM qvx_data.{} WHERE market='{}'",
                              counts.empty() ? "" : " UNION ALL ", t, market);
    }
    // One query sums the counts of the tables found, so a key without old rows costs no mutation
    // at all; with old rows there is one delete per table found, at most 14.
    if (selectCount(c, "SELECT toUInt64(sum(n)) FROM (" + counts + ")", "qvx_data") > 0) {
        for (const std::string& t : tables) {
            // Deleting by market leaves the same rows however often it runs, so the statement may
            // be marked as idempotent.
            c.exec(fmt::format("ALTER TABLE qvx_data.{} DELETE WHERE market='{}'", t, market),
                   ClickHouseConnect::Idempotent::Yes);
        }
        // ClickHouse by default answers ALTER ... DELETE before the rows are gone. Without the
        // wait the importer could still find the old rows and append nothing for the new market.
        waitForMutations(c, "qvx_data", tables);
    }
}

// The market row, through the importer, as the stock manager holds it.
void addMarketRow(ImportKDataToClickHousePluginInterface& imp, const std::string& market) {
    // Read from the stock manager, so the fixture with this market has to be the one built last;
    // the constructor builds each fixture shortly before its market row is written.
    const MarketInfo info = StockManager::instance().getMarketInfo(market);
    imp.addMarket(market, info.name(), info.description(), info.code(),
                  uint64_t(hhmmOf(info.openTime1())), uint64_t(hhmmOf(info.closeTime1())),
                  uint64_t(hhmmOf(info.openTime2())), uint64_t(hhmmOf(info.closeTime2())));
}

// The stock types of the stocks, each once in the order first met.
void insertStockTypes(ClickHouseConnect& c, const std::string& db, const StockList& all) {
    // A vector searched from the front keeps the order of first meeting. Both callers put the
    // index at the front of the list, so its type comes first.
    std::vector<std::pair<uint32_t, StockTypeInfo>> types;
    for (const Stock& s : all) {
        auto same = [&s](const auto& t) { return t.first == s.type(); };
        if (std::find_if(types.begin(), types.end(), same) == types.end()) {
            types.emplace_back(s.type(), StockManager::instance().getStockTypeInfo(s.type()));
        }
    }
    using Type = std::pair<uint32_t, StockTypeInfo>;
    // The column names have to match those of stocktypeinfo, since the insert goes by name. The
    // seven calls share the same list, so row i of each column describes the same type.
    clickhouse::Block b;
    appendColumn<ColumnInt32>(b, "type", types, [](const Type& t) { return int32_t(t.first); });
    appendColumn<ColumnInt32>(b, "precision", types,
                              [](const Type& t) { return int32_t(t.second.precision()); });
    appendColumn<ColumnFloat64>(b, "tickValue", types,
                                [](const Type& t) { return t.second.tickValue(); });
    appendColumn<ColumnFloat64>(b, "tick", types, [](const Type& t) { return t.second.tick(); });
    appendColumn<ColumnFloat64>(b, "minTradeNumber", types,
                                [](const Type& t) { return t.second.minTradeNumber(); });
    appendColumn<ColumnFloat64>(b, "maxTradeNumber", types,
                                [](const Type& t) { return t.second.maxTradeNumber(); });
    appendColumn<ColumnString>(b, "description", types,
                               [](const Type& t) { return t.second.description(); });
    c.insert(db + ".stocktypeinfo", b);
}

void insertStocks(ClickHouseConnect& c, const std::string& db, const StockList& all) {
    // Takes one copy of the info per stock, from which the seven columns are then filled in the
    // same order.
    std::vector<StockInfo> stocks;
    for (const Stock& s : all) stocks.push_back(s.info());
    using Info = StockInfo;
    clickhouse::Block b;
    appendColumn<ColumnString>(b, "market", stocks, [](const Info& s) { return s.market; });
    appendColumn<ColumnString>(b, "code", stocks, [](const Info& s) { return s.code; });
    appendColumn<ColumnString>(b, "name", stocks, [](const Info& s) { return s.name; });
    appendColumn<ColumnInt32>(b, "type", stocks, [](const Info& s) { return int32_t(s.type); });
    appendColumn<ColumnInt32>(b, "valid", stocks, [](const Info& s) { return s.valid; });
    appendColumn<ColumnInt32>(b, "startDate", stocks,
                              [](const Info& s) { return int32_t(s.startDate); });
    appendColumn<ColumnInt32>(b, "endDate", stocks,
                              [](const Info& s) { return int32_t(s.endDate); });
    c.insert(db + ".stock", b);
}

void insertHolidays(ClickHouseConnect& c, const std::string& db, const DatetimeList& holidays) {
    // In ClickHouse's native protocol a block without rows marks the end of the data, so an empty
    // list sends nothing.
    if (holidays.empty()) return;
    clickhouse::Block b;
    appendColumn<ColumnInt32>(b, "date", holidays, ymdOf);
    c.insert(db + ".holiday", b);
}

// The bars the importer takes; it derives the coarser ones.
void addBars(ImportKDataToClickHousePluginInterface& imp, const StockList& all, bool withMinutes) {
    // Without minutes only day bars are handed over, so a MIN or MIN5 query on the imported market
    // has no rows to find.
    std::vector<KQuery::KType> given = {KQuery::DAY};
    if (withMinutes) given = {KQuery::MIN, KQuery::MIN5, KQuery::DAY};
    for (const Stock& s : all) {
        for (const KQuery::KType& k : given) {
            // Start 0 with a null end leaves the range open, so the whole list of the type is
            // passed on.
            imp.addKRecordList(s.market(), s.code(),
                               s.getKRecordList(KQueryByIndex(0, Null<int64_t>(), k)), k);
        }
        // Comes after all lists of the stock, since coarser bars can only be derived from finer
        // ones already written. The MIN5 step runs only when MIN5 bars were given.
        imp.updateIndex(s.market(), s.code(), KQuery::DAY);
        if (withMinutes) imp.updateIndex(s.market(), s.code(), KQuery::MIN5);
    }
}

// The import steps do not look at what the importer's calls give back, so a logged error is what
// turns a failed import into an exception. The capture has to exist before the first importer call
// to see its records. Warnings pass.
void throwOnLoggedErrors(const LogCapture& log) {
    std::string failed;
    for (const LogRecord& r : log.records()) {
        if (r.level >= spdlog::level::err) failed += "\n" + r.message;
    }
    if (!failed.empty()) throw std::runtime_error("the market's import logged errors:" + failed);
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new Road lacks a name; "?" is left
// for a value outside the enumeration.
const char* roadName(Road road) {
    switch (road) {
        case Road::Fixture:
            return "fixture";
        case Road::Ledgerlink:
            return "ledgerlink";
        case Road::Daily:
            return "daily";
    }
    return "?";
}

// The process id and a counter of the keys the process made.
std::string roadMarket() {
    static const char* const kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static std::atomic<unsigned> counter{0};
    // The first key of a process is its process id (where ids stay below
    // 36^3, as under the kernel's default limit of 32768, no two programs
    // alive at once share it); each later one is 36^2 - 1 further, which is
    // prime to 36^3, so that the first 36 keys of a process differ and lie
    // at least 1295 ids from the first key of any other process.
    constexpr unsigned kKeys = 36 * 36 * 36, kStep = 36 * 36 - 1;
    // The sum is formed in 64 bits before the remainder is taken. Process 1000 gets n = 1000 for
    // its first key and 1000 + 1295 = 2295 for its second.
    unsigned n = static_cast<unsigned>(
        (static_cast<uint64_t>(::getpid()) + uint64_t{counter++} * kStep) % kKeys);
    std::string market = "R";
    // Writes exactly three base-36 digits, the lowest first, so keys have four characters: 1000 is
    // 28, 27, 0 and gives "RSR0", 2295 is 27, 27, 1 and gives "RRR1".
    for (int i = 0; i < 3; ++i, n /= 36) market += kDigits[n % 36];
    // A process of the same id before this one may have left rows.
    ClickHouseConnect c(serverParam());
    // Done before the key is handed out, so no bar of the new market can be among the deleted
    // rows. Only qvx_data needs this, because the base information goes to a scratch database.
    deleteMarketRows(c, market);
    return market;
}

// Runs setConfig for db on each call before the importer is handed out.
ImportKDataToClickHousePluginInterface& MarketRoad::bulkferry(const std::string& db) {
    return configuredBulkferry(db);
}

void createBaseInfoTables(ClickHouseConnect& conn, const std::string& db, bool builtinTypes) {
    // The statements go out one at a time in the order of the schema text, so a failing one throws
    // and the later ones are not sent.
    for (const std::string& statement : baseSchemaStatements(db, builtinTypes)) {
        conn.exec(statement);
    }
}

DataDriverPluginInterface& MarketRoad::ledgerlink() {
    auto* plugin = plugins().getPlugin<DataDriverPluginInterface>("ledgerlink");
    if (!plugin) throw std::runtime_error("the ledgerlink plug-in did not load");
    return *plugin;
}

MarketRoad::MarketRoad(MarketSpec spec, DailyImport daily) {
    if (!testServer()) throw std::logic_error("MarketRoad needs the test server");
    // The daily road is written first because writeDailyMarket reads its market from the stock
    // manager, which the next fixture takes over. After the constructor the manager thus holds the
    // main market.
    if (daily != DailyImport::None) {
        MarketSpec dailySpec = spec;
        // The bars of both roads share the tables of qvx_data and are told apart by market, so the
        // daily copy needs a key of its own; the rest of the spec is the same.
        m_dailyMarket = dailySpec.market = roadMarket();
        m_daily = MarketFixture::build(dailySpec);
        m_dailyDb = std::make_unique<ScratchDatabase>("qvx_road");
        writeDailyMarket();
        if (daily == DailyImport::Whole) {
            // Runs until importNextDay reports that no day is left. With any other daily setting
            // the caller brings the days in one by one.
            while (importNextDay()) {}
        }
    }
    // The key has to be set before build, and m_db has to exist before importMarket, which writes
    // through its connection.
    spec.market = roadMarket();
    m_fixture = MarketFixture::build(spec);
    m_db = std::make_unique<ScratchDatabase>("qvx_road");
    importMarket();
}

// This body runs before the members are destroyed, so the stock manager is reset while the scratch
// databases still exist.
MarketRoad::~MarketRoad() {
    // The market's K-data rows stay in qvx_data: deleting them is a mutation
    // per table, and a later road of the same key deletes them first.
    StockManager::instance().reset();
}

const std::string& MarketRoad::baseInfoDb() const { return m_db->name(); }

ClickHouseConnect& MarketRoad::conn() { return m_db->conn(); }

// The port is set as text here, while paramForPort sets an int; code that reads the parameter back
// has to ask for the right type.
Parameter MarketRoad::paramFor(const std::string& db) const {
    const ServerAddress server = *testServer();
    Parameter p;
    p.set<std::string>("host", server.host);
    p.set<std::string>("port", std::to_string(server.port));
    p.set<std::string>("usr", "default");
    p.set<std::string>("pwd", "");
    p.set<std::string>("db", db);
    return p;
}

Parameter MarketRoad::baseInfoParam() const {
    // Follows m_road, so the answer changes with use(). The Fixture road gets the main database,
    // as the Ledgerlink road does.
    return paramFor(m_road == Road::Daily ? m_dailyDb->name() : m_db->name());
}

Parameter MarketRoad::kdataParam() const {
    Parameter p = baseInfoParam();
    // Only the database differs from the base-information settings: the K data of both roads lies
    // in qvx_data.
    p.set<std::string>("db", "qvx_data");
    return p;
}

void MarketRoad::importMarket() {
    // Started before any work, so that throwOnLoggedErrors at the end sees the records of the
    // whole import.
    LogCapture log;
    ClickHouseConnect& c = conn();
    const std::string& db = m_db->name();
    createBaseInfoTables(c, db);
    // The tables have to exist by now, since addMarketRow writes its row into db through the
    // importer.
    ImportKDataToClickHousePluginInterface& imp = configuredBulkferry(db);
    addMarketRow(imp, market());

    StockList all = m_fixture.stocks();
    // The index joins the local list only, and so gets a type, a stock row and bars like the
    // stocks without changing the fixture.
    all.insert(all.begin(), m_fixture.index());
    insertStockTypes(c, db, all);
    insertStocks(c, db, all);
    insertHolidays(c, db, spec().holidays);
    addBars(imp, all, spec().withMinutes);
    throwOnLoggedErrors(log);
}

// The daily road's market, types, stocks and holidays, without bars; the
// stock manager holds the daily market as built.
void MarketRoad::writeDailyMarket() {
    LogCapture log;
    ClickHouseConnect& c = m_dailyDb->conn();
    const std::string& db = m_dailyDb->name();
    createBaseInfoTables(c, db);
    ImportKDataToClickHousePluginInterface& imp = configuredBulkferry(db);
    addMarketRow(imp, m_dailyMarket);
    StockList all = m_daily.stocks();
    all.insert(all.begin(), m_daily.index());
    insertStockTypes(c, db, all);
    insertStocks(c, db, all);
    // Takes the holidays from the daily fixture's own spec, since this runs before the constructor
    // has built m_fixture.
    insertHolidays(c, db, m_daily.spec().holidays);
    throwOnLoggedErrors(log);
}

// m_dailyDays is both the number of days imported and the position of the next one. With 3 trading
// days the calls use positions 0, 1 and 2 and return true; the fourth returns false and writes
// nothing.
bool MarketRoad::importNextDay() {
    if (!m_dailyDb) throw std::logic_error("this MarketRoad has no daily road");
    const DatetimeList& days = m_daily.tradingDays();
    if (m_dailyDays >= days.size()) return false;
    LogCapture log;
    ImportKDataToClickHousePluginInterface& imp = configuredBulkferry(m_dailyDb->name());
    const Datetime day = days[m_dailyDays];
    const bool minutes = m_daily.spec().withMinutes;
    std::vector<KQuery::KType> given = {KQuery::DAY};
    if (minutes) given = {KQuery::MIN, KQuery::MIN5, KQuery::DAY};
    StockList all = m_daily.stocks();
    all.insert(all.begin(), m_daily.index());
    // The stocks side by side, as the importer allows (at most 19 at once).
    std::vector<std::thread> each;
    for (const Stock& s : all) {
        // Works in batches of 8 and waits for a whole batch before starting the next: 21 entries
        // run as 8, 8 and 5. The last batch is joined after the loop.
        if (each.size() == 8) {
            for (std::thread& t : each) t.join();
            each.clear();
        }
        // The stock is captured by value, so each thread works on its own Stock object. The
        // importer, the types and the day are captured by reference, which holds because the
        // threads are joined before the function returns.
        each.emplace_back([&imp, &given, &day, minutes, s] {
            for (const KQuery::KType& k : given) {
                // The query runs from this day to the next, so a call adds one trading day of each
                // given type.
                imp.addKRecordList(s.market(), s.code(),
                                   s.getKRecordList(KQueryByDate(day, day + Days(1), k)), k);
            }
            imp.updateIndex(s.market(), s.code(), KQuery::DAY);
            if (minutes) imp.updateIndex(s.market(), s.code(), KQuery::MIN5);
        });
    }
    for (std::thread& t : each) t.join();
    // Moves on before the log check, so a day whose import logged errors is not tried again by a
    // later call.
    ++m_dailyDays;
    throwOnLoggedErrors(log);
    return true;
}

void MarketRoad::importBars(const std::string& code,
                            const std::vector<std::pair<KQuery::KType, KRecordList>>& bars) {
    LogCapture log;
    ImportKDataToClickHousePluginInterface& imp = configuredBulkferry(m_db->name());
    // Calls no updateIndex, unlike addBars, so this step asks for no coarser bars; a test that
    // wants them passes them in bars.
    for (const auto& [k, list] : bars) imp.addKRecordList(market(), code, list, k);
    throwOnLoggedErrors(log);
}

// Builds a Stock that is not entered in the stock manager, with a newly initialised K-data driver,
// so its bars come from the server even while the Fixture road is in use.
Stock MarketRoad::driverStock(const std::string& code, const std::string& name) const {
    KDataDriverPtr kdata = ledgerlink().getKDataDriver();
    if (!kdata || !kdata->init(kdataParam())) {
        throw std::runtime_error("the ledgerlink K-data driver did not start");
    }
    Stock s(market(), code, name);
    s.setKDataDriver(kdata);
    return s;
}

void MarketRoad::use(Road road) {
    StockManager& sm = StockManager::instance();
    // Checked before m_road changes, so a refused call leaves the current road as it was.
    if (road == Road::Daily && !m_dailyDb) {
        throw std::logic_error("this MarketRoad has no daily road");
    }
    // Has to come before the calls of baseInfoParam below, which choose the database by m_road.
    m_road = road;
    if (road == Road::Fixture) {
        // Builds the market again from the same spec, key included, so the stocks in memory still
        // match the rows imported under that key.
        m_fixture = MarketFixture::build(m_fixture.spec());
    } else {
        // Clears the previous road's market before the new one is loaded, so that stocks of two
        // roads do not mix.
        sm.reset();
        sm.setBaseInfoDriverParameter(baseInfoParam());
        DataDriverPluginInterface& ll = ledgerlink();
        BaseInfoDriverPtr base = ll.getBaseInfoDriver();
        BlockInfoDriverPtr block = ll.getBlockInfoDriver();
        KDataDriverPtr kdata = ll.getKDataDriver();
        // All three drivers have to start before loadData gets them. Base information and blocks
        // read the road's own database, K data reads qvx_data. A failure throws with the stock
        // manager already reset.
        if (!base || !block || !kdata || !base->init(baseInfoParam()) ||
            !block->init(baseInfoParam()) || !kdata->init(kdataParam())) {
            throw std::runtime_error("the ledgerlink drivers did not start");
        }
        sm.loadData(base, block, kdata);
    }
}

Stock MarketRoad::stock(size_t i) const {
    // The fixture supplies only the code at position i; the Stock comes from the road in use, so a
    // test can compare the same position across roads. at() throws when i is past the end.
    return StockManager::instance().getStock(market() + m_fixture.stocks().at(i).code());
}

Stock MarketRoad::index() const {
    return StockManager::instance().getStock(market() + m_fixture.index().code());
}

}  // namespace qvx::test
