// How ClickHouseConnect reads its Parameter (defaults, wrong types, the
// 16-bit port, time-outs, the default database), how its login failures
// reach the caller (with the server's text and never with the password),
// and the settings each session turns on, asked for as part of the connect.
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/TcpProxy.h"

#include "quanvex/Log.h"

#include <clickhouse/columns/string.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace qvx::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The time-outs are whole seconds, 300 unless set.
struct Expected {
    // These initialisers are what makeOptions must give for an empty Parameter. A case whose keys
    // must be ignored therefore expects a plain `{}`.
    std::string host = "127.0.0.1";
    uint16_t port = 9000;
    std::string user = "default";
    std::string password;
    std::string db = "qvx_base";
    milliseconds recv = seconds(300);
    milliseconds send = seconds(300);
    // Compared with connection_retry_timeout. The key connect_timeout does not reach
    // connection_connect_timeout, which the test wants at 5000 ms in every case.
    milliseconds retry = seconds(20);  // connect_timeout
};

// One row of the table: fill writes keys into an empty Parameter, and expected holds the options
// that must come out of it.
struct SettingsCase {
    const char* label;
    std::function<void(Parameter&)> fill;
    Expected expected;
};

// Starts from the defaults and lets the caller change some of them, so a row names only the fields
// its keys should move.
Expected with(std::function<void(Expected&)> change) {
    Expected e;
    change(e);
    return e;
}

// A value of the wrong type counts as a missing key: port "9100" as text or 9100.0 as a double
// leaves 9000, while int and int64_t are both taken. A port keeps its low 16 bits: 65536 + 9100 =
// 75636 gives 9100, and -1 gives 65535. For the time-outs, zero is a value of its own, but a
// negative number falls back to the default.
const SettingsCase kSettingsCases[] = {
    {"no_keys", [](Parameter&) {}, {}},
    {"all_keys",
     [](Parameter& p) {
         // Each value differs from its default, and the three time-outs differ from one another,
         // so a key that is ignored or lands in the wrong option shows up.
         p.set<std::string>("host", "db.example");
         p.set<int>("port", 9440);
         p.set<std::string>("usr", "reader");
         p.set<std::string>("pwd", "pw");
         p.set<std::string>("db", "qvx_data");
         p.set<int>("recv_timeout", 15);
         p.set<int>("send_timeout", 25);
         p.set<int>("connect_timeout", 35);
     },
     with([](Expected& e) {
         e.host = "db.example";
         e.port = 9440;
         e.user = "reader";
         e.password = "pw";
         e.db = "qvx_data";
         e.recv = seconds(15);
         e.send = seconds(25);
         e.retry = seconds(35);
     })},
    {"port_as_text", [](Parameter& p) { p.set<std::string>("port", "9100"); }, {}},
    {"port_as_double", [](Parameter& p) { p.set<double>("port", 9100.0); }, {}},
    {"port_as_int64", [](Parameter& p) { p.set<int64_t>("port", 9100); },
     with([](Expected& e) { e.port = 9100; })},
    {"port_truncated_to_16_bits", [](Parameter& p) { p.set<int>("port", 65536 + 9100); },
     with([](Expected& e) { e.port = 9100; })},
    {"negative_port_low_bits", [](Parameter& p) { p.set<int>("port", -1); },
     with([](Expected& e) { e.port = 65535; })},
    {"recv_timeout_as_text", [](Parameter& p) { p.set<std::string>("recv_timeout", "15"); }, {}},
    {"send_timeout_as_bool", [](Parameter& p) { p.set<bool>("send_timeout", true); }, {}},
    {"timeouts_as_int64",
     [](Parameter& p) {
         p.set<int64_t>("recv_timeout", 7);
         p.set<int64_t>("send_timeout", 8);
     },
     with([](Expected& e) {
         e.recv = seconds(7);
         e.send = seconds(8);
     })},
    {"timeouts_zero_for_none",
     [](Parameter& p) {
         // Zero must arrive as 0 ms and not be mistaken for a missing key, which would give 300 s.
         p.set<int>("recv_timeout", 0);
         p.set<int>("send_timeout", 0);
     },
     with([](Expected& e) {
         e.recv = milliseconds(0);
         e.send = milliseconds(0);
     })},
    {"negative_timeouts_give_the_default",
     [](Parameter& p) {
         // Unlike zero, -1 and -5 are expected to end as the default of 300 s.
         p.set<int>("recv_timeout", -1);
         p.set<int>("send_timeout", -5);
     },
     {}},
    {"connect_timeout_zero_for_none", [](Parameter& p) { p.set<int>("connect_timeout", 0); },
     with([](Expected& e) { e.retry = milliseconds(0); })},
    {"connect_timeout_as_text",
     [](Parameter& p) { p.set<std::string>("connect_timeout", "5"); },
     {}},
    {"negative_connect_timeout_gives_the_default",
     [](Parameter& p) { p.set<int>("connect_timeout", -3); },
     {}},
    {"host_as_int", [](Parameter& p) { p.set<int>("host", 1); }, {}},
    {"texts_as_ints",
     [](Parameter& p) {
         // All three stay at their defaults: user "default", an empty password and database
         // "qvx_base". The numbers are not turned into text.
         p.set<int>("usr", 1);
         p.set<int>("pwd", 2);
         p.set<int>("db", 3);
     },
     {}},
    {"empty_db_is_server_default", [](Parameter& p) { p.set<std::string>("db", ""); },
     with([](Expected& e) { e.db = ""; })},
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Looks only at the options built from the keys and opens no ClickHouseConnect, so it has no
// server requirement, unlike most tests below.
TEST_P(SettingsTest, KeysOrDefaults) {
    Parameter p;
    GetParam().fill(p);
    const clickhouse::ClientOptions o = ClickHouseConnect::makeOptions(p);
    const Expected& e = GetParam().expected;
    EXPECT_EQ(o.host, e.host);
    EXPECT_EQ(o.port, e.port);
    EXPECT_EQ(o.user, e.user);
    EXPECT_EQ(o.password, e.password);
    EXPECT_EQ(o.default_database, e.db);
    EXPECT_EQ(o.connection_recv_timeout, e.recv);
    EXPECT_EQ(o.connection_send_timeout, e.send);
    EXPECT_EQ(o.connection_retry_timeout, e.retry);
    // The fixed options, whatever the keys say.
    EXPECT_TRUE(o.rethrow_exceptions);
    EXPECT_EQ(o.send_retries, 2u);
    EXPECT_TRUE(o.tcp_keepalive);
    // Library defaults kept.
    EXPECT_TRUE(o.tcp_nodelay);
    // Holds even in the case all_keys, where connect_timeout is 35: that number goes to the retry
    // time-out alone.
    EXPECT_EQ(o.connection_connect_timeout, milliseconds(5000));
}

// The label becomes part of the test's name. GoogleTest wants such names unique within the suite
// and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Probes the loopback address with a real connect. Port and address go in network byte order, and
// the socket is closed whether or not the connect succeeded.
bool somethingListensOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

TEST(ConnectSettings, PortAsTextDialsPort9000) {
    // The test needs a refusal on 9000, so a machine with a listener there cannot run it.
    if (somethingListensOn(9000)) GTEST_SKIP() << "something listens on port 9000 here";
    Parameter p;
    p.set<std::string>("host", "127.0.0.1");
    p.set<std::string>("port", "12345");
    // Keeps the test short: a refused connect is tried again until this time-out, which would
    // otherwise be 20 s.
    p.set<int>("connect_timeout", 1);
    try {
        ClickHouseConnect conn(p);
        FAIL() << "nothing listens on 9000";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED) << e.what();
        // The address in the text shows which port was dialled. Had the text "12345" been read as
        // a number, it would be named here instead of 9000.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:9000"), std::string::npos) << e.what();
    }
}

TEST(ConnectSettings, PortAbove16BitsReachesItsLowBits) {
    QVX_REQUIRE_CLICKHOUSE();
    const int port = testServer()->port;
    // Adding a multiple of 65536 leaves the low 16 bits alone. For a server on port 9000 the two
    // keys would hold 74536 and, as int64_t below, 140072, and both must come back to 9000.
    Parameter asInt = paramForPort(65536 + port);
    Parameter asInt64 = serverParam();
    asInt64.set<int64_t>("port", int64_t(2) * 65536 + port);
    for (const Parameter& p : {asInt, asInt64}) {
        ClickHouseConnect conn(p);
        EXPECT_EQ(conn.options().port, port);
        // Goes beyond the stored option: the select can only be answered if the shortened port was
        // really dialled.
        EXPECT_EQ(selectUInt64(conn, "SELECT toUInt64(1)"), std::vector<uint64_t>{1});
    }
}

TEST(ConnectSettings, RecvTimeoutAppliesOnlyAsInteger) {
    QVX_REQUIRE_CLICKHOUSE();
    // The server answers after 1.5 s (sleep takes at most 3 s per block).
    const std::string slow = "SELECT toUInt64(sleep(1.5))";
    {
        Parameter p = serverParam();
        // As text the key is ignored and the default of 300 s holds, so the query of 1.5 s runs to
        // its end. The 0 expected below is what sleep returns.
        p.set<std::string>("recv_timeout", "1");
        ClickHouseConnect conn(p);
        EXPECT_EQ(selectUInt64(conn, slow), std::vector<uint64_t>{0});
    }
    {
        Parameter p = serverParam();
        p.set<int>("recv_timeout", 1);
        ClickHouseConnect conn(p);
        // Taken after the connect, so only the select is measured: two runs of 1 s make about 2 s,
        // which leaves a second of margin below the limit of 3 s.
        const auto begin = std::chrono::steady_clock::now();
        try {
            selectUInt64(conn, slow);
            FAIL() << "a 1 s receive time-out should end a 1.5 s query";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
        }
        // Two runs of the select, each ended by the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(3));
    }
}

// Asks the server rather than the options, so it shows the database the session is really in. The
// callback can be given blocks without rows, and reading row 0 of one would be out of range, hence
// the check.
std::string currentDatabase(ClickHouseConnect& conn) {
    std::string db;
    conn.select("SELECT currentDatabase()", [&](const clickhouse::Block& b) {
        if (b.GetRowCount() > 0) db = b[0]->As<clickhouse::ColumnString>()->At(0);
    });
    return db;
}

TEST(ConnectSettings, DefaultDatabaseIsQvxBase) {
    QVX_REQUIRE_CLICKHOUSE();
    ClickHouseConnect admin(serverParam());
    // Other test programs may use qvx_base as well: it is made when missing
    // and left in place, and only this test's own table goes.
    admin.exec("CREATE DATABASE IF NOT EXISTS qvx_base");
    const std::string table = uniqueName("cch_default_db");
    admin.exec("CREATE TABLE qvx_base." + table + " (x UInt64) ENGINE = Memory");
    admin.exec("INSERT INTO qvx_base." + table + " SELECT 7");

    Parameter p = serverParam();
    // Without the key the connection has to fall back to its own default database, which is the
    // point of the test.
    p.map().erase("db");
    {
        ClickHouseConnect conn(p);
        EXPECT_EQ(currentDatabase(conn), "qvx_base");
        // The table name has no database in front, so it is found only if the session works in
        // qvx_base. The 7 is the row put in above.
        EXPECT_EQ(selectUInt64(conn, "SELECT x FROM " + table), std::vector<uint64_t>{7});
    }
    admin.exec("DROP TABLE qvx_base." + table);
}

// --- login failures -----------------------------------------------------------

constexpr const char* kSecret = "secret-pw";  // of user qvx_test on the test server

// serverCode also tells which kind of exception is due: a ServerException with that code, or, when
// it is 0, a std::system_error for a refused connection.
struct LoginCase {
    const char* label;
    const char* user;
    const char* password;
    const char* db;
    bool refusedPort;
    int serverCode;    // 0: not a server refusal
    const char* text;  // part of the exception text
};

// The expected texts contain none of the passwords, so a password found in an error comes from a
// leak and not from the message wanted. The last text stops after the colon because the port is
// picked at run time.
const LoginCase kLoginCases[] = {
    {"wrong_password", "qvx_test", "wrong-pw-4711", "default", false, 193,
     "Wrong password for user qvx_test"},
    {"unknown_user", "nouser_cch", kSecret, "default", false, 192, "Unknown user nouser_cch"},
    {"unknown_database", "qvx_test", kSecret, "no_such_db_cch", false, 81,
     "Database no_such_db_cch doesn't exist"},
    {"refused_port", "qvx_test", kSecret, "default", true, 0, "fail to connect to 127.0.0.1:"},
};

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginTest, ServerTextWithoutPassword) {
    QVX_REQUIRE_CLICKHOUSE();
    const LoginCase& c = GetParam();
    Parameter p = c.refusedPort ? paramForPort(unusedPort(), c.db) : serverParam(c.db);
    // A refused connect is tried again for a second.
    p.set<int>("connect_timeout", 1);
    p.set<std::string>("usr", c.user);
    p.set<std::string>("pwd", c.password);

    // Made before the connect, so that what is logged during the login is searched for the
    // password too.
    LogCapture log;
    std::string text;
    try {
        ClickHouseConnect conn(p);
        FAIL() << "login should fail";
    } catch (const clickhouse::ServerException& e) {
        EXPECT_EQ(e.GetCode(), c.serverCode) << e.what();
        text = e.what();
        // The server's stack trace is a field of its own beside what(), so it is searched
        // separately.
        EXPECT_EQ(e.GetStackTrace().find(c.password), std::string::npos);
    } catch (const std::system_error& e) {
        // A case that expects a refusal by the server fails here if the connection broke instead,
        // since its code is not 0.
        EXPECT_EQ(c.serverCode, 0) << e.what();
        EXPECT_EQ(e.code().value(), ECONNREFUSED) << e.what();
        text = e.what();
    }
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    for (const LogRecord& r : log.records()) {
        EXPECT_EQ(r.message.find(c.password), std::string::npos) << r.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginTest, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The counterpart of the failures above: the same user gets in with the right password, so the
// case wrong_password fails because of its password and not because of the user.
TEST(Login, UserWithPasswordConnects) {
    QVX_REQUIRE_CLICKHOUSE();
    Parameter p = serverParam();
    p.set<std::string>("usr", "qvx_test");
    p.set<std::string>("pwd", kSecret);
    ClickHouseConnect conn(p);
    EXPECT_EQ(selectUInt64(conn, "SELECT toUInt64(1)"), std::vector<uint64_t>{1});
}

// --- the settings a session turns on ------------------------------------------

// The value the server lists for a setting in a session that set nothing
// (its profile's or its own default), or "" when it has no such setting.
std::string listedValue(const std::string& name) {
    // A plain client, because ClickHouseConnect may turn the setting on for its own session, and
    // system.settings shows the values of the session that asks.
    clickhouse::Client client(clientOptions());
    std::string value;
    client.Select("SELECT value FROM system.settings WHERE name = '" + name + "'",
                  [&value](const clickhouse::Block& b) {
                      if (b.GetRowCount() > 0) value = b[0]->As<clickhouse::ColumnString>()->At(0);
                  });
    return value;
}

TEST(SessionSettings, LowCardinalityTablesAreMadeOnAServerOfStockSettings) {
    QVX_REQUIRE_CLICKHOUSE();
    const char* const setting = "allow_experimental_low_cardinality_type";
    // Read before the connection is made and compared again at the end, to show that the
    // connection changes its own session only.
    const std::string listed = listedValue(setting);
    ClickHouseConnect conn(serverParam());
    // Turned on only where the server has it off (18.16 on the Debian
    // package's profile); a current server has it on or not at all.
    EXPECT_EQ(conn.sessionSettings(),
              listed == "0" ? std::vector<std::string>{setting} : std::vector<std::string>{});
    // Only "0" means off. With "1" or an empty answer, a plain session has nothing to be refused
    // for.
    if (listed == "0") {
        // The test server's profile is the stock one: a session of its own
        // cannot make such a table.
        clickhouse::Client bare(clientOptions());
        try {
            bare.Execute("CREATE TABLE " + uniqueName("cch_lc_bare") +
                         " (k LowCardinality(String)) ENGINE = Memory");
            ADD_FAILURE() << "the test server's profile turns " << setting << " on";
        } catch (const clickhouse::ServerException& e) {
            // The refusal must name the setting, so that a failure for some other reason does not
            // pass.
            EXPECT_NE(std::string(e.what()).find(setting), std::string::npos) << e.what();
        }
    }
    // Every session of the connection makes one: the first, and one made
    // again by a reconnect.
    auto make = [&conn] {
        const std::string table = uniqueName("cch_lc");
        conn.exec("CREATE TABLE " + table + " (k LowCardinality(String)) ENGINE = Memory");
        conn.exec("DROP TABLE " + table);
    };
    make();
    // A setting belongs to its session and is lost with it, so the second table can be made only
    // if the reconnect turns it on again.
    ASSERT_TRUE(conn.reconnect());
    make();
    EXPECT_EQ(listedValue(setting), listed) << "the server's own setting stays as it was";
}

// The question of the settings is part of the connect: its answer cut at
// any point, or not given within the receive time-out, is asked again on a
// new link, which turns the settings on as if nothing had happened; a
// connect whose every link fails there names the server and the question.
TEST(SessionSettings, AnAnswerCutAtConnectIsAskedAgainOnANewLink) {
    QVX_REQUIRE_CLICKHOUSE();
    // The reference, taken from a connection straight to the server. It is empty where the server
    // needs nothing turned on.
    const std::vector<std::string> expected = ClickHouseConnect(serverParam()).sessionSettings();
    const char* const question = "FROM system.settings";
    struct Case {
        const char* label;
        std::function<void(TcpProxy&)> arm;
    };
    const Case cases[] = {
        {"cut before the answer", [&](TcpProxy& p) { p.cutReplyTo(question, 0); }},
        {"cut 1 byte in", [&](TcpProxy& p) { p.cutReplyTo(question, 1); }},
        {"cut 20 bytes in", [&](TcpProxy& p) { p.cutReplyTo(question, 20); }},
        {"cut 45 bytes in", [&](TcpProxy& p) { p.cutReplyTo(question, 45); }},
        {"cut 120 bytes in", [&](TcpProxy& p) { p.cutReplyTo(question, 120); }},
        {"no answer within the time-out",
         [&](TcpProxy& p) { p.dropReplyTo(question, TcpProxy::Reply::Whole, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A relay for each case, so that accepted() counts the links of this case alone: the first
        // and the one that replaces it.
        TcpProxy proxy(*testServer());
        // Has to come before the connect, since the question is asked inside the constructor.
        c.arm(proxy);
        Parameter p = paramForPort(proxy.port());
        // The case without an answer ends only by this time-out. With the default it would wait
        // 300 s.
        p.set<int>("recv_timeout", 1);
        LogCapture log;
        std::unique_ptr<ClickHouseConnect> conn;
        ASSERT_NO_THROW(conn = std::make_unique<ClickHouseConnect>(p));
        // Without this check a case would also pass if the relay never matched the question and
        // disturbed nothing.
        EXPECT_TRUE(proxy.replyDropped());
        EXPECT_EQ(proxy.accepted(), 2u) << "one link more";
        EXPECT_EQ(conn->sessionSettings(), expected);
        // The link replaced during the connect does not count as a reconnect, so this is still
        // session 0.
        EXPECT_EQ(conn->sessionNumber(), 0u);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        if (!expected.empty()) {
            const std::string table = uniqueName("cch_lc_cut");
            conn->exec("CREATE TABLE " + table + " (k LowCardinality(String)) ENGINE = Memory");
            conn->exec("DROP TABLE " + table);
        }
    }

    TcpProxy proxy(*testServer());
    // Both the first answer and the one on the new link are cut after 45 bytes, so no attempt is
    // left and the constructor must throw.
    proxy.cutReplyTo(question, 45, 2);
    try {
        ClickHouseConnect conn(paramForPort(proxy.port()));
        ADD_FAILURE() << "a connect whose every link is cut in its question must fail";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(testServer()->host + ":" + std::to_string(proxy.port())),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("SELECT name, value FROM system.settings"), std::string::npos) << what;
        // Agrees with the two links counted below: the connect gives up after the second and does
        // not dial a third time.
        EXPECT_NE(what.find("(2 attempts)"), std::string::npos) << what;
    }
    EXPECT_EQ(proxy.accepted(), 2u);
}

}  // namespace
}  // namespace qvx::test
