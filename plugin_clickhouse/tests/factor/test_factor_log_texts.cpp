// Caller texts in the factor store's log records, against the test server:
// a name with a line feed and one of 100,000 bytes give one line each, of
// bounded length, wherever the store names them (checks, look-ups, loads,
// the manager's refusals, server errors that quote them).
#include "factor_fixture.h"

#include "factor/FactorManager.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <fmt/format.h>

using namespace qvx;
using namespace factor_test;

TEST_F(FactorStoreTest, HostileNamesGiveOneLineBoundedRecords) {
    const std::vector<std::string> names = {"bad\nname\r\x1b[31m", std::string(100000, 'N'),
                                            "A" + std::string(99999, '\n')};
    const Stock s = market->stocks()[0];
    LogCapture log;
    for (const std::string& name : names) {
        Factor f(name, MA(CLOSE(), 3), KQuery::DAY, "", "", true);
        driver->saveFactor(f);
        driver->getFactor(name, KQuery::DAY);
        driver->removeFactor(name, KQuery::DAY);
        driver->getFactorSet(name, KQuery::DAY);
        driver->savePriceList(Factor(name, PRICELIST(), KQuery::DAY, "", "", true), s.market(),
                              s.code(), {Datetime(2024, 1, 3)}, {1.0}, true);
        FactorManager::saveSpecialFactorValues(Factor(name, PRICELIST(), KQuery::DAY, "", "", true),
                                               s, {Datetime(2024, 1, 3)}, {1.0}, false);
        driver->loadIndicatorValues({f.formula()}, {s}, KQueryByIndex(0, Null<int64_t>()), false,
                                    false, false, {});
        // A K type of the caller's, quoted back by the checks.
        driver->updateAllFactorsValues(name);
        Factor typed("TYPED", MA(CLOSE(), 3), name, "", "", false);
        driver->saveFactor(typed);
    }
    ASSERT_GE(log.records().size(), 3u * 8u);
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message.substr(0, 300);
        EXPECT_EQ(r.message.find('\r'), std::string::npos) << r.message.substr(0, 300);
        EXPECT_EQ(r.message.find('\x1b'), std::string::npos) << r.message.substr(0, 300);
        EXPECT_LT(r.message.size(), 1500u) << r.message.substr(0, 300);
    }
    EXPECT_GE(log.count(spdlog::level::err, "Invalid factor name: bad\\nname\\r\\x1b[31m"), 3u);
    EXPECT_GE(log.count(spdlog::level::err, "...(100000 bytes)"), 3u);
}

TEST_F(FactorStoreTest, ServerTextsThatEchoSettingsGiveOneLineBoundedRecords) {
    // The server's refusal names the user, and the pool's exception carries
    // that text.
    Parameter settings = storeSettings(db->name());
    settings.set<std::string>("usr", "evil\nuser " + std::string(100000, 'u'));
    settings.set<std::string>("db", "no\ndb");
    StockManager::instance().setBaseInfoDriverParameter(settings);
    LogCapture log;
    {
        ClickHouseFactorDriver refused;
        refused.hasFactor("MA5", KQuery::DAY);
        refused.getAllFactors();
    }
    StockManager::instance().setBaseInfoDriverParameter(storeSettings(db->name()));
    ASSERT_GE(log.count(spdlog::level::err, "Failed create a new Resource!"), 3u);
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message.substr(0, 300);
        EXPECT_LT(r.message.size(), 1500u) << r.message.substr(0, 300);
    }
}
