// The factor store tests' fixture (see factor_fixture.h).
#include "factor_fixture.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <clickhouse/columns.h>

namespace factor_test {

using namespace qvx;

const std::vector<std::string> kHostileTexts = {
  "it's",
  "a\\'b",
  "x' OR '1'='1",
  "'); DROP TABLE factor_meta; --",
  "semi;colon; SELECT 1",
  "/* comment */ -- line comment",
  "line\nbreak\r\ttab",
  std::string("nul\0byte", 8),
  "back`quote\"double",
  "\xe4\xb8\xad\xe6\x96\x87 UTF-8 \x7f\x01",
  "\\",
};

Parameter storeSettings(const std::string& dbName) {
    const test::ServerAddress server = *test::testServer();
    Parameter p;
    p.set<std::string>("host", server.host);
    p.set<std::string>("port", std::to_string(server.port));
    p.set<std::string>("db", dbName);
    return p;
}

void FactorStoreTest::SetUp() {
    QVX_REQUIRE_CLICKHOUSE();
    market = MarketFixture::build({4, Datetime(2024, 1, 2), 30});
    db = std::make_unique<test::ScratchDatabase>("qvx_factor");
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    conn = std::make_unique<ClickHouseConnect>(test::serverParam(db->name()));
    driver = std::make_unique<ClickHouseFactorDriver>();
}

void FactorStoreTest::TearDown() {
    driver.reset();
    conn.reset();
    db.reset();
}

std::vector<std::string> FactorStoreTest::rows(const std::string& sql) {
    std::vector<std::string> out;
    conn->select(
      sql,
      [&](const clickhouse::Block& block) {
          for (size_t r = 0; r < block.GetRowCount(); ++r) {
              std::string row;
              for (size_t c = 0; c < block.GetColumnCount(); ++c) {
                  if (c) row += "|";
                  row += chColumn<clickhouse::ColumnString>(block, c, "test")->At(r);
              }
              out.push_back(row);
          }
      },
      [&] { out.clear(); });
    return out;
}

uint64_t FactorStoreTest::count(const std::string& sql) {
    return selectCount(*conn, sql, "test");
}

void FactorStoreTest::exec(const std::string& sql) { conn->exec(sql); }

void FactorStoreTest::waitForMutations() {
    qvx::waitForMutations(*conn, "", {"factor_meta", "factor_set"});
}

Factor FactorStoreTest::maFactor(const std::string& name, int n,
                                 const KQuery::KType& ktype) const {
    const StockList& stocks = market->stocks();
    Block block("TEST", "first two", StockList{stocks[0], stocks[1]});
    return Factor(name, MA(CLOSE(), n), ktype, "MA of close", "details", false,
                  Datetime(2024, 1, 3), block, KQuery::FORWARD);
}

}  // namespace factor_test
