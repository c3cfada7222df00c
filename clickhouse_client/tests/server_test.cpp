// Client behaviour against a real ClickHouse server: login, the shape of
// SELECT replies, server exceptions and the link state after them, insert
// refusals, ping, cancel and reconnect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "clickhouse/client.h"
#include "clickhouse/scalar.h"
#include "test_env.h"

namespace clickhouse::test {
namespace {

// --- login ----------------------------------------------------------------------

struct LoginCase {
    const char* label;
    const char* user;
    const char* password;
    // An empty name leaves the choice of database open; the test then expects the session to be in
    // "default".
    const char* database;
    int code;          // 0 = login succeeds
    const char* text;  // part of the server's message
};

// A row with code 0 takes the success path of the test; the others must fail with that server code
// and contain the text. The failing passwords are unusual strings, so finding one in a message can
// hardly be chance.
const LoginCase kLoginCases[] = {
    {"default_user", "default", "", "", 0, ""},
    {"default_user_default_db", "default", "", "default", 0, ""},
    {"password_user", "qvx_test", "secret-pw", "", 0, ""},
    {"wrong_password", "qvx_test", "not-the-secret-42", "", 193,
     "Wrong password for user qvx_test"},
    {"password_for_passwordless", "default", "hunter2-hunter2", "", 193,
     "Wrong password for user default"},
    {"unknown_user", "nouser", "some-password-77", "", 192, "Unknown user nouser"},
    {"empty_user", "", "", "", 192, "Unknown user"},
    {"unknown_database", "qvx_test", "secret-pw", "no_such_db", 81,
     "Database no_such_db doesn't exist"},
};

// Prints the label alone, which leaves the password of the case out of the parameter description.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.label; }

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

// One body serves both outcomes. The constructor of Client performs the login, so success is
// checked on the finished object and failure on the exception the constructor throws.
TEST_P(LoginTest, GivesServerTextAndHidesPassword) {
    QVX_REQUIRE_CLICKHOUSE();
    const LoginCase& c = GetParam();
    ClientOptions o = TestOptions();
    o.SetUser(c.user).SetPassword(c.password).SetDefaultDatabase(c.database);
    if (c.code == 0) {
        Client client(o);
        EXPECT_TRUE(client.IsConnected());
        EXPECT_EQ(client.GetServerInfo().name, "ClickHouse");
        EXPECT_GT(client.GetServerInfo().version_major, 0u);
        // The server must speak at least the protocol revision the client is built for; an older
        // server fails here.
        EXPECT_GE(client.GetServerInfo().revision, Client::kProtocolRevision);
        EXPECT_FALSE(client.GetServerInfo().timezone.empty());
        std::vector<std::string> db;
        client.Select("SELECT currentDatabase()", [&](const Block& b) {
            // The header block has no rows, so the loop passes over it and one value is left in
            // db.
            for (size_t i = 0; i < b.GetRowCount(); ++i)
                db.emplace_back(b[0]->As<ColumnString>()->At(i));
        });
        ASSERT_EQ(db.size(), 1u);
        // The first character tells an empty name from a given one: "" expects "default", any
        // other name expects itself.
        EXPECT_EQ(db[0], *c.database ? c.database : "default");
        return;
    }
    try {
        Client client(o);
        // Reached when the constructor did not throw. FAIL records a fatal failure and returns
        // from the test.
        FAIL() << "login should fail";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), c.code) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        EXPECT_EQ(e.GetName(), "DB::Exception");
        // An empty string is found at position 0 of any text, so the search makes sense only for a
        // password that was given.
        if (*c.password) {
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos);
            // The stack trace is text of its own, apart from what(), so it is searched as well.
            EXPECT_EQ(e.GetStackTrace().find(c.password), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginTest, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ConnectTest, RefusedPortIsSystemErrorWithoutPassword) {
    // Needs no server: nothing listens on the port.
    ClientOptions o;
    // The port has no listener, so connecting is refused at once. The password is set to show that
    // it stays out of the message even though no login took place.
    o.SetHost("127.0.0.1").SetPort(UnusedPort()).SetPassword("top-secret-pw").SetSendRetries(2);
    try {
        Client client(o);
        FAIL() << "connect should fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED) << e.what();
        // The searched text stops at the colon because the port is chosen at run time.
        EXPECT_NE(std::string(e.what()).find("fail to connect to 127.0.0.1:"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("top-secret-pw"), std::string::npos);
    }
}

// The .invalid top-level domain is reserved and does not resolve, so this needs no ClickHouse
// server. The failure comes as the same exception type as a refused connection.
TEST(ConnectTest, UnresolvableHostIsSystemError) {
    ClientOptions o;
    o.SetHost("no-such-host.invalid").SetPort(9000);
    EXPECT_THROW(Client client(o), std::system_error);
}

// --- reply shape ------------------------------------------------------------------

struct BlockShape {
    size_t columns;
    size_t rows;
    // Needed by EXPECT_EQ on whole vectors of shapes, which compares element by element.
    bool operator==(const BlockShape& o) const { return columns == o.columns && rows == o.rows; }
};

// GoogleTest uses this operator to print a shape in a failure message in place of its raw bytes.
std::ostream& operator<<(std::ostream& os, const BlockShape& s) {
    return os << "{" << s.columns << " cols, " << s.rows << " rows}";
}

// Records one entry per callback call in order of arrival, blocks without rows included, so the
// result shows the exact sequence of a reply. Other tests use it with "SELECT 1" to see that a
// link still works.
std::vector<BlockShape> Shapes(Client& client, const std::string& sql) {
    std::vector<BlockShape> shapes;
    client.Select(sql, [&](const Block& b) {
        shapes.push_back({b.GetColumnCount(), b.GetRowCount()});
    });
    return shapes;
}

TEST(SelectTest, HeaderAndEndMarkerBlocksAreDelivered) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    // Three entries: a header with two columns and no rows, the three rows in one block, and the
    // end marker with neither columns nor rows.
    EXPECT_EQ(Shapes(client, "SELECT number, toString(number) FROM system.numbers LIMIT 3"),
              (std::vector<BlockShape>{{2, 0}, {2, 3}, {0, 0}}));
    // No result rows: header and end marker still come.
    EXPECT_EQ(Shapes(client, "SELECT number FROM numbers(10) WHERE number > 100"),
              (std::vector<BlockShape>{{1, 0}, {0, 0}}));
    EXPECT_EQ(Shapes(client, "SELECT 1 WHERE 0"), (std::vector<BlockShape>{{1, 0}, {0, 0}}));
    // DDL: no Data packets at all.
    std::string t = UniqueName("ddl_shape");
    EXPECT_EQ(Shapes(client, "CREATE TABLE " + t + " (a UInt8) ENGINE = Memory"),
              std::vector<BlockShape>{});
    EXPECT_EQ(Shapes(client, "DROP TABLE " + t), std::vector<BlockShape>{});
}

// Covers the helper that reads a single number: it takes the first row of a longer result and
// rejects another type or an empty result with a message that quotes the statement.
TEST(SelectTest, SelectUInt64GivesTheFirstValueOrSaysWhatCameBack) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    EXPECT_EQ(SelectUInt64(client, "SELECT count() FROM numbers(12345)"), 12345u);
    // The result has 100000 rows and begins with 0 + 7, so a value taken from a later row or block
    // would differ from 7.
    EXPECT_EQ(SelectUInt64(client, "SELECT number + 7 FROM numbers(100000)"), 7u);
    // The message wraps the statement in single quotes without escaping those inside it, hence the
    // doubled quote after 'x'.
    const std::pair<const char*, const char*> refused[] = {
        {"SELECT toUInt32(5)", "'SELECT toUInt32(5)' gives UInt32, not UInt64"},
        {"SELECT 'x'", "'SELECT 'x'' gives String, not UInt64"},
        {"SELECT number FROM numbers(3) WHERE number > 5",
         "'SELECT number FROM numbers(3) WHERE number > 5' gives no rows"},
    };
    for (const auto& [sql, text] : refused) {
        try {
            SelectUInt64(client, sql);
            // A non-fatal failure, so the remaining statements are still tried.
            ADD_FAILURE() << sql;
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        // The reply was read to its end: the link goes on.
        EXPECT_EQ(SelectUInt64(client, "SELECT count() FROM numbers(3)"), 3u);
    }
}

TEST(SelectTest, HeaderBlockNamesTheColumnsAndTypes) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    std::vector<std::pair<std::string, std::string>> header;
    int calls = 0;
    client.Select("SELECT toUInt32(7) AS a, 'x' AS b, toNullable(1.5) AS c", [&](const Block& b) {
        // Looks at the first block alone; without the counter the data block would add the same
        // columns a second time.
        if (calls++ == 0) {
            // The header has no rows but does have columns, so the iterator visits names and types
            // there.
            for (Block::Iterator it(b); it.IsValid(); it.Next())
                header.emplace_back(it.Name(), it.Type()->GetName());
        }
    });
    EXPECT_EQ(header, (std::vector<std::pair<std::string, std::string>>{
                          {"a", "UInt32"}, {"b", "String"}, {"c", "Nullable(Float64)"}}));
}

// By default the server cuts blocks at roughly 65 thousand rows, so 70000 rows cannot come in one.
TEST(SelectTest, SeventyThousandRowsArriveInSeveralBlocksInOrder) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    size_t data_blocks = 0;
    uint64_t expected = 0;
    // Gathers the outcome of 70000 comparisons in one flag, so a wrong order gives one failure and
    // not thousands.
    bool in_order = true;
    client.Select("SELECT number FROM numbers(70000) ORDER BY number", [&](const Block& b) {
        if (b.GetRowCount() == 0) return;
        ++data_blocks;
        auto col = b[0]->As<ColumnUInt64>();
        ASSERT_TRUE(col);
        // The counter goes up whether or not the value matches, so at the end it is the number of
        // rows seen; that is why the check against 70000 also proves none is lost.
        for (uint64_t v : col->GetData()) in_order &= (v == expected++);
    });
    EXPECT_GE(data_blocks, 2u);
    EXPECT_EQ(expected, 70000u);
    EXPECT_TRUE(in_order);
}

// Holds on to results after the callback has returned and checks them once the whole reply is
// read, when later blocks have had the chance to overwrite them.
TEST(SelectTest, ColumnsKeptByTheCallbackStayIntact) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    // The client recycles the columns of a block for the next one, unless the
    // callback still holds them.
    std::vector<ColumnRef> kept_numbers, kept_texts;
    std::vector<Block> kept_blocks;
    int calls = 0;
    client.Select(
        "SELECT number, toString(number) FROM numbers(50000) SETTINGS max_block_size = 5000",
        [&](const Block& b) {
            if (b.GetRowCount() == 0) return;
            // Alternates between two ways of keeping data: references to the single columns, and a
            // copy of the block. Both must stop the client from reusing the columns.
            if (calls++ % 2 == 0) {
                kept_numbers.push_back(b[0]);
                kept_texts.push_back(b[1]);
            } else {
                kept_blocks.push_back(b);
            }
        });
    // Unpacks the kept blocks into the same lists. Their order is no longer that of the result,
    // which does not matter as rows are checked in pairs within a block.
    for (const Block& b : kept_blocks) {
        kept_numbers.push_back(b[0]);
        kept_texts.push_back(b[1]);
    }
    size_t rows = 0;
    for (size_t k = 0; k < kept_numbers.size(); ++k) {
        auto n = kept_numbers[k]->As<ColumnUInt64>();
        auto t = kept_texts[k]->As<ColumnString>();
        ASSERT_TRUE(n && t);
        ASSERT_EQ(n->Size(), t->Size());
        // The text column was made by the server from the number of the same row, so the two must
        // agree; if one had been refilled by a later block, they would not.
        for (size_t i = 0; i < n->Size(); ++i) ASSERT_EQ(std::to_string(n->At(i)), t->At(i));
        rows += n->Size();
    }
    EXPECT_EQ(rows, 50000u);
}

TEST(SelectTest, SettingsClauseControlsBlockSize) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    auto shapes =
        Shapes(client, "SELECT number FROM system.numbers LIMIT 35 SETTINGS max_block_size = 10");
    size_t rows = 0, blocks = 0;
    for (const auto& s : shapes) {
        // Skips the header and the end marker, which would otherwise count as blocks.
        if (s.rows == 0) continue;
        EXPECT_LE(s.rows, 10u);
        rows += s.rows;
        ++blocks;
    }
    EXPECT_EQ(rows, 35u);
    // With at most 10 rows in a block, 35 rows need at least four.
    EXPECT_GE(blocks, 4u);
}

// Sends one query that makes the server use its different kinds of reply packets, and checks that
// each kind reaches its own handler. Totals and extremes must not be counted as data rows.
TEST(SelectTest, ProgressProfileTotalsAndExtremesGoToTheirHandlers) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    uint64_t progress_rows = 0;
    int profiles = 0, data_rows = 0;
    std::vector<size_t> totals, extremes;
    // number % 3 gives three groups, so three data rows. WITH TOTALS adds one row over all groups,
    // and extremes adds two, the minimum and the maximum.
    Query q(
        "SELECT k, count() AS c FROM (SELECT number % 3 AS k FROM system.numbers LIMIT 3000) "
        "GROUP BY k WITH TOTALS ORDER BY k SETTINGS extremes = 1");
    q.OnData([&](const Block& b) { data_rows += static_cast<int>(b.GetRowCount()); })
        .OnProgress([&](const Progress& p) { progress_rows += p.rows; })
        .OnProfile([&](const Profile&) { ++profiles; })
        .OnTotals([&](const Block& b) { totals.push_back(b.GetRowCount()); })
        .OnExtremes([&](const Block& b) { extremes.push_back(b.GetRowCount()); });
    client.Execute(q);
    EXPECT_EQ(data_rows, 3);
    EXPECT_EQ(totals, std::vector<size_t>{1});
    EXPECT_EQ(extremes, std::vector<size_t>{2});
    EXPECT_EQ(profiles, 1);
    // A lower bound, since the server reads in blocks and may read beyond the LIMIT.
    EXPECT_GE(progress_rows, 3000u);
    EXPECT_TRUE(client.IsConnected());
}

// Shanghai is eight hours ahead of UTC, so 08:00 there is midnight UTC, 1704153600. The query goes
// both ways, from text to number and from number to text.
TEST(SelectTest, ServerTimeZoneAndDateTimeZoneTypes) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    std::string type;
    uint32_t value = 0;
    std::string text;
    client.Select(
        "SELECT toDateTime('2024-01-02 08:00:00', 'Asia/Shanghai') AS d, "
        "toString(toDateTime(1704153600, 'Asia/Shanghai')) AS s",
        [&](const Block& b) {
            if (b.GetRowCount() == 0) return;
            type = b[0]->Type()->GetName();
            value = b[0]->As<ColumnDateTime>()->RawAt(0);
            text = std::string(b[1]->As<ColumnString>()->At(0));
            EXPECT_EQ(b[0]->As<ColumnDateTime>()->Timezone(), "Asia/Shanghai");
            EXPECT_FALSE(b[0]->As<ColumnUInt32>());  // a DateTime is not a UInt32 column
        });
    EXPECT_EQ(type, "DateTime('Asia/Shanghai')");
    EXPECT_EQ(value, 1704153600u);  // the stored number is UTC seconds
    EXPECT_EQ(text, "2024-01-02 08:00:00");
}

// --- server exceptions -------------------------------------------------------------

struct ErrorCase {
    // One statement that must fail, with the code and message part to expect and whether the link
    // can still be used afterwards.
    const char* label;
    const char* sql;
    int code;
    const char* text;
    // True for the statements that fail in analysis or execution, false for those with code 62,
    // which fail in parsing.
    bool link_survives;
};

const ErrorCase kErrorCases[] = {
    {"unknown_table", "SELECT * FROM default.no_such_table_x", 60,
     "Table default.no_such_table_x doesn't exist", true},
    {"unknown_identifier", "SELECT no_such_column", 47, "Unknown identifier: no_such_column", true},
    {"unknown_function", "SELECT no_such_function(1)", 46, "Unknown function no_such_function",
     true},
    {"throw_if", "SELECT throwIf(number = 3) FROM system.numbers LIMIT 10", 395,
     "Value passed to 'throwIf' function is non zero", true},
    {"bad_value", "SELECT toUInt32('abc')", 6, "Cannot parse", true},
    {"syntax_error", "SELEC 1", 62, "Syntax error", false},
    {"multi_statement", "SELECT 1; SELECT 2", 62, "Multi-statements are not allowed", false},
    {"empty_query", "   ", 62, "Empty query", false},
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class ServerErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Checks that a failure reaches both the handler and the caller, then the state of the link. Where
// the link is lost it also checks how further requests are refused and that a reset repairs it, so
// both paths end with the same working query.
TEST_P(ServerErrorTest, CodeTextAndLinkState) {
    QVX_REQUIRE_CLICKHOUSE();
    const ErrorCase& c = GetParam();
    Client client(TestOptions());
    int handler_code = 0;
    Query q(c.sql);
    q.OnException([&](const Exception& e) { handler_code = e.code; });
    try {
        client.Execute(q);
        FAIL() << "should throw";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), c.code) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        EXPECT_EQ(e.GetException().name, "DB::Exception");
        EXPECT_FALSE(e.GetStackTrace().empty());
    }
    // Set by the handler before the exception reached the test, so an unchanged 0 here means the
    // handler was not called.
    EXPECT_EQ(handler_code, c.code);
    EXPECT_EQ(client.IsConnected(), c.link_survives);
    if (!c.link_survives) {
        try {
            // The refusal is a local one: the client reports ENOTCONN and does not reconnect by
            // itself.
            client.Select("SELECT 1", [](const Block&) {});
            FAIL() << "a broken link must refuse requests";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOTCONN);
            // It names the server, and no call that the users of the
            // plug-ins, who read it in their log, could make.
            const std::string what = e.what();
            const ClientOptions& o = client.GetOptions();
            EXPECT_NE(what.find(o.host + ":" + std::to_string(o.port)), std::string::npos) << what;
            EXPECT_EQ(what.find("ResetConnection"), std::string::npos) << what;
        }
        // Required before the query below, since a lost link stays refused until it is reset.
        client.ResetConnection();
    }
    // Compares the complete reply, so anything left over from the failed query would show up.
    EXPECT_EQ(Shapes(client, "SELECT 1"), (std::vector<BlockShape>{{1, 0}, {1, 1}, {0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A plain TEST beside the parameterised class of that name is possible because the instantiated
// suite is registered as Cases/ServerErrorTest.
TEST(ServerErrorTest, ExceptionAfterDataBlocksEndsTheResult) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    size_t rows = 0;
    try {
        // With blocks of 65536 rows, number 200000 falls in the fourth (196608 to 262143), so some
        // rows go out before the exception ends the reply.
        client.Select(
            "SELECT throwIf(number = 200000) FROM system.numbers LIMIT 300000 SETTINGS "
            "max_block_size = 65536",
            [&](const Block& b) { rows += b.GetRowCount(); });
        FAIL() << "should throw";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), 395);
    }
    EXPECT_GT(rows, 0u);
    // Rows delivered before a failure are not taken back, so a caller must not treat the blocks it
    // received as a complete result.
    EXPECT_LT(rows, 300000u);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(Shapes(client, "SELECT 1").size(), 3u);
}

// With rethrowing switched off, Execute returns normally after a server error. The handler is then
// the place where the caller learns of it.
TEST(ServerErrorTest, WithoutRethrowOnlyTheHandlerSeesIt) {
    QVX_REQUIRE_CLICKHOUSE();
    ClientOptions o = TestOptions();
    o.SetRethrowException(false);
    Client client(o);
    int code = 0;
    Query q("SELECT * FROM default.no_such_table_y");
    q.OnException([&](const Exception& e) { code = e.code; });
    EXPECT_NO_THROW(client.Execute(q));
    EXPECT_EQ(code, 60);
}

// --- callbacks, cancel, ping, reconnect --------------------------------------------

TEST(LinkTest, CallbackExceptionPropagatesAndBreaksTheLink) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    // The callback throws at the first block with rows, while the rest of the 200000 is unread.
    // The link cannot be reused with a half-read reply on it, so the client gives it up and passes
    // the exception on unchanged.
    EXPECT_THROW(client.Select("SELECT number FROM system.numbers LIMIT 200000",
                               [](const Block& b) {
                                   if (b.GetRowCount() > 0)
                                       throw std::runtime_error("callback failed");
                               }),
                 std::runtime_error);
    EXPECT_FALSE(client.IsConnected());
    // Ping does not reconnect either; it fails until ResetConnection has been called.
    EXPECT_THROW(client.Ping(), std::system_error);
    client.ResetConnection();
    EXPECT_TRUE(client.IsConnected());
    client.Ping();
}

TEST(LinkTest, CancelStopsDeliveryAndKeepsTheLink) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    int data_blocks = 0;
    // The query has no LIMIT and would run on without end, so the false returned by the callback
    // is what stops it.
    client.SelectCancelable("SELECT number FROM system.numbers SETTINGS max_block_size = 65536",
                            [&](const Block& b) {
                                // The header must return true, or the query would be cancelled
                                // before its first rows.
                                if (b.GetRowCount() == 0) return true;
                                // The first block gives 1 < 2 and goes on; the second gives 2 < 2,
                                // false, and cancels.
                                return ++data_blocks < 2;
                            });
    // Blocks that were already under way when the cancel went out must not reach the callback, so
    // the count stays at 2.
    EXPECT_EQ(data_blocks, 2);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(Shapes(client, "SELECT 1").size(), 3u);
}

// A temporary table belongs to the server session, which makes it a marker for the link: visible
// before the reset, unknown (code 60) after it.
TEST(LinkTest, PingAndTemporaryTablesLiveWithTheLink) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    client.Ping();
    client.Execute("CREATE TEMPORARY TABLE tmp_link (a UInt8)");
    client.Execute("SELECT * FROM tmp_link");
    client.ResetConnection();
    client.Ping();
    try {
        client.Execute("SELECT * FROM tmp_link");
        FAIL() << "a temporary table must not survive a reconnect";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), 60);
    }
}

// The receive time-out ends a query that keeps the server silent for longer.
// Progress reports would break the silence, so they are asked for only once a
// minute.
TEST(LinkTest, ReceiveTimeOutEndsASilentQueryAndGivesUpTheLink) {
    QVX_REQUIRE_CLICKHOUSE();
    ClientOptions o = TestOptions();
    // 300 ms of silence is allowed, while the query below sleeps for two seconds.
    o.SetConnectionRecvTimeout(std::chrono::milliseconds(300))
        .SetProgressInterval(std::chrono::seconds(60))
        .SetRethrowException(true);
    Client client(o);
    client.Ping();
    // Taken after connecting and a ping, so the measured time covers the query alone.
    const auto start = std::chrono::steady_clock::now();
    try {
        client.Execute("SELECT sleep(2)");
        FAIL() << "the query outlasted the receive time-out";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
    // The bound lies between the 300 ms time-out and the 2 s sleep, which shows that the client
    // did not wait for the query to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The rest of the reply is still on its way: the link is given up.
    EXPECT_FALSE(client.IsConnected());
}

// The keep-alive settings of a socket of this process: SO_KEEPALIVE,
// TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT.
using KeepAlive = std::array<int, 4>;

// Reads the four values in the order of the array, so options and KeepAlive must keep the same
// order. A value that cannot be read becomes -1, which none of the expected settings uses.
KeepAlive KeepAliveOf(int fd) {
    KeepAlive k{};
    const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE},
                                           {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT}};
    for (size_t i = 0; i < k.size(); ++i) {
        // getsockopt overwrites the length with the size it returned, so it is set anew for each
        // option.
        socklen_t len = sizeof(k[i]);
        if (::getsockopt(fd, options[i].first, options[i].second, &k[i], &len) != 0) k[i] = -1;
    }
    return k;
}

// The open descriptors of this process that are TCP links to the port.
std::set<int> LinksTo(uint16_t port) {
    std::set<int> fds;
    // Linux lists the open descriptors of a process here, one entry per number. If the directory
    // cannot be opened, the set is empty.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        // The entries "." and ".." would become descriptor 0 through atoi, so they are skipped.
        // getpeername fails for files and for sockets without a peer, which drops those too, among
        // them the descriptor of this listing.
        if (e->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len))
            continue;
        // Stays 0 for other address families, so a Unix socket does not match the port of the
        // server.
        uint16_t peer_port = 0;
        if (peer.ss_family == AF_INET) {
            peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
        } else if (peer.ss_family == AF_INET6) {
            peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
        }
        if (peer_port == port) fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// The keep-alive settings of the link a new client makes with these options.
KeepAlive KeepAliveOfNewLink(const ClientOptions& o) {
    // The client does not hand out its descriptor, so the new link is found as the difference
    // between the listings before and after. The caller must have made sure that a test server is
    // set, as its pointer is used unchecked.
    const std::set<int> before = LinksTo(TestServer()->port);
    Client client(o);
    client.Ping();
    std::vector<int> added;
    for (int fd : LinksTo(TestServer()->port)) {
        if (!before.count(fd)) added.push_back(fd);
    }
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value; the empty case is handled in the next line.
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? KeepAlive{-1, -1, -1, -1} : KeepAliveOf(added[0]);
}

TEST(LinkTest, KeepAliveOptionsReachTheLinksSocket) {
    QVX_REQUIRE_CLICKHOUSE();
    ClientOptions o = TestOptions();
    // The values differ from the usual Linux defaults (7200 s, 75 s, 9 probes), so they can be
    // found on the socket only if the options were applied.
    o.TcpKeepAlive(true)
        .SetTcpKeepAliveIdle(std::chrono::seconds(37))
        .SetTcpKeepAliveInterval(std::chrono::seconds(7))
        .SetTcpKeepAliveCount(4);
    EXPECT_EQ(KeepAliveOfNewLink(o), (KeepAlive{1, 37, 7, 4}));
    ClientOptions off = TestOptions();
    off.TcpKeepAlive(false);
    // With keep-alive off, the other three values have no effect, so the test looks at the switch
    // alone.
    EXPECT_EQ(KeepAliveOfNewLink(off)[0], 0);
}

TEST(LinkTest, SeveralClientsAtOnce) {
    QVX_REQUIRE_CLICKHOUSE();
    // Both links are open at the same time while the queries run one after the other; a result
    // must come from the client that was asked.
    Client a(TestOptions()), b(TestOptions());
    uint64_t sa = 0, sb = 0;
    a.Select("SELECT sum(number) FROM numbers(100)", [&](const Block& blk) {
        if (blk.GetRowCount()) sa = blk[0]->As<ColumnUInt64>()->At(0);
    });
    b.Select("SELECT sum(number) FROM numbers(1000)", [&](const Block& blk) {
        if (blk.GetRowCount()) sb = blk[0]->As<ColumnUInt64>()->At(0);
    });
    // 0 + ... + 99 = 4950 and 0 + ... + 999 = 499500, so a mix-up of the two would show.
    EXPECT_EQ(sa, 4950u);
    EXPECT_EQ(sb, 499500u);
}

// A temporary table lives as long as the link that made it: the client moved
// to, by construction or assignment, goes on in the same session, writes and
// reads the table; the moved-from one takes a new client.
TEST(LinkTest, MovedClientKeepsItsLink) {
    QVX_REQUIRE_CLICKHOUSE();
    // Reads the temporary table through the given client, which works in the session that created
    // it and throws in another.
    auto rows = [](Client& c) {
        std::vector<uint32_t> got;
        c.Select("SELECT a FROM tmp_moved ORDER BY a", [&](const Block& b) {
            for (size_t i = 0; i < b.GetRowCount(); ++i)
                got.push_back(b[0]->As<ColumnUInt32>()->At(i));
        });
        return got;
    };
    auto insert = [](Client& c, uint32_t value) {
        Block b;
        b.AppendColumn("a", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{value}));
        c.Insert("tmp_moved", b);
    };
    Client a(TestOptions());
    a.Execute("CREATE TEMPORARY TABLE tmp_moved (a UInt32)");
    insert(a, 1);

    // After this b owns the link of a, including its session; a is not used again until it is
    // assigned a new client.
    Client b(std::move(a));
    EXPECT_TRUE(b.IsConnected());
    insert(b, 2);
    EXPECT_EQ(rows(b), (std::vector<uint32_t>{1, 2}));

    // Built with a link of its own, which the assignment below replaces by that of b.
    Client c(TestOptions());
    c = std::move(b);
    insert(c, 3);
    EXPECT_EQ(rows(c), (std::vector<uint32_t>{1, 2, 3}));

    // Assigned to again, the moved-from client has a link of its own, in a
    // session without the table.
    a = Client(TestOptions());
    try {
        rows(a);
        ADD_FAILURE() << "a new link must not see the temporary table of another";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), 60) << e.what();
    }
    // Giving a new link to a must not disturb the session, which has passed on to c.
    EXPECT_EQ(rows(c), (std::vector<uint32_t>{1, 2, 3}));
}

// --- insert refusals and validation ----------------------------------------------

class InsertTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here before the client exists, so client_ stays null in a skipped
    // test. Each test gets its own table with three columns; several tests leave out code and so
    // also cover its default.
    void SetUp() override {
        if (!TestServer()) GTEST_SKIP() << "QVX_CH_HOST/QVX_CH_PORT not set";
        client_ = std::make_unique<Client>(TestOptions());
        table_ = UniqueName("ins");
        client_->Execute("CREATE TABLE " + table_ +
                         " (id UInt32, code FixedString(3), name String) ENGINE = Memory");
    }
    // Runs after a skipped SetUp too, hence the null check. A test may leave the link closed, and
    // without the reset the DROP would be refused and the table left on the server.
    void TearDown() override {
        if (!client_) return;
        if (!client_->IsConnected()) client_->ResetConnection();
        client_->Execute("DROP TABLE IF EXISTS " + table_);
    }
    // Asks the server through the client under test, so it needs a working link; callers reset a
    // lost one first.
    uint64_t Count() {
        uint64_t n = 0;
        client_->Select("SELECT count() FROM " + table_, [&](const Block& b) {
            if (b.GetRowCount()) n = b[0]->As<ColumnUInt64>()->At(0);
        });
        return n;
    }

    std::unique_ptr<Client> client_;
    std::string table_;
};

// Blocks that the server refuses: with its code and text, nothing stored, and
// the link given up where the refusal came in the data phase (the server
// closes it then) or kept where it came before.
TEST_F(InsertTest, RefusedBlocksStoreNothing) {
    struct Refusal {
        const char* label;
        const char* table;  // nullptr: the test's table
        // A function, so that the block is built when its case runs.
        std::function<Block()> block;
        int code;
        const char* text;  // part of the server's message
        bool link_kept;
    };
    // Builds a block with a single column, which is enough for the cases where one column causes
    // the refusal.
    auto column = [](const char* name, ColumnRef col) {
        Block b;
        b.AppendColumn(name, col);
        return b;
    };
    // The two type conflicts (code 53) appear once data is sent, and the link is lost. The unknown
    // table (60) and unknown column (16) are found from the statement itself, and the link stays.
    const Refusal refusals[] = {
        {"String for FixedString(3)", nullptr,
         [] {
             // Holds a valid id next to the wrong code column, so the refusal is due to the type
             // of code: String is not converted to FixedString(3) here.
             Block b;
             b.AppendColumn("id", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1}));
             b.AppendColumn("code", std::make_shared<ColumnString>(std::vector<std::string>{"ab"}));
             return b;
         },
         53, "Cannot convert: String to FixedString(3)", false},
        {"UInt64 for UInt32", nullptr,
         [&] { return column("id", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1})); }, 53,
         "UInt64 to UInt32", false},
        {"unknown table", "default.no_such_table_z",
         [&] { return column("id", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1})); }, 60,
         "no_such_table_z doesn't exist", true},
        {"unknown column", nullptr,
         [&] {
             return column("no_such_col", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1}));
         },
         16, "no_such_col", true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        try {
            client_->Insert(r.table ? r.table : table_, r.block());
            ADD_FAILURE() << "the server should refuse it";
        } catch (const ServerException& e) {
            EXPECT_EQ(e.GetCode(), r.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << e.what();
        }
        EXPECT_EQ(client_->IsConnected(), r.link_kept);
        // Restores the link for the count below and for the next case.
        if (!client_->IsConnected()) client_->ResetConnection();
        EXPECT_EQ(Count(), 0u);
    }
}

// Two malformed blocks, one without columns and one with columns of unequal length. The client
// finds both itself, so the link is untouched and the table stays empty.
TEST_F(InsertTest, BadBlocksAreRefusedBeforeAnythingIsSent) {
    Block empty;
    EXPECT_THROW(client_->Insert(table_, empty), ValidationError);

    Block ragged;
    auto id = std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1, 2});
    auto name = std::make_shared<ColumnString>(std::vector<std::string>{"a", "b"});
    ragged.AppendColumn("id", id);
    ragged.AppendColumn("name", name);
    // The block shares the column object with this pointer, so the append reaches into the block:
    // id has 2 rows and name now 3. That is why lengths must be checked at insert time and not
    // just in AppendColumn.
    name->Append("c");  // filled after it joined the block
    EXPECT_THROW(client_->Insert(table_, ragged), ValidationError);
    EXPECT_TRUE(client_->IsConnected());
    EXPECT_EQ(Count(), 0u);
}

TEST_F(InsertTest, SubsetOfColumnsAndZeroRowBlocksAreAccepted) {
    Block zero;
    zero.AppendColumn("id", std::make_shared<ColumnUInt32>());
    // A block with columns and no rows is valid and stores nothing, unlike the block without
    // columns in the test above.
    client_->Insert(table_, zero);
    EXPECT_EQ(Count(), 0u);

    Block b;
    // The columns come in another order than in the table and leave out code. They are matched by
    // name, and code gets its default of three zero bytes.
    b.AppendColumn("name", std::make_shared<ColumnString>(std::vector<std::string>{"x", "y"}));
    b.AppendColumn("id", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{5, 6}));
    client_->Insert(table_, b);
    EXPECT_EQ(Count(), 2u);
    std::vector<std::string> rows;
    client_->Select("SELECT id, code, name FROM " + table_ + " ORDER BY id", [&](const Block& blk) {
        for (size_t i = 0; i < blk.GetRowCount(); ++i) {
            rows.push_back(CellText(*blk[0], i) + "|" + CellText(*blk[1], i) + "|" +
                           CellText(*blk[2], i));
        }
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"5|\\x00\\x00\\x00|x", "6|\\x00\\x00\\x00|y"}));
}

TEST_F(InsertTest, ExecuteOfInlineValuesEndsWithoutHangingOrStoring) {
    // The second text puts comments, a line break and lower case around the keyword, so
    // recognising the statement cannot rest on its first characters being INSERT.
    for (const char* sql : {"INSERT INTO {} (id, name) VALUES (98, 'x')",
                            "  /* c */ -- line\n insert into {} VALUES (99, 'abc', 'y')"}) {
        std::string text = sql;
        // Puts the table name, known only at run time, in place of the braces.
        text.replace(text.find("{}"), 2, table_);
        try {
            client_->Execute(text);
            ADD_FAILURE() << "rows in the statement text must be refused: " << text;
        } catch (const ValidationError& e) {
            // The message tells the caller what to use instead, so its wording is checked as a
            // whole.
            EXPECT_NE(std::string(e.what()).find(
                          "; rows written in the statement text are not sent over the native "
                          "protocol: use Client::Insert with a Block, or INSERT ... SELECT"),
                      std::string::npos)
                << e.what();
        }
        // Shows that the refusal leaves no insert half open on the link.
        EXPECT_TRUE(client_->IsConnected());
    }
    EXPECT_EQ(Count(), 0u);
    // INSERT ... SELECT has no data phase and just works.
    client_->Execute("INSERT INTO " + table_ +
                     " (id, name) SELECT toUInt32(number), toString(number) FROM numbers(4)");
    EXPECT_EQ(Count(), 4u);
}

// One column name holds a space and the other is a keyword. The block carries them without quotes,
// so Insert has to quote them in the statement it builds, while a name such as default.t must
// still work as database and table.
TEST_F(InsertTest, QuotedColumnNamesAndQualifiedTable) {
    std::string t = UniqueName("quoted");
    client_->Execute("CREATE TABLE default." + t +
                     " (`my col` UInt8, `select` String) ENGINE = Memory");
    Block b;
    b.AppendColumn("my col", std::make_shared<ColumnUInt8>(std::vector<uint8_t>{7}));
    b.AppendColumn("select", std::make_shared<ColumnString>(std::vector<std::string>{"kw"}));
    client_->Insert("default." + t, b);
    std::string got;
    client_->Select("SELECT `my col`, `select` FROM default." + t, [&](const Block& blk) {
        if (blk.GetRowCount()) got = CellText(*blk[0], 0) + "|" + CellText(*blk[1], 0);
    });
    EXPECT_EQ(got, "7|kw");
    // TearDown drops the table of the fixture and not this one, so the test removes it itself.
    client_->Execute("DROP TABLE default." + t);
}

// The dictionary encoding stays a matter of the server: a plain String column goes in, and the
// column read back has the type String, not LowCardinality(String).
TEST_F(InsertTest, LowCardinalityColumnTakesAndGivesPlainStrings) {
    std::string t = UniqueName("lowcard");
    // Comes before the CREATE TABLE that uses the type.
    AllowLowCardinality(*client_);
    client_->Execute("CREATE TABLE " + t + " (k LowCardinality(String), v UInt32) ENGINE = Memory");
    Block b;
    b.AppendColumn("k", std::make_shared<ColumnString>(std::vector<std::string>{"SH", "SZ", "SH"}));
    // v exists to give the rows an order, since k holds "SH" twice.
    b.AppendColumn("v", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1, 2, 3}));
    client_->Insert(t, b);
    std::vector<std::string> got;
    std::string type;
    client_->Select("SELECT k FROM " + t + " ORDER BY v", [&](const Block& blk) {
        if (blk.GetColumnCount() == 0) return;  // end marker
        type = blk[0]->Type()->GetName();
        for (size_t i = 0; i < blk.GetRowCount(); ++i) got.push_back(CellText(*blk[0], i));
    });
    EXPECT_EQ(type, "String");
    EXPECT_EQ(got, (std::vector<std::string>{"SH", "SZ", "SH"}));
    client_->Execute("DROP TABLE " + t);
}
// --- inserts of several blocks, and progress reports -------------------------------

namespace {

// Makes n rows counting up from first, with names derived from the ids: (10, 3) gives 10/n10,
// 11/n11, 12/n12. With n = 0 both columns are there without rows, which the test of a leading
// empty block uses.
Block IdsAndNames(uint32_t first, size_t n) {
    auto id = std::make_shared<ColumnUInt32>();
    auto name = std::make_shared<ColumnString>();
    for (size_t i = 0; i < n; ++i) {
        id->Append(first + static_cast<uint32_t>(i));
        name->Append("n" + std::to_string(first + i));
    }
    Block b;
    b.AppendColumn("id", id);
    b.AppendColumn("name", name);
    return b;
}

}  // namespace

// Follows the order of calls in an insert with a block source and a piece of work: blocks are
// fetched until the source returns null, then the work runs, then the answer of the server is
// read.
TEST_F(InsertTest, SeveralBlocksGoInOneInsertAndWorkRunsWhileTheServerStoresThem) {
    std::vector<Block> more = {IdsAndNames(10, 3), IdsAndNames(20, 2)};
    size_t handed = 0;
    std::vector<std::string> order;
    client_->Insert(
        table_, IdsAndNames(1, 2),
        [&]() -> const Block* {
            order.push_back("more");
            // Hands out a pointer into more, so that vector must outlive the insert and must not
            // be resized during it. A null pointer ends the data.
            return handed < more.size() ? &more[handed++] : nullptr;
        },
        [&] {
            order.push_back("meanwhile");
            // The insert's answer has not been read yet: nothing is stored.
            EXPECT_EQ(handed, more.size());
        });
    // Two blocks need three calls, the last one returning null; the work runs once, after the
    // source is exhausted.
    EXPECT_EQ(order, (std::vector<std::string>{"more", "more", "more", "meanwhile"}));
    // The first block counts as well: 2 + 3 + 2 = 7 rows.
    EXPECT_EQ(Count(), 7u);
    std::vector<std::string> ids;
    client_->Select("SELECT id, name FROM " + table_ + " ORDER BY id", [&](const Block& blk) {
        for (size_t i = 0; i < blk.GetRowCount(); ++i) {
            ids.push_back(CellText(*blk[0], i) + CellText(*blk[1], i));
        }
    });
    EXPECT_EQ(
        ids, (std::vector<std::string>{"1n1", "2n2", "10n10", "11n11", "12n12", "20n20", "21n21"}));
    EXPECT_TRUE(client_->IsConnected());
}

TEST_F(InsertTest, AFirstBlockWithoutRowsNamesTheColumnsOfTheBlocksThatFollow) {
    // The names come first; the blocks with rows are asked for once the
    // server has answered the statement. Without further blocks nothing is
    // stored and the link stays usable.
    std::vector<Block> more = {IdsAndNames(10, 3), IdsAndNames(20, 2)};
    size_t handed = 0;
    // The first block adds no rows, so the five stored below all come from the source.
    client_->Insert(table_, IdsAndNames(0, 0), [&]() -> const Block* {
        return handed < more.size() ? &more[handed++] : nullptr;
    });
    EXPECT_EQ(Count(), 5u);
    client_->Insert(table_, IdsAndNames(0, 0), []() -> const Block* { return nullptr; });
    EXPECT_EQ(Count(), 5u);
    std::vector<std::string> ids;
    client_->Select("SELECT id, name FROM " + table_ + " ORDER BY id", [&](const Block& blk) {
        for (size_t i = 0; i < blk.GetRowCount(); ++i) {
            ids.push_back(CellText(*blk[0], i) + CellText(*blk[1], i));
        }
    });
    EXPECT_EQ(ids, (std::vector<std::string>{"10n10", "11n11", "12n12", "20n20", "21n21"}));
    EXPECT_TRUE(client_->IsConnected());
}

TEST_F(InsertTest, AFailureWhileBlocksGoOutClosesTheLink) {
    // A further block of other columns, and a source that throws: the server
    // gets no end of the data, so it cannot take the rows sent so far for the
    // whole insert. It may have stored the blocks it got (a Memory table
    // does), which is why the caller learns the outcome from the table.
    Block other;
    // Has id alone, while the first block has id and name, so the columns do not match those
    // announced.
    other.AppendColumn("id", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{9}));
    const std::function<const Block*()> sources[] = {
        [&]() -> const Block* { return &other; },
        []() -> const Block* { throw std::runtime_error("no more rows"); },
    };
    for (const auto& more : sources) {
        // Shows whether the work was run; after a failed source it must not be.
        bool ran = false;
        // The two sources fail with different exceptions, one from the client's own check and one
        // from the source, so the type is left open.
        EXPECT_ANY_THROW(client_->Insert(table_, IdsAndNames(1, 2), more, [&] { ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(client_->IsConnected());
        // Tells the caller that the request had gone out, so the insert may have had an effect and
        // must not simply be repeated.
        EXPECT_TRUE(client_->LastRequestSent());
        client_->ResetConnection();
        // An upper bound, as the two rows of the first block may or may not have been stored when
        // the link closed.
        EXPECT_LE(Count(), 2u);
        // Clears what the first source may have left, so that the bound of 2 holds for the next
        // one too.
        client_->Execute("TRUNCATE TABLE " + table_);
    }
}

TEST_F(InsertTest, AnExceptionOfTheWorkMeanwhileComesAfterTheAnswer) {
    // The null source means that there are no further blocks. The client holds the exception back
    // until it has read the answer, which is why the link survives and all four rows are stored
    // although the call throws.
    EXPECT_THROW(client_->Insert(table_, IdsAndNames(1, 4), nullptr,
                                 [] { throw std::runtime_error("meanwhile"); }),
                 std::runtime_error);
    EXPECT_TRUE(client_->IsConnected());
    EXPECT_EQ(Count(), 4u);
}

TEST(SelectTest, ProgressIntervalReportsTheRowsToReadBeforeASortedResult) {
    QVX_REQUIRE_CLICKHOUSE();
    ClientOptions o = TestOptions();
    o.SetProgressInterval(std::chrono::milliseconds(5));
    Client client(o);
    std::string delay;
    client.Select("SELECT value FROM system.settings WHERE name = 'interactive_delay'",
                  [&](const Block& b) {
                      if (b.GetRowCount()) delay = std::string(b[0]->As<ColumnString>()->At(0));
                  });
    // The server keeps this setting in microseconds: 5 ms are 5000.
    EXPECT_EQ(delay, "5000");
    // The link keeps the setting after a reconnect.
    client.ResetConnection();
    client.Select("SELECT value FROM system.settings WHERE name = 'interactive_delay'",
                  [&](const Block& b) {
                      if (b.GetRowCount()) delay = std::string(b[0]->As<ColumnString>()->At(0));
                  });
    EXPECT_EQ(delay, "5000");

    // The server sorts the rows before the first goes out; its reports tell
    // how many it reads.
    const std::string table = UniqueName("progress");
    client.Execute("CREATE TABLE " + table + " (n UInt64) ENGINE = MergeTree() ORDER BY n");
    // Filled on the server with INSERT ... SELECT, so three million rows need not pass through the
    // client.
    client.Execute("INSERT INTO " + table + " SELECT number FROM numbers(3000000)");
    uint64_t reported = 0, rows = 0;
    Query q("SELECT n FROM " + table + " ORDER BY n DESC");
    // total_rows comes in increments like the other progress counts, so the reports are added up
    // to get the number of rows to read.
    q.OnProgress([&](const Progress& p) { reported += p.total_rows; });
    q.OnData([&](const Block& b) { rows += b.GetRowCount(); });
    client.Execute(q);
    // Dropped before the checks, so a failed check cannot leave the large table behind.
    client.Execute("DROP TABLE " + table);
    EXPECT_EQ(rows, 3000000u);
    EXPECT_GE(reported, rows);
}

}  // namespace
}  // namespace clickhouse::test
