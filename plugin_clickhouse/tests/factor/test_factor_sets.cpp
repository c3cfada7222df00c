// Factor sets against the test server: saving replaces the member list,
// reading gives the members' current definitions in order with an empty
// block, members that cannot be loaded are left out, sets are listed in
// order and removed.
#include "factor_fixture.h"

#include "factor/FactorSql.h"

#include "quanvex/indicator/IndicatorFunctions.h"

using namespace qvx;
using namespace factor_test;

namespace {

// Keeps the set's own order and its duplicates, so comparing with a literal list checks order and
// count as well as the names.
std::vector<std::string> memberNames(const FactorSet& set) {
    std::vector<std::string> names;
    for (const Factor& f : set.getAllFactors()) names.push_back(f.name());
    return names;
}

}  // namespace

// Stores definitions of A, B and C for DAY and of A alone for WEEK before each test. A set's rows
// hold only member names, so reading a set yields just the members that have a definition under
// the set's K type.
class FactorSetTest : public FactorStoreTest {
protected:
    void SetUp() override {
        FactorStoreTest::SetUp();
        // A skip raised in the base SetUp only returns from that function; without this check the
        // saves below would still run.
        if (IsSkipped()) return;
        for (const char* name : {"A", "B", "C"}) driver->saveFactor(maFactor(name, 3));
        driver->saveFactor(maFactor("A", 3, KQuery::WEEK));
    }

    // Builds the set in memory only: a member need not have a stored definition, which the tests
    // of unresolved members rely on. The set gets a filled block so that a test can tell whether
    // reading brings it back.
    FactorSet setOf(const std::string& name, const std::vector<std::string>& members,
                    const KQuery::KType& ktype = KQuery::DAY) {
        FactorSet set(name, ktype, Block("TEST", "a block", market->stocks()));
        for (const std::string& m : members) set.add(maFactor(m, 3, ktype));
        return set;
    }

    const char* const kSetRows =
        "SELECT name, CAST(ktype AS String), factor_name, toString(factor_seq) FROM factor_set "
        "ORDER BY name, ktype, factor_seq";
};

TEST_F(FactorSetTest, SavedSetComesBackInOrderWithCurrentDefinitionsAndNoBlock) {
    // A is listed twice on purpose: each occurrence keeps its own row, here with sequence 1 and 3.
    driver->saveFactorSet(setOf("S1", {"C", "A", "B", "A"}));
    EXPECT_EQ(rows(kSetRows),
              (std::vector<std::string>{"S1|DAY|C|0", "S1|DAY|A|1", "S1|DAY|B|2", "S1|DAY|A|3"}));
    // The definition is read when the set is read: a newer version shows.
    Factor newer = maFactor("B", 3);
    newer.brief("newer");
    driver->saveFactor(newer);

    const FactorSet got = driver->getFactorSet("S1", KQuery::DAY);
    EXPECT_EQ(got.name(), "S1");
    EXPECT_EQ(got.ktype(), KQuery::DAY);
    // The set was saved with a block of stocks, so equality with a default Block shows that a
    // set's block does not survive the round trip. The members' own blocks do, as checked below.
    EXPECT_EQ(got.block(), Block());
    EXPECT_EQ(memberNames(got), (std::vector<std::string>{"C", "A", "B", "A"}));
    EXPECT_EQ(got.getAllFactors()[2].brief(), "newer");
    EXPECT_EQ(got.getAllFactors()[0].block(), maFactor("C", 3).block());
    EXPECT_EQ(got.getAllFactors()[0].startDate(), Datetime(2024, 1, 3));

    // Saved again with fewer members: only the new rows stay.
    driver->saveFactorSet(setOf("S1", {"B"}));
    // The earlier save left sequences 0 to 3. Had the new rows only been added or written over
    // sequence 0, old members would still show here.
    EXPECT_EQ(rows(kSetRows), std::vector<std::string>{"S1|DAY|B|0"});
    EXPECT_EQ(memberNames(driver->getFactorSet("S1", KQuery::DAY)), std::vector<std::string>{"B"});
}

TEST_F(FactorSetTest, EmptyOrUnnamedSetsChangeNothing) {
    driver->saveFactorSet(setOf("S1", {"A"}));
    LogCapture log;
    // Saving a set without members does not clear the one stored under that name: S1 keeps its row
    // for A. Emptying it takes removeFactorSet.
    driver->saveFactorSet(FactorSet("S1", KQuery::DAY));
    driver->saveFactorSet(setOf("", {"B"}));
    FactorSet noKType("S1", "", Block());
    driver->saveFactorSet(noKType);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(rows(kSetRows), std::vector<std::string>{"S1|DAY|A|0"});
}

TEST_F(FactorSetTest, MembersThatCannotBeLoadedAreLeftOut) {
    driver->saveFactor(maFactor("GONE", 3));
    driver->saveFactor(maFactor("BAD", 3));
    // Spoils the formula behind the driver's back, so BAD has a definition row that fails to load,
    // unlike NOT_STORED, which has no row.
    exec("ALTER TABLE factor_meta UPDATE formula='no archive' WHERE name='BAD'");
    driver->removeFactor("GONE", KQuery::DAY);
    // ClickHouse runs such mutations in the background by default; read too early, BAD could still
    // load with its old formula.
    waitForMutations();
    // NOT_STORED has no definition; WEEKONLY only one of another K type.
    driver->saveFactor(maFactor("WEEKONLY", 3, KQuery::WEEK));
    driver->saveFactorSet(setOf("S", {"A", "NOT_STORED", "BAD", "WEEKONLY", "GONE", "C"}));

    LogCapture log;
    const FactorSet got = driver->getFactorSet("S", KQuery::DAY);
    EXPECT_EQ(memberNames(got), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(log.count(spdlog::level::warn, "Failed to load factor BAD: "), 1u);
    // Of the four members left out, only BAD is logged. The other three have no DAY definition to
    // load and are dropped silently.
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(FactorSetTest, SetsAreKeptPerKTypeListedInOrderAndRemoved) {
    // Saved in the reverse of the expected listing, so the order checked below cannot come from
    // the order of insertion.
    driver->saveFactorSet(setOf("S2", {"A", "B"}));
    driver->saveFactorSet(setOf("S1", {"A"}, KQuery::WEEK));
    driver->saveFactorSet(setOf("S1", {"C"}));
    const std::vector<FactorSet> all = driver->getAllFactorSets();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name() + "/" + all[0].ktype(), "S1/DAY");
    EXPECT_EQ(all[1].name() + "/" + all[1].ktype(), "S1/WEEK");
    EXPECT_EQ(all[2].name() + "/" + all[2].ktype(), "S2/DAY");
    // S1 holds C for DAY and A for WEEK: the K type is part of a set's identity, and saving one
    // leaves the other alone.
    EXPECT_EQ(memberNames(all[0]), std::vector<std::string>{"C"});
    EXPECT_EQ(memberNames(all[1]), std::vector<std::string>{"A"});
    EXPECT_EQ(memberNames(all[2]), (std::vector<std::string>{"A", "B"}));

    LogCapture log;
    driver->removeFactorSet("S1", KQuery::WEEK);
    driver->removeFactorSet("NOSUCH", KQuery::DAY);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(rows(kSetRows), (std::vector<std::string>{"S1|DAY|C|0", "S2|DAY|A|0", "S2|DAY|B|1"}));
    // Reading a removed set gives an empty set, not an exception.
    EXPECT_TRUE(driver->getFactorSet("S1", KQuery::WEEK).empty());
}

TEST_F(FactorSetTest, LowerCaseSetNamesRoundTrip) {
    driver->saveFactorSet(setOf("mine", {"a", "B"}));
    EXPECT_EQ(rows(kSetRows), (std::vector<std::string>{"mine|DAY|a|0", "mine|DAY|B|1"}));
    const FactorSet got = driver->getFactorSet("MINE", KQuery::DAY);
    // A set read by name carries the spelling it was asked for, while the listing below gives the
    // stored one, "mine".
    EXPECT_EQ(got.name(), "MINE");
    // Members are found whatever case the set stored them in.
    EXPECT_EQ(memberNames(got), (std::vector<std::string>{"A", "B"}));
    const std::vector<FactorSet> all = driver->getAllFactorSets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name(), "mine");
    EXPECT_EQ(all[0].size(), 2u);
    // Saved under another spelling, it replaces the set.
    driver->saveFactorSet(setOf("Mine", {"C"}));
    EXPECT_EQ(rows(kSetRows), std::vector<std::string>{"Mine|DAY|C|0"});
    // Removal ignores case too: the stored row is spelled "Mine" by now.
    driver->removeFactorSet("mine", KQuery::DAY);
    EXPECT_TRUE(rows(kSetRows).empty());
}

// Unlike saving an unnamed set, which is silently ignored, reading one logs an error. The caller
// still gets an empty set with the requested K type.
TEST_F(FactorSetTest, AnEmptyNameIsRefusedWhenReading) {
    LogCapture log;
    const FactorSet got = driver->getFactorSet("", KQuery::DAY);
    EXPECT_TRUE(got.name().empty());
    EXPECT_EQ(got.ktype(), KQuery::DAY);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log.count(spdlog::level::err,
                        "getFactorSet failed: QVX_CHECK(!in_name.empty()) "
                        "factor set name is empty!"),
              1u);
}

TEST_F(FactorSetTest, HostileNamesAndKTypesAreStoredVerbatimOrFindNothing) {
    driver->saveFactorSet(setOf("S", {"A"}));
    // Each text serves once as a set name and once as a K type. The counts below need texts that
    // differ by more than case, since a save replaces a set whose name differs only in case.
    for (const std::string& text : kHostileTexts) {
        FactorSet set(text, KQuery::DAY);
        set.add(maFactor("B", 3));
        driver->saveFactorSet(set);
        FactorSet odd("T", text);
        odd.add(maFactor("C", 3, text));
        driver->saveFactorSet(odd);
    }
    // Each stored under its own name and K type, nothing else touched.
    EXPECT_EQ(count("SELECT count() FROM factor_set"), 1 + 2 * kHostileTexts.size());
    EXPECT_EQ(memberNames(driver->getFactorSet("S", KQuery::DAY)), std::vector<std::string>{"A"});
    for (const std::string& text : kHostileTexts) {
        EXPECT_EQ(count("SELECT count() FROM factor_set WHERE name=" + sqlString(text)), 1u)
            << text;
        EXPECT_EQ(memberNames(driver->getFactorSet(text, KQuery::DAY)),
                  std::vector<std::string>{"B"})
            << text;
        // A K type without definitions: the set has no members.
        EXPECT_TRUE(driver->getFactorSet("T", text).empty()) << text;
    }
    // The listing includes sets whose members do not resolve: the T sets read back empty, yet each
    // is counted.
    EXPECT_EQ(driver->getAllFactorSets().size(), 1 + 2 * kHostileTexts.size());
    for (const std::string& text : kHostileTexts) {
        driver->removeFactorSet(text, KQuery::DAY);
        driver->removeFactorSet("T", text);
    }
    // S must outlast the removals; a text taken as part of the condition instead of as a value
    // could have removed it as well.
    EXPECT_EQ(rows(kSetRows), std::vector<std::string>{"S|DAY|A|0"});
}

TEST_F(FactorSetTest, HostileMemberNamesAreStoredVerbatimAndResolveToNothing) {
    FactorSet set("M", KQuery::DAY);
    std::vector<std::string> expected;
    for (const std::string& text : kHostileTexts) {
        set.add(maFactor(text, 3));
        expected.push_back(text);
    }
    // A comes last, so finding it shows that the unresolved names before it do not stop the
    // reading.
    set.add(maFactor("A", 3));
    expected.push_back("A");
    driver->saveFactorSet(set);
    EXPECT_EQ(rows("SELECT factor_name FROM factor_set WHERE name='M' ORDER BY factor_seq"),
              expected);
    EXPECT_EQ(memberNames(driver->getFactorSet("M", KQuery::DAY)), std::vector<std::string>{"A"});
}
