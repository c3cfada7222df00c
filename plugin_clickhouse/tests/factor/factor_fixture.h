// The fixture of the factor store's tests: a market of a few stocks in the
// stock manager, whose settings point at the test server and a database of
// the test's own, a driver made over them, and a connection to that database
// for setting up and checking tables.
#pragma once

#include "factor/ClickHouseFactorDriver.h"

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/Log.h"
#include "quanvex/testing/MarketFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace factor_test {

// Texts that must reach the server as data only: quotes, backslashes, a
// statement separator, comments, line breaks, a NUL byte, a backquote and
// UTF-8.
extern const std::vector<std::string> kHostileTexts;

// The stock manager's settings for the test server and database db.
qvx::Parameter storeSettings(const std::string& db);

class FactorStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rows of a select in the test's database, every column read as text
    // (wrap numbers in toString), columns joined by "|".
    std::vector<std::string> rows(const std::string& sql);
    uint64_t count(const std::string& sql);
    void exec(const std::string& sql);
    // Until the server has applied the retirements and deletes sent so far.
    void waitForMutations();

    // A factor of MA(CLOSE(), n) with a block of the first two stocks.
    qvx::Factor maFactor(const std::string& name, int n,
                         const qvx::KQuery::KType& ktype = qvx::KQuery::DAY) const;

    std::optional<qvx::MarketFixture> market;
    std::unique_ptr<qvx::test::ScratchDatabase> db;
    std::unique_ptr<qvx::ClickHouseConnect> conn;
    std::unique_ptr<qvx::ClickHouseFactorDriver> driver;
};

}  // namespace factor_test
