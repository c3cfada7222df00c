// Fixtures of the base-information and block driver tests (see the header).
#include "baseinfo_fixture.h"

#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/utilities/ParameterAccessors.h"

#include <fmt/format.h>

#include <stdexcept>

namespace baseinfo_test {

namespace {

// Gives driver tests a ClickHouse database to fill and drivers that read it. A fixture row goes
// from Cell variants through the three as* helpers into typed columns, picked from the types the
// server reports for the table, and is sent as one block. Reading back for comparison uses the
// same m_db connection as writing, while the drivers under test come from the plug-in and connect
// with settings of their own. Tables must exist before rows are inserted, and testServer() must
// yield an address before driver settings are built.
int64_t asInteger(const Cell& c) {
    if (auto v = std::get_if<int64_t>(&c)) return *v;
    throw std::invalid_argument("fixture cell is not an integer");
}
// An integer cell is accepted too, so a row may write 3 where the column holds 3.0; a text cell
// throws.
double asDouble(const Cell& c) {
    if (auto v = std::get_if<double>(&c)) return *v;
    if (auto v = std::get_if<int64_t>(&c)) return static_cast<double>(*v);
    throw std::invalid_argument("fixture cell is not a number");
}
// The result refers into the cell itself, so it is valid only while the row lives.
const std::string& asText(const Cell& c) {
    if (auto v = std::get_if<std::string>(&c)) return *v;
    throw std::invalid_argument("fixture cell is not a text");
}

}  // namespace

TestDatabase::TestDatabase(const std::string& tag) : m_db("qvx_test_base_" + tag) {}

void TestDatabase::createBaseTables() { qvx::test::createBaseInfoTables(m_db.conn(), name()); }

void TestDatabase::exec(const std::string& sql) { m_db.conn().exec(sql); }

// Cells are matched to columns by position: the second cell of a row fills the second column
// found. A row that is too short throws from at(), while surplus cells are ignored. The block is
// sent only once all columns are built, so a bad cell leaves the table unchanged.
void TestDatabase::insert(const std::string& table, const std::vector<Row>& rows) {
    std::vector<std::pair<std::string, std::string>> columns;  // name, type
    // The second callback discards what was gathered so far, so columns delivered afresh after it
    // are not listed twice.
    m_db.conn().select(
        fmt::format("SELECT name, type FROM system.columns WHERE database = '{}' AND "
                    "table = '{}'",
                    name(), table),
        [&](const clickhouse::Block& b) {
            if (b.GetRowCount() == 0) return;
            auto name = b[0]->As<clickhouse::ColumnString>();
            auto type = b[1]->As<clickhouse::ColumnString>();
            for (size_t i = 0; i < b.GetRowCount(); ++i) {
                columns.emplace_back(std::string(name->At(i)), std::string(type->At(i)));
            }
        },
        [&] { columns.clear(); });
    // Asking system.columns about an unknown table is no server error but gives no rows, so a
    // misspelt name is caught here.
    if (columns.empty()) throw std::invalid_argument("no such fixture table: " + table);

    clickhouse::Block block;
    for (size_t c = 0; c < columns.size(); ++c) {
        // The type text must match exactly: Nullable(Float64), for example, is not taken for
        // Float64 and ends in the exception below.
        const std::string& type = columns[c].second;
        clickhouse::ColumnRef col;
        if (type == "String") {
            auto s = std::make_shared<clickhouse::ColumnString>();
            for (const Row& r : rows) s->Append(asText(r.at(c)));
            col = s;
        } else if (type == "Int32") {
            auto v = std::make_shared<clickhouse::ColumnInt32>();
            for (const Row& r : rows) v->Append(static_cast<int32_t>(asInteger(r.at(c))));
            col = v;
        } else if (type == "UInt32") {
            auto v = std::make_shared<clickhouse::ColumnUInt32>();
            // The cast does not check the range: a cell of -1 would be stored as 4294967295.
            for (const Row& r : rows) v->Append(static_cast<uint32_t>(asInteger(r.at(c))));
            col = v;
        } else if (type == "Int64") {
            auto v = std::make_shared<clickhouse::ColumnInt64>();
            for (const Row& r : rows) v->Append(asInteger(r.at(c)));
            col = v;
        } else if (type == "Float64") {
            auto v = std::make_shared<clickhouse::ColumnFloat64>();
            for (const Row& r : rows) v->Append(asDouble(r.at(c)));
            col = v;
        } else {
            throw std::invalid_argument("fixture type not handled: " + type);
        }
        // A block requires columns of equal length; this holds because each column takes one cell
        // from every row.
        block.AppendColumn(columns[c].first, col);
    }
    m_db.conn().insert(name() + "." + table, block);
}

// The argument starts at the FROM, as in "FROM db.t WHERE x = 1". The total is assigned, not added
// up, so a repeated delivery does not double it.
uint64_t TestDatabase::count(const std::string& sqlFromWhere) {
    uint64_t n = 0;
    m_db.conn().select("SELECT count() " + sqlFromWhere, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) return;
        n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    return n;
}

// Each selected column must arrive as a String; numbers need toString() in the select. A row of a
// and b becomes "a<tab>b", with no tab at the end.
std::vector<std::string> TestDatabase::texts(const std::string& sql) {
    std::vector<std::string> out;
    m_db.conn().select(
        sql,
        [&](const clickhouse::Block& b) {
            for (size_t r = 0; r < b.GetRowCount(); ++r) {
                std::string line;
                for (size_t c = 0; c < b.GetColumnCount(); ++c) {
                    if (c) line += '\t';
                    line += b[c]->As<clickhouse::ColumnString>()->At(r);
                }
                out.push_back(line);
            }
        },
        [&] { out.clear(); });
    return out;
}

// The manager is created on the first call and kept, also when loading throws, so a later call
// asks the same manager again.
qvx::DataDriverPluginInterface& ledgerlink() {
    // Never unloaded: the drivers it hands out keep their code in it.
    static qvx::PluginManager* manager = new qvx::PluginManager();
    auto* plugin = manager->getPlugin<qvx::DataDriverPluginInterface>("ledgerlink");
    if (!plugin) throw std::runtime_error("the ledgerlink plug-in did not load");
    return *plugin;
}

qvx::Parameter driverParams(const std::string& db, std::optional<uint16_t> port) {
    const qvx::test::ServerAddress server = *testServer();
    qvx::Parameter p;
    p.set<std::string>("host", server.host);
    p.set<std::string>("port", std::to_string(port ? *port : server.port));
    p.set<std::string>("usr", "default");
    p.set<std::string>("pwd", "");
    p.set<std::string>("db", db);
    return p;
}

// Built on driverParams, so only the port and the timeout differ from settings that work.
qvx::Parameter unreachableParams(const std::string& db) {
    qvx::Parameter p = driverParams(db, qvx::test::unusedPort());
    p.set<std::string>("connect_timeout", "1");
    return p;
}

qvx::BaseInfoDriverPtr baseInfoDriver(const qvx::Parameter& params) {
    // The plug-in reads the stock manager's settings when it hands out a
    // base-information driver; point them at the test server too.
    if (auto server = testServer()) {
        // Only host and port are given here; the database reaches the returned driver through
        // init(params).
        qvx::Parameter managerParams;
        managerParams.set<std::string>("host", server->host);
        managerParams.set<std::string>("port", std::to_string(server->port));
        qvx::StockManager::instance().setBaseInfoDriverParameter(managerParams);
    }
    auto driver = ledgerlink().getBaseInfoDriver();
    driver->init(params);
    return driver;
}

qvx::BlockInfoDriverPtr blockDriver(const qvx::Parameter& params) {
    auto driver = ledgerlink().getBlockInfoDriver();
    driver->init(params);
    return driver;
}

}  // namespace baseinfo_test
