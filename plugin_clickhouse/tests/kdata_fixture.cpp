// Helpers of the ledgerlink tests (see kdata_fixture.h).
#include "kdata_fixture.h"

#include "quanvex/plugin/PluginManager.h"

#include <fmt/format.h>

namespace kdata_test {

// Builds both sides of a K-data comparison from the same raw rows: the insert methods write the
// integers unchanged into a scratch database, and the expected functions work out the records a
// driver should make of them. A test creates the tables first, inserts its rows, then asks
// newDriver for a driver on that database's name. Drivers come from the plug-in object held by one
// manager that lives as long as the process. When the plug-in is not found, the test is marked as
// failed and newDriver returns null, so callers must check for that.
qvx::DataDriverPluginInterface* ledgerlink() {
    // Never unloaded: drivers handed out keep their code in the library.
    static qvx::PluginManager* manager = new qvx::PluginManager();
    auto* plugin = manager->getPlugin<qvx::DataDriverPluginInterface>("ledgerlink");
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(plugin, nullptr) << "libledgerlink.so not found in " << manager->dir();
    return plugin;
}

qvx::KRecord expectedKRecord(const StoredKLine& r) {
    // The date is widened to 64 bits before it is turned into microseconds; a 32-bit product would
    // wrap. An open of 12340 becomes 12.34, an amount of 50000 becomes 5.0 and a volume of 1500
    // becomes 1.5.
    return qvx::KRecord(qvx::Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000),
                        r.open / 1000.0, r.high / 1000.0, r.low / 1000.0, r.close / 1000.0,
                        double(r.amount) / 10000.0, double(r.volume) / 1000.0);
}

// Only the price is scaled here: vol is taken as stored, unlike the K-line volume, which is
// divided by 1000.
qvx::TimeLineRecord expectedTimeLine(const StoredTick& r) {
    return qvx::TimeLineRecord(qvx::Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000),
                               r.price / 1000.0, double(r.vol));
}

qvx::TransRecord expectedTrans(const StoredTick& r) {
    return qvx::TransRecord(qvx::Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000),
                            r.price / 1000.0, double(r.vol), int(r.buyorsell));
}

// A time-line row read as a K record has its price in the close and its vol in the volume; open,
// high, low and amount are zero.
qvx::KRecord expectedTimeLineAsK(const StoredTick& r) {
    return qvx::KRecord(qvx::Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000), 0, 0, 0,
                        r.price / 1000.0, 0, double(r.vol));
}

// As for the time line, but the open carries buyorsell: price 10500, vol 300 and buyorsell 1 give
// open 1, close 10.5 and volume 300.
qvx::KRecord expectedTransAsK(const StoredTick& r) {
    return qvx::KRecord(qvx::Datetime::fromTimestampUTC(uint64_t(r.date) * 1000000),
                        double(r.buyorsell), 0, 0, r.price / 1000.0, 0, double(r.vol));
}

// The inverse of the conversion above, for building stored rows from dates; any part of a second
// is cut off.
uint32_t secondsOf(const qvx::Datetime& d) {
    return static_cast<uint32_t>(d.timestampUTC() / 1000000);
}

namespace {

// The column lists and partition keys of the K-data schema.
const char* const kKLineColumns =
    "`market` String, `code` String, `date` DateTime, `open` UInt32, `high` UInt32, "
    "`low` UInt32, `close` UInt32, `amount` UInt64, `volume` UInt64";
const char* const kTimeLineColumns =
    "`market` String, `code` String, `date` DateTime, `price` UInt32, `vol` UInt32";
const char* const kTransColumns =
    "`market` String, `code` String, `date` DateTime, `price` UInt32, `vol` UInt32, "
    "`buyorsell` UInt8";
// Groups years by ten within a market: for 2024 the expression gives 2024 - 4 = 2020.
const char* const kDecade = "(market, toYear(date)-toYear(date)%10)";

struct TableDef {
    const char* name;
    const char* columns;
    const char* partition;
};

const TableDef kTables[] = {
    {"day_k", kKLineColumns, "market"},      {"week_k", kKLineColumns, "market"},
    {"month_k", kKLineColumns, "market"},    {"quarter_k", kKLineColumns, "market"},
    {"halfyear_k", kKLineColumns, "market"}, {"year_k", kKLineColumns, "market"},
    {"min_k", kKLineColumns, kDecade},       {"min5_k", kKLineColumns, kDecade},
    {"min15_k", kKLineColumns, kDecade},     {"min30_k", kKLineColumns, kDecade},
    {"min60_k", kKLineColumns, "market"},    {"hour2_k", kKLineColumns, "market"},
    {"timeline", kTimeLineColumns, kDecade}, {"transdata", kTransColumns, "(market, toYear(date))"},
};

// Made as shared pointers because a clickhouse::Block holds its columns that way.
template <typename Col>
std::shared_ptr<Col> column() {
    return std::make_shared<Col>();
}

}  // namespace

TestDatabase::TestDatabase(const std::string& tag) : m_db("qvx_test_kdata_" + tag) {}

void TestDatabase::exec(const std::string& sql) { m_db.conn().exec(sql); }

void TestDatabase::createKDataTables() {
    for (const auto& t : kTables) {
        // The name is wrapped in std::string so that == compares text, not pointers. Only day_k
        // gets its own index granularity; the other tables keep the server's default.
        exec(fmt::format(
            "CREATE table if not exists {}.{} ({}) ENGINE = MergeTree() PARTITION BY "
            "{} PRIMARY KEY (market, code, date) ORDER BY (market, code, date){}",
            name(), t.name, t.columns, t.partition,
            std::string(t.name) == "day_k" ? " SETTINGS index_granularity = 2048" : ""));
    }
}

// Writes all rows under one market and code in a single insert. The table must be one of those
// made with kKLineColumns, since the block names exactly those nine columns.
void TestDatabase::insertKLines(const std::string& table, const std::string& market,
                                const std::string& code, const std::vector<StoredKLine>& rows) {
    auto m = column<clickhouse::ColumnString>();
    auto c = column<clickhouse::ColumnString>();
    auto d = column<clickhouse::ColumnDateTime>();
    auto o = column<clickhouse::ColumnUInt32>();
    auto h = column<clickhouse::ColumnUInt32>();
    auto l = column<clickhouse::ColumnUInt32>();
    auto cl = column<clickhouse::ColumnUInt32>();
    auto a = column<clickhouse::ColumnUInt64>();
    auto v = column<clickhouse::ColumnUInt64>();
    for (const auto& r : rows) {
        m->Append(market);
        c->Append(code);
        // Stores the UTC seconds as they are, with no conversion through time_t.
        d->AppendRaw(r.date);
        o->Append(r.open);
        h->Append(r.high);
        l->Append(r.low);
        cl->Append(r.close);
        a->Append(r.amount);
        v->Append(r.volume);
    }
    // A block needs columns of equal length, which holds because the loop appends once to each of
    // the nine for every row.
    clickhouse::Block block;
    block.AppendColumn("market", m);
    block.AppendColumn("code", c);
    block.AppendColumn("date", d);
    block.AppendColumn("open", o);
    block.AppendColumn("high", h);
    block.AppendColumn("low", l);
    block.AppendColumn("close", cl);
    block.AppendColumn("amount", a);
    block.AppendColumn("volume", v);
    // The table is qualified with the database name, so the insert does not depend on the
    // connection's current database.
    m_db.conn().insert(name() + "." + table, block);
}

namespace {

clickhouse::Block tickBlock(const std::string& market, const std::string& code,
                            const std::vector<StoredTick>& rows, bool trans) {
    auto m = column<clickhouse::ColumnString>();
    auto c = column<clickhouse::ColumnString>();
    auto d = column<clickhouse::ColumnDateTime>();
    auto p = column<clickhouse::ColumnUInt32>();
    auto v = column<clickhouse::ColumnUInt32>();
    auto b = column<clickhouse::ColumnUInt8>();
    for (const auto& r : rows) {
        m->Append(market);
        c->Append(code);
        d->AppendRaw(r.date);
        p->Append(r.price);
        v->Append(r.vol);
        b->Append(r.buyorsell);
    }
    clickhouse::Block block;
    block.AppendColumn("market", m);
    block.AppendColumn("code", c);
    block.AppendColumn("date", d);
    block.AppendColumn("price", p);
    block.AppendColumn("vol", v);
    // The column is filled in either case but joins the block only for transdata, because the
    // timeline table has no buyorsell.
    if (trans) block.AppendColumn("buyorsell", b);
    return block;
}

}  // namespace

void TestDatabase::insertTimeLine(const std::string& market, const std::string& code,
                                  const std::vector<StoredTick>& rows) {
    m_db.conn().insert(name() + ".timeline", tickBlock(market, code, rows, false));
}

void TestDatabase::insertTrans(const std::string& market, const std::string& code,
                               const std::vector<StoredTick>& rows) {
    m_db.conn().insert(name() + ".transdata", tickBlock(market, code, rows, true));
}

qvx::KDataDriverPtr newDriver(const std::string& db, const std::string& host, uint16_t port,
                              bool init) {
    auto* plugin = ledgerlink();
    if (!plugin) return nullptr;
    auto driver = plugin->getKDataDriver();
    qvx::Parameter p;
    p.set<std::string>("host", host);
    p.set<std::string>("port", std::to_string(port));
    p.set<std::string>("db", db);
    // Parameters must be in place before _init. With init false the caller gets the configured
    // driver and makes that call itself.
    driver->setParameter(p);
    if (init) driver->_init();
    return driver;
}

qvx::KDataDriverPtr newDriver(const std::string& db, bool init) {
    auto server = testServer();
    // Without a test server the usual local address stands in, so a driver can still be built and
    // configured.
    return newDriver(db, server ? server->host : "127.0.0.1", server ? server->port : 9000, init);
}

}  // namespace kdata_test
