// IndicatorImp and Indicator archives: host indicator trees in the three
// kinds, the items and texts of one node, loading without recalculating,
// shared and empty nodes, and the XML member names of the node.
#include "host_tree.h"

#include "probe.h"

#include "quanvex/indicator/imp/IContext.h"

#include <cstring>

using namespace qvx;
using namespace qvx_test;

// Checks how indicator nodes are written and read back, using the host tree and probe nodes whose
// results, flags and children are set by hand. Most tests save with saveArchive and load with
// loadArchive or roundTrip, then compare nodes or values. The layout tests parse the XML instead
// and hold a node's child names against kNodeItems, with nodeXml walking down to the right
// element. The text tests edit a saved archive before loading it, to pin down how single items are
// read. The export registers Probe with boost, which needs that to save and load it through a base
// class pointer.
BOOST_CLASS_EXPORT_IMPLEMENT(qvx_test::Probe)

namespace {

// StockManager is one shared instance, so each test builds its market anew and resets it
// afterwards. Without the reset, bars replaced by one test would still be there for the next.
class IndicatorArchive : public ::testing::Test {
protected:
    void SetUp() override { buildArchiveMarket(); }
    void TearDown() override { StockManager::instance().reset(); }
};

// Compared as a whole, so the order counts as much as the names. The list ends with act_result_num
// because the result sets follow it as siblings: index kNodeItems.size() is the first "count"
// element when a node has results.
const std::vector<std::string> kNodeItems{"m_name",
                                          "m_params",
                                          "m_discard",
                                          "m_result_num",
                                          "m_context",
                                          "m_old_context",
                                          "m_need_context",
                                          "m_is_python_object",
                                          "m_need_self_alike_compare",
                                          "m_is_serial",
                                          "m_need_calculate",
                                          "m_param_changed",
                                          "m_optype",
                                          "m_left",
                                          "m_right",
                                          "m_three",
                                          "m_ind_params",
                                          "act_result_num"};

// The XML element of the IndicatorImp part of the archive of one node.
XmlNode nodeXml(const IndicatorImpPtr& imp) {
    // The steps down fit a class derived from IndicatorImp, such as Probe, whose px holds the base
    // part in an IndicatorImp element. A plain IndicatorImp has its items directly under px.
    return parseXml(saveArchive(ArchiveKind::Xml, Indicator(imp)))
        .child("item")
        .child("m_imp")
        .child("px")
        .child("IndicatorImp");
}

// Looks at direct children only, so items nested in parameters or child nodes stay out. The values
// of several result sets run together in one list, without their counts.
std::vector<std::string> itemTexts(const XmlNode& node) {
    std::vector<std::string> out;
    for (const auto& c : node.children) {
        if (c.name == "item") out.push_back(c.text);
    }
    return out;
}

}  // namespace

TEST_F(IndicatorArchive, HostTreesRoundTripInEveryKind) {
    const IndicatorList list = hostTree();
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const IndicatorList got = roundTrip(k, list);
        ASSERT_EQ(got.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            // An empty indicator has no implementation to dereference, so it is compared by
            // emptiness alone.
            if (list[i].empty()) {
                EXPECT_TRUE(got[i].empty());
                continue;
            }
            EXPECT_TRUE(sameNode(*got[i].getImp(), *list[i].getImp()));
        }
        // One implementation shared by two handles is read back as one.
        EXPECT_EQ(got.front().getImp(), got[got.size() - 2].getImp());
        // Guards the check above: it would also pass if different nodes were wrongly read back as
        // one.
        EXPECT_NE(got.front().getImp(), got[1].getImp());
        // The wrapped indicator of CONTEXT travels with it.
        const auto& ctx = dynamic_cast<const IContext&>(*got[13].getImp());
        // The fixed positions 13 and 6 tie this test to the order of hostTree(). If another node
        // stood at 13, the reference cast would throw std::bad_cast.
        const auto& want = dynamic_cast<const IContext&>(*list[13].getImp());
        EXPECT_TRUE(sameNode(*ctx.getIndicator().getImp(), *want.getIndicator().getImp()));
        // The indicator parameter of the dynamic MA too.
        EXPECT_TRUE(got[6].getImp()->haveIndParam("n"));
    }
}

TEST_F(IndicatorArchive, LoadingKeepsTheStoredValuesAndRecalculatesOnNewData) {
    Stock a = getStock("SH600000");
    const KData k = a.getKData(KQueryByIndex(-8));
    const Indicator ma = MA(CLOSE(), 3)(k);
    const std::string saved = saveArchive(ArchiveKind::Text, ma);
    // The host's bars change before the archive is read: the context is built
    // from the new bars, the values stay the stored ones.
    a.setKRecordList(KQuery::DAY,
                     dayBars(Datetime(2020, 1, 2), 12, [](size_t i) { return 40.0 + i; }));
    Indicator got;
    loadArchive(ArchiveKind::Text, saved, got);
    EXPECT_TRUE(sameValues(values(got), values(ma)));
    // The new bars close at 40 + i for i from 0 to 11, so the last one closes at 51. This shows
    // that the context came from the changed market although the values did not.
    EXPECT_EQ(got.getContext().back().closePrice, 51.0);
    // Bound to the same K data the stored values stand; on other K data the
    // node is calculated.
    EXPECT_TRUE(sameValues(values(got(got.getContext())), values(ma)));
    // Six bars instead of eight make this K data differ from the loaded context, which is what
    // sets off the calculation. The expected values come from a fresh MA on the same new bars.
    const KData k6 = a.getKData(KQueryByIndex(-6));
    EXPECT_TRUE(sameValues(values(got(k6)), values(MA(CLOSE(), 3)(k6))));
}

TEST_F(IndicatorArchive, ResultsAreWrittenAsCountsAndValueTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    // No results: act_result_num 0 and nothing after it.
    XmlNode none = nodeXml(probe({}));
    EXPECT_EQ(none.childNames(), kNodeItems);
    EXPECT_EQ(none.child("act_result_num").text, "0");
    // Two results of three values: a count and three items each.
    XmlNode two = nodeXml(probe({{1.5, -0.25, 2.0000004}, {-0.0, 1e-7, NaN}}));
    // Two results of three values add 2 * (1 + 3) = 8 names to the 18 node items, 26 in all.
    std::vector<std::string> names = kNodeItems;
    for (int r = 0; r < 2; ++r) names.insert(names.end(), {"count", "item", "item", "item"});
    EXPECT_EQ(two.childNames(), names);
    EXPECT_EQ(two.child("act_result_num").text, "2");
    // Values are kept as text with six decimals, so saving loses precision: 2.0000004 becomes
    // 2.000000 and 1e-7 becomes 0.000000, while negative zero keeps its sign.
    EXPECT_EQ(itemTexts(two), (std::vector<std::string>{"1.500000", "-0.250000", "2.000000",
                                                        "-0.000000", "0.000000", "nan"}));
    EXPECT_EQ(itemTexts(nodeXml(probe({{NaN, -NaN, inf, -inf}}))),
              (std::vector<std::string>{"nan", "nan", "+inf", "-inf"}));
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        Indicator got = roundTrip(k, Indicator(probe({{NaN, -NaN, inf, -inf, 1e-7, 2.0000004}})));
        ASSERT_EQ(got.size(), 6u);
        // NaN compares unequal even to itself, so it is tested with isnan. The sign bit shows that
        // -NaN comes back as a positive NaN, its sign being absent from the text.
        EXPECT_TRUE(std::isnan(got[0]) && !std::signbit(got[0]));
        EXPECT_TRUE(std::isnan(got[1]) && !std::signbit(got[1]));
        EXPECT_EQ(got[2], inf);
        EXPECT_EQ(got[3], -inf);
        EXPECT_EQ(got[4], 0.0);
        EXPECT_EQ(got[5], 2.0);
    }
}

TEST_F(IndicatorArchive, ValueTextsAreReadAsStodReadsThem) {
    auto p = probe({{7.0, 8.0, 9.0}});
    std::string text = saveArchive(ArchiveKind::Text, Indicator(p));
    ASSERT_NE(text.find("8 7.000000 8 8.000000 8 9.000000"), std::string::npos);
    std::string edited = text;
    // Each value is stored as a length and then that many characters. Length 4 covers " 2.5" with
    // its leading space, which stod skips; length 6 covers "2.5abc", where stod stops at the "a".
    // Both give 2.5. The lengths must match the new texts, or the reads after them would start at
    // the wrong place.
    edited.replace(edited.find("8 7.000000 8 8.000000"), 21, "4  2.5 6 2.5abc");
    Indicator got;
    loadArchive(ArchiveKind::Text, edited, got);
    EXPECT_TRUE(sameValues(values(got), {2.5, 2.5, 9.0}));
    edited = text;
    // No number can be read from "abc", so stod throws invalid_argument. The 1e999 below is a
    // number but exceeds the range of a double, hence out_of_range there.
    edited.replace(edited.find("8 8.000000"), 10, "3 abc");
    Indicator bad;
    EXPECT_THROW(loadArchive(ArchiveKind::Text, edited, bad), std::invalid_argument);
    edited = text;
    edited.replace(edited.find("8 8.000000"), 10, "5 1e999");
    EXPECT_THROW(loadArchive(ArchiveKind::Text, edited, bad), std::out_of_range);
}

TEST_F(IndicatorArchive, NodeKindIsAnIntOfItsByte) {
    auto div = probe({{1.0}});
    div->kind(IndicatorImp::DIV);
    EXPECT_EQ(nodeXml(div).child("m_optype").text, "3");
    auto add = probe({{1.0}});
    add->kind(IndicatorImp::ADD);
    // The binary archives differ in one byte, the first of a four-byte int.
    const std::string b3 = saveArchive(ArchiveKind::Binary, Indicator(div));
    const std::string b2 = saveArchive(ArchiveKind::Binary, Indicator(add));
    // The loop indexes both archives by the length of the first, so equal sizes have to be
    // established before it runs.
    ASSERT_EQ(b3.size(), b2.size());
    size_t diff = 0, at = 0;
    for (size_t i = 0; i < b3.size(); ++i) {
        // The comma joins both updates under the if. The variable at ends as the last differing
        // position, which is the only one once diff is known to be 1.
        if (b3[i] != b2[i]) ++diff, at = i;
    }
    ASSERT_EQ(diff, 1u);
    EXPECT_EQ(b3.substr(at, 4), std::string("\x03\x00\x00\x00", 4));
    for (ArchiveKind k : allKinds()) {
        EXPECT_EQ(roundTrip(k, Indicator(div)).getImp()->getOpType(), IndicatorImp::DIV);
    }
    // Only the low byte of the stored int is kept.
    std::string text = saveArchive(ArchiveKind::Text, Indicator(div));
    // The kind 3 followed by the three null children, each written as class id -1. The longer
    // pattern keeps the edit from hitting some other 3 in the text.
    const std::string tail = " 3 -1 -1 -1 ";
    ASSERT_NE(text.find(tail), std::string::npos) << text;
    // 258 is 256 + 2, so its low byte is 2, the value of ADD.
    text.replace(text.find(tail), tail.size(), " 258 -1 -1 -1 ");
    Indicator got;
    loadArchive(ArchiveKind::Text, text, got);
    EXPECT_EQ(got.getImp()->getOpType(), IndicatorImp::ADD);
}

TEST_F(IndicatorArchive, FlagsChildrenAndResultNumberComeBack) {
    auto shared = probe({{4.0, 5.0}});
    auto node = probe({{1.0}, {2.0}});
    node->children(shared, shared, nullptr);
    node->flags(true);
    node->resultNumber(3);  // more result sets than filled slots
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const Indicator got = roundTrip(k, Indicator(node));
        const auto& p = dynamic_cast<const Probe&>(*got.getImp());
        EXPECT_TRUE(p.flagsAre(true));
        EXPECT_EQ(p.getResultNumber(), 3u);
        ASSERT_TRUE(p.getLeftNode());
        // The same pointer on both sides shows that the child was stored once and referred to the
        // second time, not copied.
        EXPECT_EQ(p.getLeftNode(), p.getRightNode());
        EXPECT_FALSE(p.getThreeNode());
        EXPECT_TRUE(sameValues(values(Indicator(p.getLeftNode())), {4.0, 5.0}));
        EXPECT_TRUE(sameValues(values(got, 1), {2.0}));
    }
    // A second pass with the opposite value is needed because flags that were never loaded could
    // match one of the two passes by their defaults.
    node->flags(false);
    for (ArchiveKind k : allKinds()) {
        EXPECT_TRUE(
            dynamic_cast<const Probe&>(*roundTrip(k, Indicator(node)).getImp()).flagsAre(false));
    }
    // Null children are boost's null pointer.
    const XmlNode x = nodeXml(probe({}));
    EXPECT_EQ(x.child("m_three").child("px").attrs.at("class_id"), "-1");
}

TEST_F(IndicatorArchive, AnEmptyIndicatorIsTheNullPointer) {
    const XmlNode x = parseXml(saveArchive(ArchiveKind::Xml, Indicator())).child("item");
    EXPECT_EQ(x.childNames(), std::vector<std::string>{"m_imp"});
    EXPECT_EQ(x.child("m_imp").childNames(), std::vector<std::string>{"px"});
    EXPECT_EQ(x.child("m_imp").child("px").attrs.at("class_id"), "-1");
    EXPECT_TRUE(x.child("m_imp").child("px").children.empty());
    for (ArchiveKind k : allKinds()) {
        // Starts from a filled indicator, so the test shows that loading a null pointer clears the
        // target and does not just leave it alone.
        Indicator target = CLOSE();
        loadArchive(k, saveArchive(k, Indicator()), target);
        EXPECT_TRUE(target.empty());
    }
}

TEST_F(IndicatorArchive, XmlMembersFollowTheTables) {
    const std::string xml = saveArchive(ArchiveKind::Xml, hostTree());
    const XmlNode root = parseXml(xml);
    // Every Item carries all ten elements whatever the type of its value.
    const std::vector<std::string> item{"name",  "type",  "value",      "stock",     "block",
                                        "query", "kdata", "price_list", "date_list", "datetime"};
    size_t nodes = 0, items = 0;
    root.walk([&](const XmlNode& n) {
        if (!n.children.empty() && n.children[0].name == "m_name") {
            // A full IndicatorImp part: the items, then count and items per result.
            ++nodes;
            std::vector<std::string> names = n.childNames();
            // Protects the iterator range below. A fatal assertion inside the lambda leaves only
            // this call, and the walk goes on.
            ASSERT_GE(names.size(), kNodeItems.size());
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + kNodeItems.size()),
                      kNodeItems);
            const size_t results = std::stoul(n.child("act_result_num").text);
            // Without results there is no count element at this index, hence the guard. The first
            // count stands for all result sets, which relies on their being equally long: 2
            // results of 3 values give 18 + 2 * (3 + 1) = 26 names.
            const size_t len = results ? std::stoul(n.children[kNodeItems.size()].text) : 0;
            EXPECT_EQ(names.size(), kNodeItems.size() + results * (len + 1));
            for (const char* ctx : {"m_context", "m_old_context"}) {
                EXPECT_EQ(n.child(ctx).childNames(), (std::vector<std::string>{"stock", "query"}));
            }
            EXPECT_EQ(n.child("m_ind_params").childNames()[0], "count");
        }
        if (n.name == "Item") {
            ++items;
            EXPECT_EQ(n.childNames(), item);
        }
        if (n.name == "m_imp" || n.name == "m_left" || n.name == "m_right" || n.name == "m_three" ||
            n.name == "second") {
            EXPECT_EQ(n.childNames(), std::vector<std::string>{"px"});
        }
        if (n.name == "query") {
            auto names = n.childNames();
            // Only the first three names are compared, since a query that is neither by index nor
            // by date has no start and end.
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                      (std::vector<std::string>{"queryType", "kType", "recoverType"}));
        }
    });
    // Tied to the content of hostTree(). A shared node counts once, because later references to it
    // are elements without children.
    EXPECT_EQ(nodes, 28u);
    EXPECT_GE(items, 15u);
    // The host classes' objects: their IndicatorImp part, and CONTEXT's
    // wrapped indicator after it.
    root.walk([&](const XmlNode& n) {
        // Boost writes class_name only where a class first appears in the archive, so this checks
        // one object per class and passes over later ones, references and null pointers.
        if (n.name != "px" || !n.attrs.count("class_name")) return;
        const std::string cls = n.attrs.at("class_name");
        if (cls == "qvx::IndicatorImp") {
            EXPECT_EQ(n.childNames()[0], "m_name");
        } else if (cls == "qvx::IContext") {
            EXPECT_EQ(n.childNames(), (std::vector<std::string>{"IndicatorImp", "m_ref_ind"}));
        } else {
            EXPECT_EQ(n.childNames(), std::vector<std::string>{"IndicatorImp"}) << cls;
        }
    });
}
