// The settings keys of the three drivers: a key that a driver does not know
// ("user" and "password", as other ClickHouse clients call "usr" and "pwd")
// is named in one warning at init, with the keys it knows, and its value is
// never logged; settings of known keys alone log no such line.
#include "kdata_fixture.h"

#include "quanvex/Log.h"

#include <functional>

using kdata_test::ledgerlink;
using kdata_test::testServer;

namespace {

const char* const kSecret = "s3cret-not-logged";

struct DriverCase {
    const char* name;
    const char* whose;  // as the warning names the settings
    std::function<void(const qvx::Parameter&)> init;
};

std::vector<DriverCase> driverCases() {
    return {
        {"K-data driver", "K-data driver's",
         [](const qvx::Parameter& p) { ledgerlink()->getKDataDriver()->init(p); }},
        {"base-information driver", "base-information driver's",
         [](const qvx::Parameter& p) { ledgerlink()->getBaseInfoDriver()->init(p); }},
        {"block driver", "block driver's",
         [](const qvx::Parameter& p) { ledgerlink()->getBlockInfoDriver()->init(p); }},
    };
}

qvx::Parameter settings() {
    qvx::Parameter p;
    p.set<std::string>("type", "ledgerlink");
    p.set<std::string>("host", testServer()->host);
    p.set<std::string>("port", std::to_string(testServer()->port));
    p.set<std::string>("db", "default");
    p.set<std::string>("recv_timeout", "30");
    return p;
}

}  // namespace

TEST(DriverSettingKeys, AnUnknownKeyIsNamedOnceWithTheKnownOnesAndNoValue) {
    QVX_REQUIRE_CLICKHOUSE();
    ASSERT_NE(ledgerlink(), nullptr);
    for (const DriverCase& c : driverCases()) {
        SCOPED_TRACE(c.name);
        qvx::Parameter p = settings();
        p.set<std::string>("user", "default");
        p.set<std::string>("password", kSecret);
        qvx::LogCapture log;
        c.init(p);
        const std::string lead = fmt::format("The {} settings have keys it does not know", c.whose);
        ASSERT_EQ(log.count(spdlog::level::warn, lead), 1u);
        for (const auto& r : log.records()) {
            EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
            if (r.message.find(lead) == std::string::npos) continue;
            EXPECT_NE(r.message.find(": password, user;"), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("it knows type, host, port, usr, pwd, db, recv_timeout, "
                                     "send_timeout"),
                      std::string::npos)
                << r.message;
        }
    }
}

TEST(DriverSettingKeys, KnownKeysAloneLogNoWarning) {
    QVX_REQUIRE_CLICKHOUSE();
    ASSERT_NE(ledgerlink(), nullptr);
    for (const DriverCase& c : driverCases()) {
        SCOPED_TRACE(c.name);
        qvx::Parameter p = settings();
        p.set<std::string>("usr", "default");
        p.set<std::string>("pwd", "");
        p.set<std::string>("send_timeout", "30");
        qvx::LogCapture log;
        c.init(p);
        EXPECT_EQ(log.count(spdlog::level::warn), 0u);
    }
    // The factor store's lease setting comes with the base-information ones.
    qvx::Parameter base = settings();
    base.set<std::string>("factor_lease_timeout", "60");
    qvx::LogCapture log;
    ledgerlink()->getBaseInfoDriver()->init(base);
    EXPECT_EQ(log.count(spdlog::level::warn), 0u);
}
