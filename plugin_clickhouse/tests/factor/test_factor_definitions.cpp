// Factor definitions against the test server: a save writes a new version
// row, the readers give the current versions with every field, names keep
// their case and are found in any case, removal retires and drops the value
// column, the block refresh stores a factor again, and no name, K type,
// block or text changes a statement.
#include "factor_fixture.h"

#include "factor/FactorArchive.h"

#include "common_clickhouse/ClickHouseSqlUtil.h"

#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

using namespace qvx;
using namespace factor_test;

namespace {

// The query starts at index 0 and sets no end, so formulas are compared from each stock's first
// bar on.
const KQuery kQuery = KQueryByIndex(0);

// The formula computes the same values as expected on every stock's bars.
void expectSameValues(const Indicator& got, const Indicator& expected, const StockList& stocks) {
    // The ASSERT lines leave only this helper when they fail, and the calling test runs on. The
    // comparison is exact, without a tolerance, because a formula read back has to repeat the same
    // arithmetic. The check for more than 0 values keeps two empty results from passing as equal.
    for (const Stock& s : stocks) {
        const KData k = s.getKData(kQuery);
        const Indicator a = got(k);
        const Indicator b = expected(k);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 0u);
        for (size_t i = 0; i < a.size(); ++i) {
            // NaN is unequal even to itself, so EXPECT_EQ would fail where both sides have none. A
            // NaN on the computed side alone still fails, in the other branch.
            if (std::isnan(b[i])) {
                EXPECT_TRUE(std::isnan(a[i])) << i;
            } else {
                EXPECT_EQ(a[i], b[i]) << i;
            }
        }
    }
}

// The set sorts its entries and folds repeats, so comparisons do not depend on the order of the
// listing. How many factors were listed has to be checked on the vector itself.
std::set<std::string> namesOf(const std::vector<Factor>& factors) {
    std::set<std::string> names;
    // Name and K type are joined because the same name can be stored under several K types: MA5 of
    // DAY gives "MA5/DAY", apart from "MA5/WEEK".
    for (const Factor& f : factors) names.insert(f.name() + "/" + f.ktype());
    return names;
}

}  // namespace

TEST_F(FactorStoreTest, SavedDefinitionComesBackWithEveryField) {
    Factor f = maFactor("MA5", 5);
    // A creation time far from the present shows that a given time is kept and not replaced by the
    // time of the save.
    f.createAt(Datetime(2023, 5, 6, 7, 8, 9));
    f.needSaveValue(false);
    // Kept as given, although no values of it can be computed here.
    f.recoverType(KQuery::FORWARD);
    driver->saveFactor(f);
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 1u);
    // The time comes from the server and is read after the save, so a difference between the
    // clocks of the test machine and the server does not enter through this side of the
    // comparison.
    const uint64_t serverNow = count("SELECT toUInt64(now())");

    EXPECT_TRUE(driver->hasFactor("MA5", KQuery::DAY));
    EXPECT_FALSE(driver->hasFactor("MA5", KQuery::WEEK));
    const Factor g = driver->getFactor("MA5", KQuery::DAY);
    EXPECT_EQ(g.name(), "MA5");
    EXPECT_EQ(g.ktype(), KQuery::DAY);
    EXPECT_EQ(g.brief(), "MA of close");
    EXPECT_EQ(g.details(), "details");
    EXPECT_EQ(g.createAt(), Datetime(2023, 5, 6, 7, 8, 9));
    EXPECT_EQ(g.startDate(), Datetime(2024, 1, 3));
    // timestampUTC() counts microseconds, and dividing by 1000000 gives whole seconds like the
    // server's number. Both sides are made signed before the subtraction: a save one second before
    // serverNow gives -1 and passes, where unsigned numbers would wrap to a huge difference.
    EXPECT_LE(std::abs(int64_t(g.updateAt().timestampUTC() / 1000000) - int64_t(serverNow)), 2);
    EXPECT_FALSE(g.needSaveValue());
    EXPECT_EQ(g.recoverType(), KQuery::FORWARD);
    EXPECT_EQ(g.block(), f.block());
    // The size is checked too, since two empty blocks would also compare as equal.
    EXPECT_EQ(g.block().size(), 2u);
    EXPECT_EQ(g.formula().formula(), f.formula().formula());
    // Equal formula text is not enough: the formula that was read back must also run and give the
    // values of a freshly built MA(CLOSE(), 5).
    expectSameValues(g.formula(), MA(CLOSE(), 5), market->stocks());

    // The listing carries the same fields.
    const std::vector<Factor> all = driver->getAllFactors();
    // This has to be an ASSERT, because the lines below index all[0].
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name(), "MA5");
    EXPECT_EQ(all[0].createAt(), g.createAt());
    EXPECT_EQ(all[0].updateAt(), g.updateAt());
    EXPECT_EQ(all[0].block(), f.block());
    EXPECT_EQ(all[0].formula().formula(), f.formula().formula());

    // A Null creation time is the time of the save; a Null start date the
    // first storable day, as is one before it.
    Factor n = maFactor("NULLDATES", 3);
    n.createAt(Datetime());
    n.startDate(Datetime());
    driver->saveFactor(n);
    Factor early = maFactor("EARLY", 3);
    early.startDate(Datetime(1960, 1, 1));
    driver->saveFactor(early);
    const Factor nBack = driver->getFactor("NULLDATES", KQuery::DAY);
    EXPECT_EQ(nBack.startDate(), CH_MIN_DATETIME);
    // serverNow was read before the NULLDATES save, so the time the statements in between take
    // also counts against the 2 seconds.
    EXPECT_LE(std::abs(int64_t(nBack.createAt().timestampUTC() / 1000000) - int64_t(serverNow)), 2);
    // 1960 is raised to CH_MIN_DATETIME, the same day a Null start date gives, so the two cannot
    // be told apart after reading.
    EXPECT_EQ(driver->getFactor("EARLY", KQuery::DAY).startDate(), CH_MIN_DATETIME);
}

TEST_F(FactorStoreTest, TheNewestVersionIsCurrentAlsoWithinOneSecond) {
    Factor f = maFactor("MA5", 5);
    // The same definition is saved three times without a pause and only the brief differs, so the
    // brief tells which version a reader picked.
    for (const char* brief : {"v1", "v2", "v3"}) {
        f.brief(brief);
        driver->saveFactor(f);
    }
    driver->saveFactor(maFactor("MA5", 5, KQuery::WEEK));
    driver->saveFactor(maFactor("MA10", 10));
    // Five rows are three versions of MA5/DAY and one row each for MA5/WEEK and MA10/DAY. A save
    // adds a row and leaves the older ones in place.
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 5u);
    // Three saves in quick succession must still get three different times. With equal update_at
    // values nothing in that column would tell v2 from v3.
    EXPECT_EQ(count("SELECT uniqExact(update_at) FROM factor_meta WHERE name='MA5' AND "
                    "ktype='DAY'"),
              3u);
    EXPECT_EQ(driver->getFactor("MA5", KQuery::DAY).brief(), "v3");
    // Each pair once, of every K type.
    const std::vector<Factor> all = driver->getAllFactors();
    EXPECT_EQ(namesOf(all), (std::set<std::string>{"MA5/DAY", "MA5/WEEK", "MA10/DAY"}));
    for (const Factor& g : all) {
        if (g.name() == "MA5" && g.ktype() == KQuery::DAY) {
            EXPECT_EQ(g.brief(), "v3");
        }
    }
    // The server's merge keeps the same row.
    exec("OPTIMIZE TABLE factor_meta FINAL");
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 3u);
    EXPECT_EQ(driver->getFactor("MA5", KQuery::DAY).brief(), "v3");
}

TEST_F(FactorStoreTest, LowerCaseNamesAreKeptAndFoundInAnyCase) {
    driver->saveFactor(maFactor("abc", 5));
    // The table is read directly, past the driver, to show that the stored spelling itself is
    // lower case and is not only turned back on reading.
    EXPECT_EQ(rows("SELECT name FROM factor_meta"), std::vector<std::string>{"abc"});
    EXPECT_EQ(namesOf(driver->getAllFactors()), std::set<std::string>{"abc/DAY"});
    for (const char* asked : {"abc", "ABC", "aBc"}) {
        EXPECT_TRUE(driver->hasFactor(asked, KQuery::DAY)) << asked;
        const Factor g = driver->getFactor(asked, KQuery::DAY);
        // The answer carries the stored spelling, not the one asked for: asking for "ABC" gives a
        // factor named "abc".
        EXPECT_EQ(g.name(), "abc") << asked;
        EXPECT_EQ(g.formula().formula(), maFactor("abc", 5).formula().formula());
    }
    // Saved again as "Abc": one factor, spelt as its newest row.
    driver->saveFactor(maFactor("Abc", 7));
    EXPECT_EQ(namesOf(driver->getAllFactors()), std::set<std::string>{"Abc/DAY"});
    EXPECT_EQ(driver->getFactor("abc", KQuery::DAY).name(), "Abc");

    // The column is added by hand so that the removal has one to drop. It carries the older
    // spelling, while the current row says "Abc".
    exec("ALTER TABLE factor_day ADD COLUMN `abc` Nullable(Float64)");
    driver->removeFactor("abc", KQuery::DAY);
    // The server carries out mutations in the background, so the checks wait until they are done.
    waitForMutations();
    EXPECT_FALSE(driver->hasFactor("abc", KQuery::DAY));
    // Both spellings have rows by now. Had only the "abc" row been retired, the "Abc" row would
    // still answer here.
    EXPECT_FALSE(driver->hasFactor("Abc", KQuery::DAY));
    EXPECT_TRUE(driver->getAllFactors().empty());
    EXPECT_EQ(count("SELECT count() FROM system.columns WHERE database=currentDatabase() AND "
                    "table='factor_day' AND name='abc'"),
              0u);

    // A retired pair saved again is active again.
    driver->saveFactor(maFactor("abc", 5));
    EXPECT_TRUE(driver->hasFactor("ABC", KQuery::DAY));
}

TEST_F(FactorStoreTest, MissingFactorsAndAnEmptyTable) {
    {
        // This capture ends with its block, so the silence of the listing and of hasFactor is
        // checked apart from the error getFactor logs below.
        LogCapture log;
        EXPECT_TRUE(driver->getAllFactors().empty());
        EXPECT_FALSE(driver->hasFactor("NOPE", KQuery::DAY));
        EXPECT_TRUE(log.records().empty());
    }
    LogCapture log;
    const Factor missing = driver->getFactor("nope", KQuery::DAY);
    // A missing factor is not thrown: the caller gets a default Factor and can tell it by its
    // empty name.
    EXPECT_TRUE(missing.name().empty());
    EXPECT_TRUE(missing.formula().empty());
    EXPECT_TRUE(missing.createAt().isNull());
    // An ASSERT, so that records()[0] below is not read from an empty list.
    ASSERT_EQ(log.count(spdlog::level::err), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "QVX_CHECK(!formula_str.empty()) Can't find factor: nope DAY"));
    EXPECT_EQ(log.records()[0].function, "qvx::ClickHouseFactorDriver::getFactor");
}

TEST_F(FactorStoreTest, RowsWithoutFormulaOrBlockAndDamagedArchives) {
    driver->saveFactor(maFactor("MA5", 5));
    // The row is written past the driver, as a copy of MA5 with the formula blanked. The selected
    // values go in by position: of the twelve columns the formula is the tenth and the block the
    // twelfth. No WHERE is needed while MA5 is the only row.
    exec(
        "INSERT INTO factor_meta SELECT 'EMPTYF', ktype, brief, details, create_at, update_at, "
        "need_persist, recover_type, is_active, '', start_date, block FROM factor_meta");
    // From here on the WHERE matters: without it the EMPTYF row would be copied as well and
    // NOBLOCK would be stored twice.
    exec(
        "INSERT INTO factor_meta SELECT 'NOBLOCK', ktype, brief, details, create_at, update_at, "
        "need_persist, recover_type, is_active, formula, start_date, '' FROM factor_meta WHERE "
        "name='MA5'");
    {
        LogCapture log;
        const std::vector<Factor> all = driver->getAllFactors();
        // One unusable row does not spoil the listing: EMPTYF is left out and the other two are
        // given.
        EXPECT_EQ(namesOf(all), (std::set<std::string>{"MA5/DAY", "NOBLOCK/DAY"}));
        for (const Factor& f : all) {
            if (f.name() == "NOBLOCK") {
                EXPECT_EQ(f.block(), Block());
            }
        }
        EXPECT_EQ(log.count(spdlog::level::warn, "Empty formula for factor EMPTYF"), 1u);
        // This check must come before the getFactor call below, which fails its own check on the
        // empty formula. For the listing the same row is only a warning.
        EXPECT_EQ(log.count(spdlog::level::err), 0u);
        // hasFactor answers whether an active definition is stored, not whether it can be read: it
        // says true for a row from which getFactor can only give the default.
        EXPECT_TRUE(driver->hasFactor("EMPTYF", KQuery::DAY));
        EXPECT_TRUE(driver->getFactor("EMPTYF", KQuery::DAY).name().empty());
    }
    // A formula that is no archive: getFactor logs and gives the default.
    exec(
        "INSERT INTO factor_meta SELECT 'DAMAGED', ktype, brief, details, create_at, update_at, "
        "need_persist, recover_type, is_active, 'no archive', start_date, block FROM "
        "factor_meta WHERE name='MA5'");
    LogCapture log;
    EXPECT_TRUE(driver->getFactor("DAMAGED", KQuery::DAY).name().empty());
    EXPECT_EQ(log.count(spdlog::level::err), 1u);
}

TEST_F(FactorStoreTest, RemovalRetiresAndDropsTheValueColumnOnly) {
    driver->saveFactor(maFactor("MA5", 5));
    driver->saveFactor(maFactor("MA10", 10));
    // The same name in another case and under another K type shows that matching in any case stays
    // within the K type asked for.
    driver->saveFactor(maFactor("ma5", 5, KQuery::MIN5));
    exec("ALTER TABLE factor_day ADD COLUMN `MA5` Nullable(Float64)");
    exec("ALTER TABLE factor_day ADD COLUMN `MA10` Nullable(Float64)");
    // Asking for the name also creates the table. Without this call factor_min5 would not exist
    // and the ALTER below would fail.
    ASSERT_EQ(driver->_getFactorTableName(KQuery::MIN5), "factor_min5");
    exec("ALTER TABLE factor_min5 ADD COLUMN `ma5` Nullable(Float64)");
    // The server sorts by bytes, so capitals come before small letters and MA10 is listed ahead of
    // code. In factor_min5, ma5 precedes market because '5' sorts before 'r'.
    const char* const columns =
        "SELECT concat(table, '.', name) FROM system.columns WHERE database=currentDatabase() AND "
        "table IN ('factor_day', 'factor_min5') ORDER BY table, name";

    LogCapture log;
    // The removal asks in lower case while the row and the column are spelt MA5, so the column to
    // drop has to be found by the stored spelling.
    driver->removeFactor("ma5", KQuery::DAY);
    waitForMutations();
    EXPECT_FALSE(driver->hasFactor("MA5", KQuery::DAY));
    EXPECT_TRUE(driver->hasFactor("MA10", KQuery::DAY));
    EXPECT_TRUE(driver->hasFactor("ma5", KQuery::MIN5));
    EXPECT_EQ(rows(columns),
              (std::vector<std::string>{"factor_day.MA10", "factor_day.code", "factor_day.date",
                                        "factor_day.market", "factor_min5.code", "factor_min5.date",
                                        "factor_min5.ma5", "factor_min5.market"}));
    // A pair that was never stored: nothing changes, nothing is logged, and
    // the K type's table is made.
    driver->removeFactor("NOT_STORED", KQuery::MIN15);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database=currentDatabase() AND "
                    "name='factor_min15'"),
              1u);
    // The capture began before the first removal, so this covers both: neither a successful
    // removal nor one without a target logs anything.
    EXPECT_TRUE(log.records().empty());
}

TEST_F(FactorStoreTest, RemovalRefusesBadNamesAndKTypesBeforeAnyStatement) {
    driver->saveFactor(maFactor("MA10", 10));
    exec("ALTER TABLE factor_day ADD COLUMN `MA10` Nullable(Float64)");
    // The count is taken before the refused calls and compared after them, so a mutation started
    // by any of them would show.
    const uint64_t mutations =
        count("SELECT count() FROM system.mutations WHERE database=currentDatabase()");

    // These break the naming rule in different ways: a leading digit, a space, an SQL keyword, a
    // stored name with a semicolon after it, and no text. "MA10;" must not be taken for the
    // existing MA10.
    std::vector<std::string> badNames = {"1abc", "a b", "SELECT", "MA10;", ""};
    badNames.insert(badNames.end(), kHostileTexts.begin(), kHostileTexts.end());
    for (const std::string& name : badNames) {
        // A fresh capture for each name makes the count of 1 hold for that name alone.
        LogCapture log;
        driver->removeFactor(name, KQuery::DAY);
        EXPECT_EQ(log.count(spdlog::level::err, "Invalid factor name: "), 1u) << name;
    }
    // The literals are turned into std::string so that the expected message can be joined with +.
    // The name MA10 is valid and stored, so only the K type can be the cause of the refusal. "day"
    // shows that K types, unlike names, are matched by case.
    for (const std::string ktype :
         {"FOO", "day", "DAY' OR '1'='1", "DAY; DROP TABLE factor_meta"}) {
        LogCapture log;
        driver->removeFactor("MA10", ktype);
        EXPECT_EQ(log.count(spdlog::level::err, "Invalid ktype! " + ktype), 1u) << ktype;
    }
    EXPECT_EQ(count("SELECT count() FROM system.mutations WHERE database=currentDatabase()"),
              mutations);
    EXPECT_TRUE(driver->hasFactor("MA10", KQuery::DAY));
    EXPECT_EQ(count("SELECT count() FROM system.columns WHERE database=currentDatabase() AND "
                    "table='factor_day' AND name='MA10'"),
              1u);
}

TEST_F(FactorStoreTest, SaveRefusesBadNamesAndKTypesAndWritesNothing) {
    std::vector<std::string> badNames = {"1abc", "a b", "SELECT", ""};
    badNames.insert(badNames.end(), kHostileTexts.begin(), kHostileTexts.end());
    for (const std::string& name : badNames) {
        LogCapture log;
        // A Factor can be built with such a name. It is the save that refuses it, with a logged
        // error and no exception.
        driver->saveFactor(maFactor(name, 5));
        EXPECT_EQ(log.count(spdlog::level::err,
                            "QVX_CHECK(isValidName(factor.name())) Invalid factor name: "),
                  1u)
            << name;
    }
    // The empty K type is refused like the others. For it the expected text is just "Invalid
    // ktype! ".
    for (const std::string ktype : {"FOO", "", "DAY'); DROP TABLE factor_meta; --"}) {
        LogCapture log;
        driver->saveFactor(maFactor("MA5", 5, ktype));
        EXPECT_EQ(log.count(spdlog::level::err, "Invalid ktype! " + ktype), 1u) << ktype;
    }
    // One count at the end covers both loops, since no save in this test was a valid one.
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 0u);
}

TEST_F(FactorStoreTest, TextsAndBlocksAreStoredVerbatim) {
    for (size_t i = 0; i < kHostileTexts.size(); ++i) {
        const std::string& text = kHostileTexts[i];
        // The factor gets a plain valid name, F0, F1 and so on, so that only the texts under test
        // are unusual.
        Factor f = maFactor("F" + std::to_string(i), 3);
        f.brief(text);
        // The text is doubled here, and the block's name gets an "n" in front, so that fields
        // written into each other's columns would be noticed.
        f.details(text + text);
        Block block = f.block();
        block.category(text);
        block.name("n" + text);
        f.block(block);
        driver->saveFactor(f);
        const Factor g = driver->getFactor(f.name(), KQuery::DAY);
        EXPECT_EQ(g.brief(), text) << i;
        EXPECT_EQ(g.details(), text + text) << i;
        EXPECT_EQ(g.block().category(), text) << i;
        EXPECT_EQ(g.block().name(), "n" + text) << i;
        EXPECT_EQ(g.block(), block) << i;
    }
    EXPECT_EQ(driver->getAllFactors().size(), kHostileTexts.size());
    // The C++ literal reaches the server as 'it\'s', which it reads as it's. The match shows that
    // the stored text holds the bare quote, without the escape used to send it.
    EXPECT_EQ(count("SELECT count() FROM factor_meta WHERE brief=" + std::string("'it\\'s'")), 1u);

    // Hostile names and K types in look-ups find nothing and change nothing.
    for (const std::string& text : kHostileTexts) {
        EXPECT_FALSE(driver->hasFactor(text, KQuery::DAY)) << text;
        EXPECT_FALSE(driver->hasFactor("F0", text)) << text;
        EXPECT_TRUE(driver->getFactor(text, KQuery::DAY).name().empty()) << text;
        EXPECT_TRUE(driver->getFactor("F0", text).name().empty()) << text;
    }
    // There is still one row for each text, so the look-ups neither added nor removed any.
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), kHostileTexts.size());
}

TEST_F(FactorStoreTest, FactorsThatKeepValuesWriteTheirDefinitionFirst) {
    Factor keeps = maFactor("KEEPS", 5);
    keeps.needSaveValue(true);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Factor priced("PRICED", PRICELIST({1.0, nan, -std::numeric_limits<double>::infinity()}),
                  KQuery::DAY, "", "", true);
    Factor columned = maFactor("COLUMNED", 5);
    // An active definition of the same formula owns the column (a column
    // without one is computed anew).
    driver->saveFactor(columned);
    columned.needSaveValue(true);
    exec("ALTER TABLE factor_day ADD COLUMN `COLUMNED` Nullable(Float64)");

    LogCapture log;
    driver->saveFactor(keeps);
    // The factor's block has two stocks, which fit into one batch: batch 1 of 1, stocks 1 to 2 of
    // 2.
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch 1/1 (stocks 1-2|2)"), 1u);
    driver->saveFactor(priced);
    EXPECT_EQ(
        log.count(spdlog::level::warn, "The value of PRICELIST cannot be saved using this method."),
        1u);
    driver->saveFactor(columned);  // its column exists: no values computed
    // The count is still 1, from KEEPS alone. Neither the price list nor the factor whose column
    // existed had values computed.
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch"), 1u);
    // Apart from notes about waiting, the price list's warning is the only one.
    EXPECT_EQ(test::warningsBesideWaitNotes(log), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    // PRICED is listed although its values could not be kept: that warning does not hold back the
    // definition.
    EXPECT_EQ(namesOf(driver->getAllFactors()),
              (std::set<std::string>{"KEEPS/DAY", "PRICED/DAY", "COLUMNED/DAY"}));
    EXPECT_TRUE(driver->getFactor("KEEPS", KQuery::DAY).needSaveValue());
    // A price list's values, NaN and infinities among them, come back.
    const PriceList data =
        driver->getFactor("PRICED", KQuery::DAY).formula().getParam<PriceList>("data");
    // An ASSERT, because the three lines below index the list.
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0], 1.0);
    EXPECT_TRUE(std::isnan(data[1]));
    EXPECT_EQ(data[2], -std::numeric_limits<double>::infinity());
}

TEST_F(FactorStoreTest, BlockRefreshStoresTheFactorAgainWithTheHostsBlock) {
    const StockList& stocks = market->stocks();
    Factor follows = maFactor("TRACKS", 5);  // block TEST / first two
    follows.needSaveValue(true);
    Factor unknown = maFactor("STRAY", 5);
    // The host does not have this block, so there is nothing to refresh it from and it must stay
    // as stored.
    unknown.block(Block("NOPE", "not in the host", StockList{stocks[3]}));
    Factor plain = maFactor("PLAIN", 5);
    plain.block(Block("", "", StockList{stocks[2]}));
    for (const Factor& f : {follows, unknown, plain}) driver->saveFactor(f);
    const Block current("TEST", "first two", StockList{stocks[0], stocks[2], stocks[3]});
    // The host gets its block after the saves. The category and name match the block stored with
    // TRACKS but the stocks differ, three instead of two, and that difference is what the refresh
    // has to notice.
    StockManager::instance().addBlock(current);

    LogCapture log;
    driver->updateAllFactorsValues(KQuery::DAY);
    waitForMutations();
    EXPECT_EQ(log.count(spdlog::level::info, "Updated block for factor 'TRACKS' (DAY)"), 1u);
    // The shorter text counts the message for any factor. Together with the line above it shows
    // that TRACKS was the only one refreshed.
    EXPECT_EQ(log.count(spdlog::level::info, "Updated block for factor"), 1u);
    // Only TRACKS was told to keep values, so one factor is updated out of three stored.
    EXPECT_EQ(log.count(spdlog::level::info, "Update 1 factors values ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Waiting for store factors values done ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);

    const Factor refreshed = driver->getFactor("TRACKS", KQuery::DAY);
    EXPECT_EQ(refreshed.block(), current);
    // The refresh gives the factor a new creation time, equal to its update time, while the brief,
    // start date and formula are carried over.
    EXPECT_EQ(refreshed.createAt(), refreshed.updateAt());
    EXPECT_EQ(refreshed.brief(), follows.brief());
    EXPECT_EQ(refreshed.startDate(), follows.startDate());
    EXPECT_EQ(refreshed.formula().formula(), follows.formula().formula());
    // The refresh leaves two rows for TRACKS: the older one retired with is_active 0 and the newer
    // one active. Sorting by update_at gives "0", then "1".
    EXPECT_EQ(rows("SELECT toString(is_active) FROM factor_meta WHERE name='TRACKS' ORDER BY "
                   "update_at"),
              (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(driver->getFactor("STRAY", KQuery::DAY).block(), unknown.block());
    EXPECT_EQ(driver->getFactor("PLAIN", KQuery::DAY).block(), plain.block());

    // Nothing changed since: a second run stores nothing again.
    log.clear();
    driver->updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::info, "Updated block for factor"), 0u);
    // Four rows are two for TRACKS and one each for STRAY and PLAIN. The second run finds the
    // stored block equal to the host's and adds none.
    EXPECT_EQ(count("SELECT count() FROM factor_meta"), 4u);
}

TEST_F(FactorStoreTest, ThreadsSaveAndReadAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // other captures are references, which stay valid because the threads are joined before
        // the test ends.
        threads.emplace_back([&, t] {
            const std::string name = "T" + std::to_string(t);
            // Each thread saves a name of its own, with windows from 2 to 9, so the threads share
            // the driver and the table but not a factor.
            driver->saveFactor(maFactor(name, t + 2));
            for (int i = 0; i < 5; ++i) {
                if (driver->hasFactor(name, KQuery::DAY) &&
                    driver->getFactor(name, KQuery::DAY).name() == name) {
                    // The threads only count, and the checks run in the main thread after the
                    // join. One failed look-up in any thread leaves the total below 8 * 5 = 40.
                    ++found;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(found.load(), kThreads * 5);
    EXPECT_EQ(driver->getAllFactors().size(), size_t(kThreads));
}
