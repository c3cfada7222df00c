// The importer against the private server: appending, rounding, batches,
// derived tables, removal, concurrency, markets and stock types. Tests share
// "qvx_data" with other programs, so each works on stock codes of its own.
#include "test_env.h"

#include "quanvex/KLinePeriods.h"
#include "quanvex/KQuery.h"
#include "quanvex/exception.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace qvx;
using namespace bftest;

class Importer : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        imp = importer();
        ASSERT_NE(imp, nullptr);
        ASSERT_TRUE(configure());
    }
    ImportKDataToClickHousePluginInterface* imp = nullptr;
};

// Runs work on its own thread and fails the whole program when it has not
// finished in time: a hang shows as a failure, not as a stuck test.
void finishesWithin(std::chrono::seconds limit, const std::function<void()>& work,
                    const char* what) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([work, done] {
        work();
        done->set_value();
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " s";
        std::fprintf(stderr, "%s hangs; stopping the test program\n", what);
        std::_Exit(1);
    }
}

// The row counts of the parts inserted into a qvx_data table for a market of
// its own, smallest first: inserted parts have level 0 and stay listed for
// minutes after a merge. A delete mutation of another test rewrites every
// part of the table (on 18.16) into a part of the same level, whose data
// version is the mutation's: those are left out.
std::vector<std::vector<std::string>> insertedParts(const std::string& table,
                                                    const std::string& market) {
    return chRows(
        "select toString(rows) from system.parts where database='qvx_data' and "
        "table='" +
        table + "' and level=0 and data_version=min_block_number and partition like '(\\'" +
        market + "\\',%' order by rows");
}

std::vector<Datetime> weekdays(const Datetime& from, const Datetime& to) {
    std::vector<Datetime> out;
    for (Datetime d = from; d <= to; d = d + Days(1)) {
        if (d.dayOfWeek() != 0 && d.dayOfWeek() != 6) out.push_back(d);
    }
    return out;
}

// 5-minute bars of one trading day: 09:35 to 11:30 and 13:05 to 15:00.
std::vector<Datetime> fiveMinuteBars(const Datetime& day) {
    std::vector<Datetime> out;
    for (Datetime t = day + Hours(9) + Minutes(35); t <= day + Hours(11) + Minutes(30);
         t = t + Minutes(5)) {
        out.push_back(t);
    }
    for (Datetime t = day + Hours(13) + Minutes(5); t <= day + Hours(15); t = t + Minutes(5)) {
        out.push_back(t);
    }
    return out;
}

KRecordList seededBars(const std::vector<Datetime>& dates, int seed = 0) {
    KRecordList out;
    for (size_t i = 0; i < dates.size(); ++i) out.push_back(seededBar(dates[i], seed + int(i)));
    return out;
}

TEST(ImporterInfo, InfoRecord) {
    auto* imp = importer();
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(imp->info(),
              R"({{"name":"bulkferry","version": 1.0,"description":"","author":"quanvex.dev"}})");
}

TEST(ImporterInfo, UnreachableServerIsLoggedAndStillTrue) {
    auto* imp = importer();
    ASSERT_NE(imp, nullptr);
    // A refused connect is tried again for a second; the defaults come
    // back however the test ends.
    ASSERT_TRUE(imp->setTimeouts(300, 300, 1));
    struct Defaults {
        ImportKDataToClickHousePluginInterface* imp;
        ~Defaults() { imp->setTimeouts(300, 300); }
    } defaults{imp};
    LogCapture log;
    // Nothing listens on port 1 of the loopback address.
    EXPECT_TRUE(imp->setConfig("127.0.0.1", 1, "default", "", "qvx_base"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "init clickhouse error: "));

    // A later operation tries to connect again through the new pool.
    log.clear();
    EXPECT_TRUE(imp->getLastDatetime("SH", "600000", KQuery::DAY).isNull());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed get last datetime SH600000 DAY! "));
    EXPECT_TRUE(log.contains(spdlog::level::err, "CreateResourceException"));
}

TEST_F(Importer, AppendsOnlyAfterTheLastStoredDate) {
    const std::string code = uniqueName("AP");
    // A stock without rows: the server's max over no rows is 0.
    EXPECT_EQ(imp->getLastDatetime("SH", code, KQuery::DAY), Datetime(1970, 1, 1));

    imp->addKRecordList(
        "sh", code, seededBars({Datetime(2024, 1, 3), Datetime(2024, 1, 4), Datetime(2024, 1, 5)}),
        KQuery::DAY);
    EXPECT_EQ(imp->getLastDatetime("sh", code, KQuery::DAY), Datetime(2024, 1, 5));

    const KRecordList more = seededBars(
        {Datetime(2024, 1, 4), Datetime(2024, 1, 5), Datetime(2024, 1, 8), Datetime()}, 100);
    imp->addKRecordList("sh", code, more, KQuery::DAY);

    const auto rows = storedKRows("day_k", "SH", code);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].substr(0, 19), "2024-01-08 00:00:00");
    EXPECT_EQ(
        chCount("select count() from qvx_data.day_k where market='sh' and code='" + code + "'"),
        0u);
}

// A K-line table holds one bar per date: of the records of one date in a
// batch, the last one given is stored, and the repeat is logged once.
TEST_F(Importer, RepeatedDatesInABatchStoreOneBar) {
    const Datetime d1(2024, 1, 2), d2(2024, 1, 3), d3(2024, 1, 4);
    struct Case {
        const char* name;
        std::vector<Datetime> dates;
        std::vector<std::string> named;  // in the warning; none: no warning
    };
    const std::vector<Case> cases = {
        {"one date twice", {d1, d1, d2}, {"2024-01-02 00:00:00 (2 copies)"}},
        {"out of order",
         {d3, d1, d3, d2, d3, d1},
         {"2024-01-02 00:00:00 (2 copies), 2024-01-04 00:00:00 (3 copies)"}},
        {"in order", {d1, d2, d3}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = uniqueName("RP");
        const std::string want = uniqueName("RQ");
        KRecordList given;
        std::map<Datetime, KRecord> kept;  // the last one given of each date
        for (size_t i = 0; i < c.dates.size(); ++i) {
            given.push_back(seededBar(c.dates[i], 10 + int(i) * 7));
            kept[c.dates[i]] = given.back();
        }
        LogCapture log;
        imp->addKRecordList("SH", code, given, KQuery::DAY);
        KRecordList once;
        for (const auto& [d, k] : kept) once.push_back(k);
        imp->addKRecordList("SH", want, once, KQuery::DAY);

        EXPECT_EQ(storedKRows("day_k", "SH", code).size(), kept.size());
        EXPECT_EQ(storedKRows("day_k", "SH", code), storedKRows("day_k", "SH", want));
        EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), c.named.empty() ? 0u : 1u);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        for (const std::string& text : c.named) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, "krecords of SH" + code + " DAY give"))
                << text;
            EXPECT_TRUE(log.contains(spdlog::level::warn, text)) << text;
            EXPECT_TRUE(log.contains(spdlog::level::warn, "the last one given")) << text;
        }
    }

    // Repeats at or before the last stored date are not stored at all: they
    // are told as bars at or before it, not as repeats.
    const std::string code = uniqueName("RP");
    imp->addKRecordList("SH", code, seededBars({d1, d2}), KQuery::DAY);
    LogCapture log;
    imp->addKRecordList("SH", code, seededBars({d2, d2, d3}, 50), KQuery::DAY);
    EXPECT_EQ(storedKRows("day_k", "SH", code).size(), 3u);
    EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 1u);
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "give 2 bar(s) at or before the last stored date"));

    // Trades of one second are many records: all are stored.
    const Datetime t(2024, 1, 2, 9, 31, 3);
    imp->addTransList("SH", code,
                      {TransRecord(t, 10.0, 100, 0), TransRecord(t, 10.0, 100, 0),
                       TransRecord(t, 10.01, 200, 1)});
    EXPECT_EQ(
        chCount("select count() from qvx_data.transdata where market='SH' and code='" + code + "'"),
        3u);
    EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 1u);
}

TEST_F(Importer, KeysAreCheckedBeforeAnyStatement) {
    LogCapture log;
    // An empty list returns before the keys are looked at.
    EXPECT_NO_THROW(imp->addKRecordList("TOOLONG", "a-b", {}, KQuery::DAY));
    EXPECT_NO_THROW(imp->addTimeLineList("TOOLONG", "a-b", {}));
    EXPECT_NO_THROW(imp->addTransList("TOOLONG", "a-b", {}));

    const KRecordList one = {seededBar(Datetime(2024, 1, 2), 1)};
    struct Case {
        std::string market, code, message;
    };
    const Case cases[] = {
        {"ABCDE", "600000", "market 'ABCDE' is not a valid identifier!"},
        {"", "600000", "market '' is not a valid identifier!"},
        {"SH", "60-000", "code '60-000' is not a valid identifier!"},
        {"SH", "x' or '1'='1", "is not a valid identifier!"},
        {"SH", "12345678901234567", "code '12345678901234567' is not a valid identifier!"},
    };
    for (const Case& c : cases) {
        try {
            imp->addKRecordList(c.market, c.code, one, KQuery::DAY);
            ADD_FAILURE() << "no exception for " << c.market << "/" << c.code;
        } catch (const qvx::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_THROW(imp->getLastDatetime(c.market, c.code, KQuery::DAY), qvx::exception);
        EXPECT_THROW(imp->updateIndex(c.market, c.code, KQuery::DAY), qvx::exception);
        EXPECT_THROW(imp->remove(c.market, c.code, KQuery::DAY, Datetime(2024, 1, 1)),
                     qvx::exception);
    }
    EXPECT_FALSE(log.contains(spdlog::level::err, "Failed"));
    // A three-letter market fits the current layout.
    EXPECT_NO_THROW(imp->addKRecordList("ABC", uniqueName("K"), one, KQuery::DAY));
}

// Only the host's type names reach the statements; any other type fails
// inside the operation's guard, before a row is written. The add asks for
// the last date with the upper-cased key, and each record names the key as
// its own operation was given it.
TEST_F(Importer, UnknownKLineTypesAreRefused) {
    const std::string code = uniqueName("UK");
    const KRecordList one = {seededBar(Datetime(2024, 1, 2), 1)};
    for (const std::string ktype : {"MIN3", "day", "DAY_K where 1=1 --"}) {
        LogCapture log;
        imp->addKRecordList("sh", code, one, ktype);
        EXPECT_TRUE(log.contains(spdlog::level::err,
                                 "Failed get last datetime SH" + code + " " + ktype + "!"))
            << ktype;
        EXPECT_TRUE(log.contains(spdlog::level::err, "Failed add krecords sh" + code + " " + ktype +
                                                         "! EXCEPTION: K-line type"))
            << ktype;
        log.clear();
        EXPECT_TRUE(imp->getLastDatetime("sh", code, ktype).isNull());
        EXPECT_TRUE(log.contains(spdlog::level::err, "Failed get last datetime sh" + code));
        log.clear();
        imp->remove("SH", code, ktype, Datetime(2024, 1, 1));
        EXPECT_TRUE(log.contains(spdlog::level::err, "Failed remove data! EXCEPTION: K-line type"));
        log.clear();
        imp->updateIndex("SH", code, ktype);
        EXPECT_TRUE(log.contains(spdlog::level::err, "Can't support ktype! " + ktype));
    }
    EXPECT_EQ(chCount("select count() from qvx_data.day_k where code='" + code + "'"), 0u);
}

// A long list goes in one insert of blocks of 50,000 rows, which the server
// stores as one part, as it does an insert of clickhouse-client.
TEST_F(Importer, LongListsGoInOneInsert) {
    // A market of its own, so that the inserted parts of this list are the
    // only ones of their partition.
    const std::string market = "B" + std::to_string(getpid() % 1000);
    const std::string code = uniqueName("BT");
    std::vector<Datetime> dates;
    const Datetime start(2021, 1, 4, 9, 31);
    for (int i = 0; i < 100001; ++i) dates.push_back(start + Minutes(i));
    imp->addKRecordList(market, code, seededBars(dates), KQuery::MIN);

    EXPECT_EQ(chCount("select count() from qvx_data.min_k where market='" + market +
                      "' and code='" + code + "'"),
              100001u);
    EXPECT_EQ(insertedParts("min_k", market), (std::vector<std::vector<std::string>>{{"100001"}}));
}

// Refused records are left out of the one insert of the others.
TEST_F(Importer, RefusedRecordsAreLeftOutOfTheInsert) {
    const std::string market = "R" + std::to_string(getpid() % 1000);
    const std::string code = uniqueName("RB");
    std::vector<Datetime> dates;
    const Datetime start(2021, 1, 4, 9, 31);
    for (int i = 0; i < 100003; ++i) dates.push_back(start + Minutes(i));
    KRecordList bars = seededBars(dates);
    bars[10].closePrice = -1;
    bars[70000].transAmount = std::nan("");
    LogCapture log;
    imp->addKRecordList(market, code, bars, KQuery::MIN);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Refused 2 krecords of " + market + code));
    EXPECT_EQ(chCount("select count() from qvx_data.min_k where market='" + market +
                      "' and code='" + code + "'"),
              100001u);
    EXPECT_EQ(insertedParts("min_k", market), (std::vector<std::vector<std::string>>{{"100001"}}));
}

// A long list is surveyed in pieces at once: the refused records of all of
// them are counted, and the first in input order is named.
TEST_F(Importer, RefusedRecordsOfALongListAreCountedWhole) {
    const std::string code = uniqueName("RL");
    std::vector<Datetime> dates;
    const Datetime start(2001, 1, 4, 9, 31);
    for (int i = 0; i < 1000000; ++i) dates.push_back(start + Minutes(i));
    KRecordList bars = seededBars(dates);
    for (int i : {999999, 600000, 300001}) bars[i].openPrice = -1;
    LogCapture log;
    imp->addKRecordList("SH", code, bars, KQuery::MIN);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Refused 3 krecords of SH" + code));
    EXPECT_TRUE(log.contains(spdlog::level::err, "(the first at " + dates[300001].str() + ")"));
    EXPECT_EQ(
        chCount("select count() from qvx_data.min_k where market='SH' and code='" + code + "'"),
        999997u);
}

// Time lines and transactions go in one insert however long the list: its
// rows arrive in blocks of 50,000, which the server stores as one part.
TEST_F(Importer, LongTickListsGoInOneInsert) {
    const std::string market = "T" + std::to_string(getpid() % 1000);
    const std::string code = uniqueName("TL");
    std::vector<TimeLineRecord> line;
    std::vector<TransRecord> trades;
    const Datetime start(2021, 1, 4, 9, 31);
    for (int i = 0; i < 120001; ++i) {
        line.emplace_back(start + Minutes(i), 10.0 + i % 7, 100 + i);
        trades.emplace_back(start + Seconds(i), 10.0 + i % 5, 10 + i % 3, i % 2);
    }
    imp->addTimeLineList(market, code, line);
    imp->addTransList(market, code, trades);
    const std::string stock = " where market='" + market + "' and code='" + code + "'";
    EXPECT_EQ(chCount("select count() from qvx_data.timeline" + stock), 120001u);
    EXPECT_EQ(chCount("select count() from qvx_data.transdata" + stock), 120001u);
    EXPECT_EQ(chCount("select toUInt64(sum(vol)) from qvx_data.timeline" + stock),
              120001ull * 100 + 120001ull * 120000 / 2);
    for (const char* table : {"timeline", "transdata"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(insertedParts(table, market),
                  (std::vector<std::vector<std::string>>{{"120001"}}));
    }
}

TEST_F(Importer, ScaledValuesRoundHalvesAwayFromZero) {
    const std::string code = uniqueName("RD");
    // 62.5, 312.5 and 2.5 are exact in binary, so only the rounding rule
    // decides (ties to even would give 62, 312 and 2).
    imp->addKRecordList("SH", code,
                        {bar(Datetime(2024, 1, 2), 0.5, 0.0625, 0.25, 4294967.295, 0.05, 0.25),
                         bar(Datetime(2024, 1, 3), 1.0, 1.0, 1.0, 1.0, 0.03125, 0.0625)},
                        KQuery::DAY);
    const auto rows = storedKRows("day_k", "SH", code);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "2024-01-02 00:00:00 500 63 250 4294967295 500 250");
    EXPECT_EQ(rows[1], "2024-01-03 00:00:00 1000 1000 1000 1000 313 63");

    imp->addTimeLineList("SH", code,
                         {TimeLineRecord(Datetime(2024, 1, 2, 9, 31), 0.0625, 12.5),
                          TimeLineRecord(Datetime(2024, 1, 2, 9, 32), 1.5, 2.5)});
    EXPECT_EQ(chRows("select concat(toString(price), ' ', toString(vol)) from qvx_data.timeline "
                     "where market='SH' and code='" +
                     code + "' order by date"),
              (std::vector<std::vector<std::string>>{{"63 13"}, {"1500 3"}}));

    imp->addTransList("SH", code,
                      {TransRecord(Datetime(2024, 1, 2, 9, 31, 3), 10.0625, 0.5, 2),
                       TransRecord(Datetime(2024, 1, 2, 9, 31, 4), 10.0, 100, TransRecord::SELL)});
    EXPECT_EQ(chRows("select concat(toString(price), ' ', toString(vol), ' ', toString(buyorsell)) "
                     "from qvx_data.transdata where market='SH' and code='" +
                     code + "' order by date"),
              (std::vector<std::vector<std::string>>{{"10063 1 2"}, {"10000 100 1"}}));
}

// A value that does not fit its column is refused and logged instead of
// being stored wrapped; the other records of the list are written.
TEST_F(Importer, ValuesOutsideTheirColumnsAreRefused) {
    const std::string code = uniqueName("RF");
    LogCapture log;
    imp->addKRecordList("SH", code,
                        {bar(Datetime(2024, 1, 2), 1, 1, -0.01, 1, 1, 1),
                         bar(Datetime(2024, 1, 3), 1, 4294967.296, 1, 1, 1, 1),
                         bar(Datetime(2024, 1, 4), 1, 1, 1, 1, -5, 1),
                         bar(Datetime(2024, 1, 5), 1, 1, 1, 1, 1, std::nan("")),
                         bar(Datetime(2024, 1, 8), 2, 2, 2, 2, 2, 2)},
                        KQuery::DAY);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Refused 4 krecords of SH" + code + " DAY"));
    const auto rows = storedKRows("day_k", "SH", code);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "2024-01-08 00:00:00 2000 2000 2000 2000 20000 2000");

    log.clear();
    imp->addTimeLineList("SH", code,
                         {TimeLineRecord(Datetime(2024, 1, 2, 9, 31), 1.0, 4294967296.0),
                          TimeLineRecord(Datetime(2024, 1, 2, 9, 32), -1.0, 1),
                          TimeLineRecord(Datetime(2024, 1, 2, 9, 33), 1.0, 4294967295.0)});
    EXPECT_TRUE(log.contains(spdlog::level::err, "Refused 2 timeline of SH" + code));
    EXPECT_EQ(chRows("select toString(vol) from qvx_data.timeline where market='SH' and code='" +
                     code + "'"),
              (std::vector<std::vector<std::string>>{{"4294967295"}}));
}

// Dates before 1970 and after 2106 fit no DateTime column: they are refused
// and counted whatever the stock holds, also for a stock without rows, whose
// last stored date reads as 1970-01-01 00:00; a bar at that very second is
// refused and counted too.
TEST_F(Importer, DatesOutsideTheColumnAreRefusedWhateverIsStored) {
    struct Case {
        const char* name;
        std::vector<Datetime> stored;  // added first
        std::vector<Datetime> added;
        size_t refused;
        Datetime firstRefused;
        size_t rows;  // the stock's rows in the end
    };
    const Case cases[] = {
        {"new stock, one bar before 1970",
         {},
         {Datetime(1960, 3, 1), Datetime(2023, 3, 1)},
         1,
         Datetime(1960, 3, 1),
         1},
        {"new stock, all bars before 1970",
         {},
         {Datetime(1950, 1, 3), Datetime(1969, 12, 31)},
         2,
         Datetime(1950, 1, 3),
         0},
        {"stored bars, one before 1970 and one after 2106",
         {Datetime(2023, 3, 1)},
         {Datetime(2023, 3, 2), Datetime(1960, 3, 1), Datetime(2107, 1, 3)},
         2,
         Datetime(1960, 3, 1),
         2},
        // The last stored date of a stock without rows: no row can hold it.
        {"new stock, one bar at 1970-01-01 00:00",
         {},
         {Datetime(1970, 1, 1), Datetime(2023, 3, 1)},
         1,
         Datetime(1970, 1, 1),
         1},
        {"stored bars, one at 1970-01-01 00:00",
         {Datetime(2023, 3, 1)},
         {Datetime(1970, 1, 1), Datetime(2023, 3, 2)},
         1,
         Datetime(1970, 1, 1),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = uniqueName("OR");
        if (!c.stored.empty()) imp->addKRecordList("SH", code, seededBars(c.stored), KQuery::DAY);
        LogCapture log;
        imp->addKRecordList("SH", code, seededBars(c.added), KQuery::DAY);
        EXPECT_EQ(log.count(spdlog::level::err, "Refused"), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::err,
                                 fmt::format("Refused {} krecords of SH{} DAY", c.refused, code)));
        EXPECT_TRUE(log.contains(spdlog::level::err,
                                 "outside 1970..2106 (the first at " + c.firstRefused.str() + ")"));
        EXPECT_EQ(
            chCount("select count() from qvx_data.day_k where market='SH' and code='" + code + "'"),
            c.rows);
    }
    // Time lines and trades the same.
    const std::string code = uniqueName("OT");
    LogCapture log;
    imp->addTimeLineList("SH", code,
                         {TimeLineRecord(Datetime(1960, 3, 1, 9, 31), 1.0, 1),
                          TimeLineRecord(Datetime(2023, 3, 1, 9, 31), 1.0, 1)});
    imp->addTransList("SH", code,
                      {TransRecord(Datetime(1969, 12, 31, 9, 31), 1.0, 1, 0),
                       TransRecord(Datetime(2023, 3, 1, 9, 31), 1.0, 1, 0)});
    EXPECT_TRUE(log.contains(spdlog::level::err, "Refused 1 timeline of SH" + code));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Refused 1 trans of SH" + code));
    for (const char* table : {"timeline", "transdata"}) {
        EXPECT_EQ(chCount(std::string("select count() from qvx_data.") + table +
                          " where market='SH' and code='" + code + "'"),
                  1u)
            << table;
    }
}

// Bars at or before the stock's last stored date are not stored: the add
// tells how many and the first, once, at warning level; newer bars of the
// same add are stored.
TEST_F(Importer, BarsAtOrBeforeTheLastStoredDateAreTold) {
    struct Case {
        const char* name;
        std::vector<Datetime> added;
        size_t older;
        Datetime first;
        size_t rows;  // the stock's rows in the end
    };
    const Datetime d1(2024, 1, 2), d2(2024, 1, 3), d3(2024, 1, 4), d4(2024, 1, 5);
    const Case cases[] = {
        {"the last bar sent again", {d2}, 1, d2, 2},
        {"older bars before newer ones", {d2, d1, d3}, 2, d1, 3},
        {"a correction sent the wrong way, then newer bars", {d3, d1, d4}, 1, d1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = uniqueName("RS");
        imp->addKRecordList("SH", code, seededBars({d1, d2}), KQuery::DAY);
        LogCapture log;
        imp->addKRecordList("SH", code, seededBars(c.added), KQuery::DAY);
        EXPECT_EQ(log.count(spdlog::level::warn, "at or before the last stored date"), 1u);
        EXPECT_TRUE(log.contains(
            spdlog::level::warn,
            fmt::format("krecords of SH{} DAY give {} bar(s) at or before the last stored date {} "
                        "(the first at {})",
                        code, c.older, d2.str(), c.first.str())));
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        EXPECT_EQ(
            chCount("select count() from qvx_data.day_k where market='SH' and code='" + code + "'"),
            c.rows);
    }
    // Only newer bars: nothing told.
    const std::string code = uniqueName("RN");
    imp->addKRecordList("SH", code, seededBars({d1, d2}), KQuery::DAY);
    LogCapture log;
    imp->addKRecordList("SH", code, seededBars({d3, d4}), KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::warn, "at or before"), 0u);
}

// The week example: week_k holds Friday 2024-01-05, day rows run from Monday
// 2024-01-01 to Friday 2024-01-12. Only closed periods are stored: a period
// closes when a day row of a later one is stored.
TEST_F(Importer, WeekRowsAfterTheStoredWeek) {
    const std::string code = uniqueName("WK");
    imp->addKRecordList("SH", code, {bar(Datetime(2024, 1, 5), 9, 9, 9, 9, 9, 9)}, KQuery::WEEK);
    const KRecordList days = {
        bar(Datetime(2024, 1, 1), 10, 11, 9, 10.5, 100, 10),
        bar(Datetime(2024, 1, 2), 10.5, 12, 10, 11, 100, 10),
        bar(Datetime(2024, 1, 3), 11, 11.5, 10.5, 11, 100, 10),
        bar(Datetime(2024, 1, 4), 11, 11.2, 10.8, 11.1, 100, 10),
        bar(Datetime(2024, 1, 5), 11.1, 11.3, 11, 11.2, 100, 10),
        bar(Datetime(2024, 1, 8), 11.2, 11.6, 11.1, 11.5, 1, 1),
        bar(Datetime(2024, 1, 9), 11.5, 13.25, 11.4, 13, 2, 2),
        bar(Datetime(2024, 1, 10), 13, 13.1, 10.75, 11, 3, 3),
        bar(Datetime(2024, 1, 11), 11, 12, 10.9, 11.9, 4, 4),
        bar(Datetime(2024, 1, 12), 11.9, 12.4, 11.8, 12.125, 5, 5),
    };
    imp->addKRecordList("SH", code, days, KQuery::DAY);
    imp->updateIndex("SH", code, KQuery::DAY);
    const std::string stored = "2024-01-05 00:00:00 9000 9000 9000 9000 90000 9000";
    // The week of 2024-01-12 and January are still open.
    EXPECT_EQ(storedKRows("week_k", "SH", code), (std::vector<std::string>{stored}));
    for (const char* t : {"month_k", "quarter_k", "halfyear_k", "year_k"}) {
        EXPECT_TRUE(storedKRows(t, "SH", code).empty()) << t;
    }

    // Monday's row closes the week.
    imp->addKRecordList("SH", code, {bar(Datetime(2024, 1, 15), 12, 12.5, 11.5, 12.25, 7, 7)},
                        KQuery::DAY);
    imp->updateIndex("SH", code, KQuery::DAY);
    EXPECT_EQ(storedKRows("week_k", "SH", code),
              (std::vector<std::string>{
                  stored, "2024-01-12 00:00:00 11200 13250 10750 12125 150000 15000"}));
    EXPECT_TRUE(storedKRows("month_k", "SH", code).empty());

    // A February row closes January; month_k was empty, so its run reads
    // every day row.
    imp->addKRecordList("SH", code, {bar(Datetime(2024, 2, 1), 12, 12, 12, 12, 1, 1)}, KQuery::DAY);
    imp->updateIndex("SH", code, KQuery::DAY);
    EXPECT_EQ(
        storedKRows("month_k", "SH", code),
        (std::vector<std::string>{"2024-01-31 00:00:00 10000 13250 9000 12250 5220000 72000"}));
    const auto weeks = storedKRows("week_k", "SH", code);
    ASSERT_EQ(weeks.size(), 3u);
    EXPECT_EQ(weeks[2], "2024-01-19 00:00:00 12000 12500 11500 12250 70000 7000");

    // Nothing new: nothing written.
    imp->updateIndex("SH", code, KQuery::DAY);
    for (const char* t : {"week_k", "month_k", "quarter_k", "halfyear_k", "year_k"}) {
        const size_t n = std::string(t) == "week_k" ? 3u : std::string(t) == "month_k" ? 1u : 0u;
        EXPECT_EQ(storedKRows(t, "SH", code).size(), n) << t;
    }
}

TEST_F(Importer, EmptyWeekTableIsFilled) {
    const std::string code = uniqueName("EW");
    imp->addKRecordList(
        "SZ", code, seededBars(weekdays(Datetime(2024, 3, 4), Datetime(2024, 3, 22))), KQuery::DAY);
    imp->updateIndex("SZ", code, KQuery::DAY);
    // The third week is still open.
    const auto weeks = storedKRows("week_k", "SZ", code);
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(weeks[0].substr(0, 10), "2024-03-08");
    EXPECT_EQ(weeks[1].substr(0, 10), "2024-03-15");
}

TEST_F(Importer, MinuteRowsOfTheDerivedTables) {
    const std::string code = uniqueName("MN");
    const Datetime day(2024, 1, 2);
    imp->addKRecordList("SH", code,
                        {bar(day + Hours(9) + Minutes(35), 10, 10.5, 9.5, 10.2, 1, 1),
                         bar(day + Hours(9) + Minutes(40), 10.2, 10.8, 10.1, 10.4, 2, 2),
                         bar(day + Hours(9) + Minutes(45), 10.4, 10.6, 9.9, 10.0, 3, 3),
                         bar(day + Hours(13) + Minutes(5), 10.0, 10.1, 9.8, 9.9, 4, 4)},
                        KQuery::MIN5);
    imp->updateIndex("SH", code, KQuery::MIN5);
    const std::string morning = " 10000 10800 9500 10000 60000 6000";
    const std::string afternoon = " 10000 10100 9800 9900 40000 4000";
    // The afternoon's periods are still open.
    EXPECT_EQ(storedKRows("min15_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 09:45:00" + morning}));
    EXPECT_EQ(storedKRows("hour2_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 11:30:00" + morning}));

    // The next day's first bar closes them.
    imp->addKRecordList("SH", code, {bar(Datetime(2024, 1, 3, 9, 35), 10, 10, 10, 10, 1, 1)},
                        KQuery::MIN5);
    imp->updateIndex("SH", code, KQuery::MIN5);
    EXPECT_EQ(storedKRows("min15_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 09:45:00" + morning,
                                        "2024-01-02 13:15:00" + afternoon}));
    EXPECT_EQ(storedKRows("min30_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 10:00:00" + morning,
                                        "2024-01-02 13:30:00" + afternoon}));
    EXPECT_EQ(storedKRows("min60_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 10:30:00" + morning,
                                        "2024-01-02 14:00:00" + afternoon}));
    EXPECT_EQ(storedKRows("hour2_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 11:30:00" + morning,
                                        "2024-01-02 15:00:00" + afternoon}));
}

// A Saturday day row and a 15:05 minute row lie outside the periods of their
// own dates; the build ends, says so once per table and keeps their values.
TEST_F(Importer, RowsOutsideTheirPeriodEndTheBuild) {
    const std::string code = uniqueName("OP");
    imp->addKRecordList("SH", code,
                        {bar(Datetime(2024, 1, 5), 10, 10, 10, 10, 1, 1),
                         bar(Datetime(2024, 1, 6), 10, 11, 10, 11, 2, 2),
                         bar(Datetime(2024, 1, 8), 11, 11, 11, 11, 4, 4)},
                        KQuery::DAY);
    imp->addKRecordList("SH", code,
                        {bar(Datetime(2024, 1, 2, 14, 55), 10, 10, 10, 10, 1, 1),
                         bar(Datetime(2024, 1, 2, 15, 0), 10, 10, 10, 10, 2, 2),
                         bar(Datetime(2024, 1, 2, 15, 5), 10, 12, 10, 12, 4, 4),
                         bar(Datetime(2024, 1, 3, 9, 35), 10, 10, 10, 10, 8, 8)},
                        KQuery::MIN5);
    LogCapture log;
    finishesWithin(
        std::chrono::seconds(60),
        [&] {
            imp->updateIndex("SH", code, KQuery::DAY);
            imp->updateIndex("SH", code, KQuery::MIN5);
        },
        "updateIndex");

    // The week of 2024-01-12 is still open.
    EXPECT_EQ(storedKRows("week_k", "SH", code),
              (std::vector<std::string>{"2024-01-05 00:00:00 10000 11000 10000 11000 30000 3000"}));
    EXPECT_EQ(storedKRows("min15_k", "SH", code),
              (std::vector<std::string>{"2024-01-02 15:00:00 10000 12000 10000 12000 70000 7000"}));
    EXPECT_EQ(log.count(spdlog::level::warn, "lie outside the WEEK period"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "lie outside the MIN15 period"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "lie outside the HOUR2 period"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "lie outside the MONTH period"), 0u);
}

std::vector<std::string> allDerived(const std::string& market, const std::string& code) {
    std::vector<std::string> out;
    for (const char* t : {"day_k", "week_k", "month_k", "quarter_k", "halfyear_k", "year_k",
                          "min5_k", "min15_k", "min30_k", "min60_k", "hour2_k"}) {
        for (const auto& r : storedKRows(t, market, code)) out.push_back(std::string(t) + " " + r);
    }
    return out;
}

TEST_F(Importer, RemoveThenRebuildMatchesAFreshBuild) {
    const std::string removed = uniqueName("RA");
    const std::string fresh = uniqueName("RB");
    const auto days = weekdays(Datetime(2023, 11, 1), Datetime(2024, 2, 29));
    std::vector<Datetime> minutes;
    for (const Datetime& d : {Datetime(2024, 1, 2), Datetime(2024, 1, 3), Datetime(2024, 1, 4)}) {
        for (const Datetime& t : fiveMinuteBars(d)) minutes.push_back(t);
    }
    const Datetime dayCut(2024, 1, 17);
    const Datetime minuteCut(2024, 1, 3, 13, 0);

    const KRecordList dayBars = seededBars(days);
    const KRecordList minuteBars = seededBars(minutes, 7);
    imp->addKRecordList("SH", removed, dayBars, KQuery::DAY);
    imp->addKRecordList("SH", removed, minuteBars, KQuery::MIN5);
    imp->updateIndex("SH", removed, KQuery::DAY);
    imp->updateIndex("SH", removed, KQuery::MIN5);

    LogCapture log;
    imp->remove("SH", removed, KQuery::DAY, dayCut);
    imp->remove("SH", removed, KQuery::MIN5, minuteCut);
    EXPECT_FALSE(log.contains(spdlog::level::err, "Failed"));

    auto before = [](const KRecordList& bars, const Datetime& cut) {
        KRecordList out;
        for (const auto& k : bars) {
            if (k.datetime < cut) out.push_back(k);
        }
        return out;
    };
    imp->addKRecordList("SH", fresh, before(dayBars, dayCut), KQuery::DAY);
    imp->addKRecordList("SH", fresh, before(minuteBars, minuteCut), KQuery::MIN5);
    imp->updateIndex("SH", fresh, KQuery::DAY);
    imp->updateIndex("SH", fresh, KQuery::MIN5);

    const auto a = allDerived("SH", removed);
    const auto b = allDerived("SH", fresh);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_LT(imp->getLastDatetime("SH", removed, KQuery::DAY), dayCut);

    // Adding the removed rows back gives the whole history again.
    imp->addKRecordList("SH", removed, dayBars, KQuery::DAY);
    EXPECT_EQ(storedKRows("day_k", "SH", removed).size(), dayBars.size());
}

// Bars added a day (or five minutes) at a time, each followed by
// updateIndex, store the derived rows that one import of all the bars
// stores, and nothing is logged on the way.
TEST_F(Importer, BarsAddedOneAtATimeStoreWhatOneImportStores) {
    const std::string daily = uniqueName("DD");
    const std::string whole = uniqueName("DW");
    const KRecordList days = seededBars(weekdays(Datetime(2024, 2, 19), Datetime(2024, 4, 3)), 3);
    std::vector<Datetime> stamps = fiveMinuteBars(Datetime(2024, 1, 2));
    stamps.push_back(Datetime(2024, 1, 3, 9, 35));
    const KRecordList minutes = seededBars(stamps, 5);

    imp->addKRecordList("SH", whole, days, KQuery::DAY);
    imp->addKRecordList("SH", whole, minutes, KQuery::MIN5);
    imp->updateIndex("SH", whole, KQuery::DAY);
    imp->updateIndex("SH", whole, KQuery::MIN5);

    LogCapture log;
    finishesWithin(
        std::chrono::seconds(120),
        [&] {
            for (const KRecord& k : days) {
                imp->addKRecordList("SH", daily, {k}, KQuery::DAY);
                imp->updateIndex("SH", daily, KQuery::DAY);
            }
            for (const KRecord& k : minutes) {
                imp->addKRecordList("SH", daily, {k}, KQuery::MIN5);
                imp->updateIndex("SH", daily, KQuery::MIN5);
            }
        },
        "the daily road");
    EXPECT_EQ(qvx::test::warningsBesideWaitNotes(log), 0u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    const auto a = allDerived("SH", daily);
    EXPECT_EQ(a, allDerived("SH", whole));
    // The closed periods: 6 weeks (the 7th is open), February and March,
    // the first quarter; a day of 15-minute and 2-hour periods.
    EXPECT_EQ(storedKRows("week_k", "SH", daily).size(), 6u);
    EXPECT_EQ(storedKRows("month_k", "SH", daily).size(), 2u);
    EXPECT_EQ(storedKRows("quarter_k", "SH", daily).size(), 1u);
    EXPECT_TRUE(storedKRows("year_k", "SH", daily).empty());
    EXPECT_EQ(storedKRows("min15_k", "SH", daily).size(), 16u);
    EXPECT_EQ(storedKRows("hour2_k", "SH", daily).size(), 2u);

    // A past bar corrected: removed with the bars after it, sent again
    // corrected, derived again: what one import of the corrected bars gives.
    KRecordList corrected = days;
    corrected[22].closePrice += 0.5;
    corrected[22].transCount += 1000;
    imp->remove("SH", daily, KQuery::DAY, corrected[22].datetime);
    imp->addKRecordList("SH", daily, corrected, KQuery::DAY);
    imp->updateIndex("SH", daily, KQuery::DAY);
    const std::string fixed = uniqueName("DF");
    imp->addKRecordList("SH", fixed, corrected, KQuery::DAY);
    imp->updateIndex("SH", fixed, KQuery::DAY);
    EXPECT_EQ(storedKRows("week_k", "SH", daily), storedKRows("week_k", "SH", fixed));
    EXPECT_EQ(storedKRows("month_k", "SH", daily), storedKRows("month_k", "SH", fixed));
    EXPECT_NE(storedKRows("month_k", "SH", daily), storedKRows("month_k", "SH", whole));
}

// Earlier versions stored the newest period as soon as its first bar came
// and never wrote it again, so a table filled a day (or a 5-minute bar) at a
// time holds only the first bar of every period. Such rows are read as
// stored; removing the derived types from their first date and deriving
// again rebuilds them from the stored bars: week to year from the day bars,
// 15 minutes to 2 hours from the 5-minute bars.
TEST_F(Importer, RemovingTheDerivedTypesRebuildsRowsOfTheOldRule) {
    std::vector<Datetime> minutes;
    for (const Datetime& d : weekdays(Datetime(2024, 1, 2), Datetime(2024, 1, 4))) {
        for (const Datetime& t : fiveMinuteBars(d)) minutes.push_back(t);
    }
    struct Case {
        KQuery::KType base;
        std::vector<KQuery::KType> derived;
        KRecordList bars;
    };
    const Case cases[] = {
        {KQuery::DAY,
         {KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER, KQuery::HALFYEAR, KQuery::YEAR},
         seededBars(weekdays(Datetime(2023, 11, 1), Datetime(2024, 2, 14)), 9)},
        {KQuery::MIN5,
         {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2},
         seededBars(minutes, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const std::string stale = uniqueName("OS");
        const std::string whole = uniqueName("OW");
        imp->addKRecordList("SH", whole, c.bars, c.base);
        imp->updateIndex("SH", whole, c.base);

        imp->addKRecordList("SH", stale, c.bars, c.base);
        for (const KQuery::KType& t : c.derived) {
            // Each period's row holds its first bar, the newest period's too.
            KRecordList rows;
            for (const KRecord& k : c.bars) {
                const Datetime end = get_new_date(t, k.datetime.number()).second;
                if (!rows.empty() && rows.back().datetime == end) continue;
                KRecord first = k;
                first.datetime = end;
                rows.push_back(first);
            }
            imp->addKRecordList("SH", stale, rows, t);
        }
        imp->updateIndex("SH", stale, c.base);
        EXPECT_NE(allDerived("SH", stale), allDerived("SH", whole));

        LogCapture log;
        for (const KQuery::KType& t : c.derived) imp->remove("SH", stale, t, Datetime::min());
        imp->updateIndex("SH", stale, c.base);
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        EXPECT_EQ(allDerived("SH", stale), allDerived("SH", whole));
    }
}

TEST_F(Importer, RemoveFromWithinASecondKeepsTheBarBeforeIt) {
    // The records from the start on go: a start one microsecond after a bar
    // keeps that bar, one microsecond before a bar removes it.
    const std::string code = uniqueName("RS");
    const std::vector<Datetime> stamps = fiveMinuteBars(Datetime(2024, 1, 2));
    imp->addKRecordList("SH", code, seededBars(stamps), KQuery::MIN5);
    imp->updateIndex("SH", code, KQuery::MIN5);
    ASSERT_EQ(storedKRows("min5_k", "SH", code).size(), 48u);
    imp->remove("SH", code, KQuery::MIN5, stamps[40] + Microseconds(1));
    EXPECT_EQ(storedKRows("min5_k", "SH", code).size(), 41u);
    EXPECT_EQ(imp->getLastDatetime("SH", code, KQuery::MIN5), stamps[40]);
    imp->remove("SH", code, KQuery::MIN5, stamps[30] - Microseconds(1));
    EXPECT_EQ(storedKRows("min5_k", "SH", code).size(), 30u);
    EXPECT_EQ(imp->getLastDatetime("SH", code, KQuery::MIN5), stamps[29]);
}

TEST_F(Importer, RemoveOfADerivedTypeClearsOnlyIt) {
    const std::string code = uniqueName("RW");
    // Four closed weeks and January; the week of 2024-02-02 is open.
    imp->addKRecordList(
        "SH", code, seededBars(weekdays(Datetime(2024, 1, 1), Datetime(2024, 2, 2))), KQuery::DAY);
    imp->updateIndex("SH", code, KQuery::DAY);
    ASSERT_EQ(storedKRows("week_k", "SH", code).size(), 4u);
    ASSERT_EQ(storedKRows("month_k", "SH", code).size(), 1u);

    imp->remove("SH", code, KQuery::WEEK, Datetime(2024, 1, 12));
    EXPECT_EQ(storedKRows("week_k", "SH", code).size(), 1u);
    EXPECT_EQ(storedKRows("day_k", "SH", code).size(), 25u);
    EXPECT_EQ(storedKRows("month_k", "SH", code).size(), 1u);

    // The same for a table derived from the 5-minute rows (the next day's
    // first bar closes the day's last periods).
    auto minutes = fiveMinuteBars(Datetime(2024, 1, 2));
    minutes.push_back(Datetime(2024, 1, 3, 9, 35));
    imp->addKRecordList("SH", code, seededBars(minutes), KQuery::MIN5);
    imp->updateIndex("SH", code, KQuery::MIN5);
    ASSERT_EQ(storedKRows("min15_k", "SH", code).size(), 16u);
    imp->remove("SH", code, KQuery::MIN15, Datetime(2024, 1, 2, 13, 0));
    EXPECT_EQ(storedKRows("min15_k", "SH", code).size(), 8u);
    EXPECT_EQ(storedKRows("min5_k", "SH", code).size(), 49u);
    EXPECT_EQ(storedKRows("min30_k", "SH", code).size(), 8u);
    EXPECT_EQ(storedKRows("hour2_k", "SH", code).size(), 2u);
}

// Every operation holds one connection of the pool's 20 at a time, so more
// callers than connections wait for the pool and all finish.
TEST_F(Importer, TwentyFiveConcurrentCallersFinish) {
    constexpr int kThreads = 25;
    std::vector<std::string> codes;
    for (int i = 0; i < kThreads; ++i) codes.push_back(uniqueName("CC"));
    const KRecordList bars = seededBars(weekdays(Datetime(2023, 1, 2), Datetime(2023, 12, 29)));
    const std::vector<TimeLineRecord> line = {
        TimeLineRecord(Datetime(2023, 12, 29, 9, 31), 10, 100)};

    LogCapture log;
    finishesWithin(
        std::chrono::seconds(180),
        [&] {
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    imp->addKRecordList("SH", codes[i], bars, KQuery::DAY);
                    imp->addTimeLineList("SH", codes[i], line);
                    imp->updateIndex("SH", codes[i], KQuery::DAY);
                    imp->remove("SH", codes[i], KQuery::DAY, Datetime(2023, 12, 1));
                });
            }
            for (auto& t : threads) t.join();
        },
        "25 concurrent callers");

    EXPECT_FALSE(log.contains(spdlog::level::err, "Failed"));
    for (const auto& code : codes) {
        EXPECT_EQ(storedKRows("day_k", "SH", code).size(), 239u) << code;
        // January to October; November, the last month left, is open.
        EXPECT_EQ(storedKRows("month_k", "SH", code).size(), 10u) << code;
    }
}

class BaseInfoRows : public Importer {
protected:
    void SetUp() override {
        Importer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        db = "bf_base_" + std::to_string(getpid());
        chExec("CREATE DATABASE IF NOT EXISTS " + db);
        chExec("DROP TABLE IF EXISTS " + db + ".market");
        chExec("DROP TABLE IF EXISTS " + db + ".stocktypeinfo");
        createMarketAndStockTypeTables(db);
        ASSERT_TRUE(configure(db));
    }
    void TearDown() override {
        if (!db.empty()) chExec("DROP DATABASE IF EXISTS " + db);
    }
    std::vector<std::vector<std::string>> markets() {
        return chRows(
            "select concat(market, '|', name, '|', description, '|', code, '|', "
            "toString(lastDate), '|', toString(openTime1), '|', toString(closeTime1), "
            "'|', toString(openTime2), '|', toString(closeTime2)) from " +
            db + ".market order by market");
    }
    std::string db;
};

TEST_F(BaseInfoRows, AddMarket) {
    LogCapture log;
    EXPECT_TRUE(
        imp->addMarket("sz", "Shenzhen", "深圳证券交易所", "399001", 930, 1130, 1300, 1500));
    EXPECT_TRUE(
        log.contains(spdlog::level::info,
                     "Added market SZ (index_code=399001). Please restart quanvex_init()."));
    EXPECT_TRUE(imp->addMarket("Sz", "other", "other", "000000", 1, 2, 3, 4));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Market SZ already exists, skip."));
    EXPECT_TRUE(imp->addMarket("T2", "x", "", "1", 1ULL << 32, (1ULL << 32) + 5, 0xffffffffULL, 0));

    for (const std::string bad : {"ABCDE", "", "S'Z", "s z"}) {
        log.clear();
        EXPECT_FALSE(imp->addMarket(bad, "n", "d", "c", 930, 1130, 1300, 1500)) << bad;
        EXPECT_TRUE(
            log.contains(spdlog::level::err, "market '" + bad + "' is not a valid identifier!"));
    }
    EXPECT_EQ(markets(), (std::vector<std::vector<std::string>>{
                             {"SZ|Shenzhen|深圳证券交易所|399001|19901219|930|1130|1300|1500"},
                             {"T2|x||1|19901219|0|5|-1|0"}}));
}

TEST_F(BaseInfoRows, AddStockType) {
    LogCapture log;
    for (uint32_t reserved : {0u, 5u, 11u, 999u}) {
        EXPECT_FALSE(imp->addStockType(reserved, "r", 2, 0.01, 0.01, 100, 1e6));
        EXPECT_TRUE(log.contains(spdlog::level::err,
                                 "Invalid type_id " + std::to_string(reserved) +
                                     ": built-in types 0..11 (except 10=CRYPTO) and 999(TMP) are "
                                     "reserved!"));
    }
    EXPECT_TRUE(imp->addStockType(10, "crypto", 8, 1e-8, 1e-8, 1e-4, 1e9));
    EXPECT_TRUE(imp->addStockType(12, "bond", 3, 0.001, 0.01, 10, 1e6));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Added stocktype type=12 (bond). Please restart quanvex_init()."));
    EXPECT_TRUE(imp->addStockType(12, "changed", 1, 1, 1, 1, 1));
    EXPECT_TRUE(log.contains(spdlog::level::info, "StockType 12 already exists, skip."));
    EXPECT_EQ(chRows("select concat(toString(type), '|', toString(precision), '|', "
                     "toString(tickValue), '|', toString(tick), '|', toString(minTradeNumber), "
                     "'|', toString(maxTradeNumber), '|', description) from " +
                     db + ".stocktypeinfo order by type"),
              (std::vector<std::vector<std::string>>{{"10|8|1e-8|1e-8|0.0001|1000000000|crypto"},
                                                     {"12|3|0.01|0.001|10|1000000|bond"}}));
}

TEST_F(BaseInfoRows, BaseDatabaseMustBeConfiguredAndPlain) {
    LogCapture log;
    ASSERT_TRUE(configure(""));
    EXPECT_FALSE(imp->addMarket("TOOLONG", "n", "d", "c", 930, 1130, 1300, 1500));
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "baseinfo_db not configured! Please pass it via setConfig."));
    EXPECT_FALSE(imp->addStockType(5, "r", 2, 0.01, 0.01, 100, 1e6));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Invalid type_id 5"));
    EXPECT_FALSE(imp->addStockType(20, "r", 2, 0.01, 0.01, 100, 1e6));

    // A name that would change the statements is not kept.
    log.clear();
    ASSERT_TRUE(configure(db + ".market where 1=1 --"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "is not a valid database name!"));
    EXPECT_FALSE(imp->addMarket("XY", "n", "d", "c", 930, 1130, 1300, 1500));
    EXPECT_TRUE(log.contains(spdlog::level::err, "baseinfo_db not configured!"));

    // A database that the server lacks, as before the set-up command: the
    // failure is logged with the step that makes it, and reported.
    log.clear();
    ASSERT_TRUE(configure("bf_no_such_db"));
    const std::string noDb =
        "the server has no database bf_no_such_db (setConfig's baseinfo_db): clickhouse-client "
        "--multiquery < common_clickhouse/sql/base_schema.sql makes the base-information "
        "database qvx_base with all its tables";
    EXPECT_FALSE(imp->addMarket("XY", "n", "d", "c", 930, 1130, 1300, 1500));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to add market XY! "));
    EXPECT_EQ(log.count(spdlog::level::err, noDb), 1u);
    EXPECT_FALSE(imp->addStockType(20, "r", 2, 0.01, 0.01, 100, 1e6));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to add stocktype 20! "));
    EXPECT_EQ(log.count(spdlog::level::err, noDb), 2u);
    EXPECT_TRUE(markets().empty());

    // A database without one of the tables.
    log.clear();
    ASSERT_TRUE(configure(db));
    chExec("DROP TABLE " + db + ".stocktypeinfo");
    EXPECT_FALSE(imp->addStockType(20, "r", 2, 0.01, 0.01, 100, 1e6));
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "(the base-information table " + db +
                                 ".stocktypeinfo is missing: clickhouse-client --multiquery < "
                                 "common_clickhouse/sql/base_schema.sql makes"));
}

TEST_F(BaseInfoRows, RecordsOfAMarketWithoutARowAreStoredAndToldOncePerMarket) {
    ASSERT_TRUE(imp->addMarket("SZ", "Shenzhen", "", "399001", 930, 1130, 1300, 1500));
    const std::string code = uniqueName("MR").substr(0, 16);
    const KRecordList bars = {KRecord(Datetime(2024, 1, 2), 10, 11, 9, 10.5, 1000, 100),
                              KRecord(Datetime(2024, 1, 3), 10, 11, 9, 10.5, 1000, 100)};
    const std::vector<TimeLineRecord> line = {TimeLineRecord(Datetime(2024, 1, 2, 9, 31), 10, 5)};
    LogCapture log;
    imp->addKRecordList("SHH", code, bars, KQuery::DAY);
    imp->addKRecordList("shh", code + "B", bars, KQuery::DAY);
    imp->addTimeLineList("SHH", code, line);
    imp->addKRecordList("SZ", code, bars, KQuery::DAY);
    const std::string told = "Records of market SHH are stored, but " + db +
                             ".market has no row SHH: its stocks load without their market";
    EXPECT_EQ(log.count(spdlog::level::warn, told), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    EXPECT_EQ(storedKRows("day_k", "SHH", code).size(), 2u);
    EXPECT_EQ(storedKRows("day_k", "SHH", code + "B").size(), 2u);
    EXPECT_EQ(storedKRows("day_k", "SZ", code).size(), 2u);
    // After setConfig the markets are looked for again.
    ASSERT_TRUE(configure(db));
    log.clear();
    imp->addTimeLineList("SHH", code + "B", line);
    EXPECT_EQ(log.count(spdlog::level::warn, told), 1u);
    for (const char* table : {"day_k", "timeline"}) {
        chExec(std::string("ALTER TABLE qvx_data.") + table +
               " DELETE WHERE market IN ('SHH', 'SZ') AND code LIKE '" + code + "%'");
    }
}

}  // namespace
