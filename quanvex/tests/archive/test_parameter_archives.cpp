// The Parameter archive: "Item" records of every value type, their tags and
// value texts, merging on load, the texts refused, records of class version 0
// and unknown tags.
#include "host_tree.h"

#include <boost/lexical_cast.hpp>

using namespace qvx;
using namespace qvx_test;

namespace {

using ParameterArchive = TwoStockMarket;

// A one-entry Parameter archive in text whose record has the given type tag
// and value text.
std::string textWithEntry(const std::string& type, const std::string& value) {
    Parameter p;
    // The placeholder fixes the piece to look for: a text archive writes a string as its length, a
    // blank and its characters, so tag and value appear as "6 string 4 @@@@", which is 15
    // characters.
    p.set<std::string>("x", "@@@@");
    std::string text = saveArchive(ArchiveKind::Text, p);
    // Both lengths are computed anew, since the reader takes exactly that many characters: type
    // "bool" with value "+1" becomes "4 bool 2 +1". If the placeholder were not found, replace
    // would throw std::out_of_range, so a changed layout cannot pass unnoticed.
    text.replace(text.find("6 string 4 @@@@"), 15,
                 std::to_string(type.size()) + " " + type + " " + std::to_string(value.size()) +
                     " " + value);
    return text;
}

Parameter loadText(const std::string& text) {
    // Loading merges into what is held, so p starts empty and the result shows the archive's
    // entries alone. An exception from the load passes to the caller, which the refusal tests rely
    // on.
    Parameter p;
    loadArchive(ArchiveKind::Text, text, p);
    return p;
}

}  // namespace

TEST_F(ParameterArchive, EveryValueTypeRoundTripsWithItsType) {
    Block block("c", "n");
    block.add(a);
    Parameter p;
    p.set<bool>("bool", true);
    p.set<int>("int", -5);
    // The cast comes before the shift because 1 << 40 does not fit an int; the value,
    // 1099511627776, would also expose a path that narrows to 32 bits.
    p.set<int64_t>("int64", int64_t(1) << 40);
    p.set<double>("double", 0.1);
    p.set<double>("inf", -std::numeric_limits<double>::infinity());
    // Blanks, angle brackets, an ampersand and quotes must survive both the XML markup and the
    // blank-separated text form.
    p.set<std::string>("string", "a <b> & \"c\"");
    p.set<Datetime>("Datetime", Datetime(2020, 1, 2, 9, 31));
    p.set<Stock>("stock", a);
    p.set<Block>("block", block);
    p.set<KQuery>("query", KQueryByIndex(-3));
    p.set<KData>("kdata", a.getKData(KQueryByIndex(-4)));
    p.set<PriceList>("price", PriceList{1.5, -0.25, std::nan(""), 1e300,
                                        -std::numeric_limits<double>::infinity()});
    p.set<DatetimeList>("dates", DatetimeList{Datetime(2020, 1, 2), Datetime()});
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const Parameter got = roundTrip(k, p);
        // Names are compared before any value is fetched; a lost or extra entry ends the test
        // here.
        ASSERT_EQ(got.getNameList(), p.getNameList());
        EXPECT_EQ(got.get<bool>("bool"), true);
        // Both integer kinds come back as int64_t.
        EXPECT_EQ(got.type("int"), "long");
        EXPECT_EQ(got.get<int64_t>("int"), -5);
        EXPECT_EQ(got.get<int64_t>("int64"), int64_t(1) << 40);
        EXPECT_EQ(got.get<double>("double"), 0.1);
        EXPECT_EQ(got.get<double>("inf"), -std::numeric_limits<double>::infinity());
        EXPECT_EQ(got.get<std::string>("string"), "a <b> & \"c\"");
        EXPECT_EQ(got.get<Datetime>("Datetime"), Datetime(2020, 1, 2, 9, 31));
        EXPECT_EQ(got.get<Stock>("stock"), a);
        EXPECT_EQ(got.get<Block>("block"), block);
        EXPECT_EQ(got.get<KQuery>("query"), KQueryByIndex(-3));
        EXPECT_EQ(got.get<KData>("kdata").size(), 4u);
        // The list holds a NaN, which is unequal to itself, so comparing the lists with == would
        // fail even after a perfect load.
        EXPECT_TRUE(sameValues(got.get<PriceList>("price"), p.get<PriceList>("price")));
        EXPECT_EQ(got.get<DatetimeList>("dates"), p.get<DatetimeList>("dates"));
    }
}

TEST_F(ParameterArchive, RecordsCarryTagsTextsAndEveryMember) {
    Parameter p;
    // The entries are set out of order on purpose: the records come out sorted by name in byte
    // order, capitals first, so "B" precedes "a" and "b".
    p.set<int>("b", 5);
    p.set<bool>("a", true);
    p.set<double>("B", 0.1);
    p.set<double>("n", -std::numeric_limits<double>::quiet_NaN());
    p.set<double>("p", std::numeric_limits<double>::infinity());
    p.set<Datetime>("t", Datetime(2020, 1, 2));
    p.set<KQuery>("q", KQueryByIndex(-3));
    const XmlNode root = parseXml(saveArchive(ArchiveKind::Xml, p)).child("item");
    ASSERT_EQ(root.childNames(), (std::vector<std::string>{"count", "Item", "Item", "Item", "Item",
                                                           "Item", "Item", "Item"}));
    EXPECT_EQ(root.child("count").text, "7");
    // A record has these ten members in this order whatever its type, so a reader can take them in
    // turn without first looking at the tag.
    const std::vector<std::string> members{"name",  "type",  "value",      "stock",     "block",
                                           "query", "kdata", "price_list", "date_list", "datetime"};
    struct Want {
        const char *name, *type, *value;
    } want[] = {{"B", "double", "0.10000000000000001"},
                {"a", "bool", "1"},
                {"b", "int64", "5"},
                {"n", "double", "-nan"},
                {"p", "double", "inf"},
                {"q", "query", "query"},
                {"t", "Datetime", ""}};
    for (size_t i = 0; i < 7; ++i) {
        // Child 0 is the count, so record i is child i + 1.
        const XmlNode& item = root.children[i + 1];
        EXPECT_EQ(item.childNames(), members);
        EXPECT_EQ(item.child("name").text, want[i].name);
        EXPECT_EQ(item.child("type").text, want[i].type);
        EXPECT_EQ(item.child("value").text, want[i].value);
    }
    // The query record carries the query; the other members their defaults.
    const XmlNode& q = root.children[6];
    // Child 6 is want[5], the entry "q"; its value text is just the tag again, and the real
    // content sits in the member of that type.
    EXPECT_EQ(q.child("query").child("start").text, "-3");
    EXPECT_EQ(q.child("stock").child("market_code").text, "");
    EXPECT_EQ(q.child("block").child("stock_list").child("count").text, "0");
    EXPECT_EQ(q.child("price_list").child("count").text, "0");
    EXPECT_EQ(q.child("date_list").child("count").text, "0");
    EXPECT_EQ(q.child("datetime").child("datetime").text, Datetime().str());
    // Child 7 is "t": a date leaves the value text empty and travels in the datetime member.
    EXPECT_EQ(root.children[7].child("datetime").child("datetime").text,
              Datetime(2020, 1, 2).str());
    // Only the first record carries the class information (version 1).
    EXPECT_EQ(root.children[1].attrs.at("version"), "1");
    EXPECT_EQ(root.children[2].attrs.count("version"), 0u);
    // No entries: a count of 0 and nothing more.
    EXPECT_EQ(parseXml(saveArchive(ArchiveKind::Xml, Parameter())).child("item").childNames(),
              std::vector<std::string>{"count"});
}

TEST_F(ParameterArchive, LoadingMergesIntoTheHeldEntries) {
    Parameter stored;
    stored.set<int>("n", 5);
    stored.set<std::string>("kind", "x");
    for (ArchiveKind k : allKinds()) {
        Parameter target;
        target.set<int>("n", 3);
        target.set<int>("m", 1);
        target.set<double>("kind", 2.5);  // replaced, whatever its type
        // The stored "n" overwrites 3 with 5 and "kind" changes from a double to a string.
        loadArchive(k, saveArchive(k, stored), target);
        EXPECT_EQ(target.get<int64_t>("n"), 5);
        // "m" is not in the archive, so it keeps the int type it was set with, while "n" now has
        // to be read as int64_t.
        EXPECT_EQ(target.get<int>("m"), 1);
        EXPECT_EQ(target.get<std::string>("kind"), "x");
    }
}

TEST_F(ParameterArchive, EachEntryLoadsIntoAFreshRecord) {
    // An empty block leaves the block it is read into as it was: read into a
    // record that served the entry before, it would take that entry's block.
    Block block("c", "n");
    block.add(a);
    Parameter p;
    p.set<Block>("a", block);
    p.set<Block>("b", Block());
    p.set<KQuery>("c", KQuery(1, 2, KQuery::DAY, KQuery::NO_RECOVER, KQuery::INVALID));
    // "b0" sorts between "b" and "c", so its -3 query is loaded right before the INVALID one and
    // would show up in "c" if the record were reused.
    p.set<KQuery>("b0", KQueryByIndex(-3));
    for (ArchiveKind k : allKinds()) {
        const Parameter got = roundTrip(k, p);
        EXPECT_EQ(got.get<Block>("a"), block);
        EXPECT_EQ(got.get<Block>("b"), Block());
        EXPECT_EQ(got.get<KQuery>("c"), KQuery());
    }
}

TEST_F(ParameterArchive, ValueTextsAreReadByLexicalCast) {
    struct Case {
        const char *type, *value;
        bool ok;
    } cases[] = {{"int", "+5", true},
                 {"int64", "-7", true},
                 {"int64", "5 ", false},
                 {"int", "5.0", false},
                 {"int64", "99999999999999999999", false},
                 {"bool", "01", true},
                 {"bool", "+1", true},
                 {"bool", "-0", true},
                 {"bool", "2", false},
                 {"bool", "true", false},
                 {"double", "-nan", true},
                 {"double", "1e5", true},
                 {"double", "1e", false},
                 {"double", " 1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.value + "'");
        const std::string text = textWithEntry(c.type, c.value);
        if (!c.ok) {
            // The whole text must form a value in range: "5 " has a blank left over, "1e" lacks
            // its exponent digits, and 99999999999999999999 exceeds the int64_t maximum of
            // 9223372036854775807.
            EXPECT_THROW(loadText(text), boost::bad_lexical_cast);
            continue;
        }
        const Parameter p = loadText(text);
        if (std::string(c.type) == "bool") {
            // In the accepted bool texts the last character decides: "01" and "+1" are true, "-0"
            // is false.
            EXPECT_EQ(p.get<bool>("x"), c.value[std::strlen(c.value) - 1] == '1');
        } else if (std::string(c.type) == "double") {
            // Only the type is checked, as the "-nan" case could not compare equal to anything.
            EXPECT_EQ(p.type("x"), "double");
        } else {
            EXPECT_EQ(p.get<int64_t>("x"), boost::lexical_cast<int64_t>(c.value));
        }
    }
    // A failing entry stops the load; the entries before it stay.
    Parameter two;
    // "a" sorts before "x", so it is already stored when the bad record is reached.
    two.set<int>("a", 1);
    two.set<std::string>("x", "@@@@");
    std::string text = saveArchive(ArchiveKind::Text, two);
    // The bool text "7" is neither 0 nor 1, so the cast throws in the second record.
    text.replace(text.find("6 string 4 @@@@"), 15, "4 bool 1 7");
    Parameter target;
    EXPECT_THROW(loadArchive(ArchiveKind::Text, text, target), boost::bad_lexical_cast);
    EXPECT_EQ(target.get<int64_t>("a"), 1);
    EXPECT_FALSE(target.have("x"));
}

TEST_F(ParameterArchive, UnknownTagsAreSkippedWithAMessage) {
    testing::internal::CaptureStdout();
    // This is the same tag and value that saving an unsupported type produces, as the second half
    // of the test shows.
    const Parameter p = loadText(textWithEntry("Unknown", "Unknown"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown type! [Parameter::load]\n");
    EXPECT_EQ(p.size(), 0u);
    // A value of a type the archive does not know is written as "Unknown".
    Parameter odd;
    // The float goes straight into the underlying map, since it is not among the value types the
    // archive has a tag for.
    odd.map()["f"] = 1.5f;
    const XmlNode item = parseXml(saveArchive(ArchiveKind::Xml, odd)).child("item").child("Item");
    EXPECT_EQ(item.child("type").text, "Unknown");
    EXPECT_EQ(item.child("value").text, "Unknown");
}

TEST_F(ParameterArchive, RecordsOfVersionZeroHaveNoDate) {
    // Written by an older host: record class version 0 and no "datetime".
    Parameter p;
    p.set<Datetime>("d", Datetime(2020, 1, 2));
    p.set<int>("n", 4);
    std::string text = saveArchive(ArchiveKind::Text, p);
    // The record's class information (tracking 0, version 1) follows the
    // entry count 2.
    const std::string info = "2 0 1 1 d";
    // The pieces are the count 2, tracking 0, version 1, then the name "d" with its length 1. Only
    // the version digit is changed below.
    ASSERT_NE(text.find(info), std::string::npos) << text;
    text.replace(text.find(info), info.size(), "2 0 0 1 d");
    const std::string date = " 0 0 19 2020-01-02 00:00:00";
    ASSERT_NE(text.find(date), std::string::npos) << text;
    // The first record's date goes together with the two zeros before its length 19. A version 0
    // reader does not expect this member, so leaving it in would shift everything read after it.
    text.erase(text.find(date), date.size());
    const std::string null_date = " 4 null";
    // The second record's date is null and has no zeros before it. The search runs from the end
    // because datetime is the last member of the last record.
    text.erase(text.rfind(null_date), null_date.size());
    const Parameter got = loadText(text);
    // The date's value text is empty, so without the datetime member nothing can restore it and
    // the entry comes back null.
    EXPECT_EQ(got.get<Datetime>("d"), Datetime());
    // The entry after the date still loads correctly, which shows that the reader stayed in step
    // with the shorter records.
    EXPECT_EQ(got.get<int64_t>("n"), 4);
    // A record version above 1 is refused.
    std::string newer = saveArchive(ArchiveKind::Text, p);
    newer.replace(newer.find(info), info.size(), "2 0 2 1 d");
    try {
        loadText(newer);
        FAIL() << "loaded";
    } catch (const boost::archive::archive_exception& e) {
        // Checking the code as well as the type tells this refusal from other archive errors, such
        // as a broken stream.
        EXPECT_EQ(e.code, boost::archive::archive_exception::unsupported_class_version);
    }
}
