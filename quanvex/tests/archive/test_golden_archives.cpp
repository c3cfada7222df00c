// Golden archives of the host tree (every host indicator class, a value of
// every parameter type, a shared node and an empty handle) in the three
// kinds, checked into the tests' data folder. Every run loads them and writes
// the tree again: a change of format fails here. After a deliberate change of
// format, QVX_WRITE_GOLDEN=1 writes them anew.
#include "host_tree.h"

using namespace qvx;
using namespace qvx_test;

namespace {

std::string goldenPath(ArchiveKind k) {
    return qvx_test::goldenPath(QVX_ARCHIVE_DATA_DIR, "host_tree", k);
}

class GoldenArchive : public ::testing::Test {
protected:
    void SetUp() override { buildArchiveMarket(); }
    void TearDown() override { StockManager::instance().reset(); }
};

}  // namespace

TEST_F(GoldenArchive, HostTreeLoadsAndIsWrittenAgainByteForByte) {
    const IndicatorList tree = hostTree();
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const IndicatorList got =
            checkGoldenFile(k, tree, goldenPath(k), [](const Indicator& a, const Indicator& b) {
                return sameNode(*a.getImp(), *b.getImp());
            });
        ASSERT_EQ(got.size(), tree.size());
        EXPECT_EQ(got.front().getImp(), got[got.size() - 2].getImp());
    }
}

// The checked-in XML, element by element, against the member tables.
TEST_F(GoldenArchive, XmlHoldsTheMembersOfTheTables) {
    const XmlNode root = parseXml(readFile(goldenPath(ArchiveKind::Xml)));
    const XmlNode& tree = root.child("tree");
    EXPECT_EQ(tree.child("count").text, "17");
    const XmlNode& first = tree.children.at(2);  // after count and item_version
    EXPECT_EQ(first.name, "item");
    EXPECT_EQ(first.childNames(), std::vector<std::string>{"m_imp"});
    const XmlNode& ma = first.child("m_imp").child("px");
    EXPECT_EQ(ma.attrs.at("class_name"), "qvx::IMa");
    const XmlNode& imp = ma.child("IndicatorImp");
    const std::vector<std::string> items{"m_name",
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
                                         "act_result_num",
                                         "count"};
    std::vector<std::string> names = imp.childNames();
    ASSERT_GE(names.size(), items.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + items.size()), items);
    EXPECT_EQ(imp.child("m_name").text, "MA");
    EXPECT_EQ(imp.child("m_optype").text, "1");
    EXPECT_EQ(imp.child("act_result_num").text, "1");
    EXPECT_EQ(imp.child("count").text, "8");
    // The operator's input: CLOSE, a KDATA part, in m_right.
    EXPECT_EQ(imp.child("m_right").child("px").attrs.at("class_name"), "qvx::IKData");
    EXPECT_EQ(imp.child("m_left").child("px").attrs.at("class_id"), "-1");
    // The parameter record of "n".
    const XmlNode& n = imp.child("m_params").child("Item");
    EXPECT_EQ(n.childNames(),
              (std::vector<std::string>{"name", "type", "value", "stock", "block", "query", "kdata",
                                        "price_list", "date_list", "datetime"}));
    EXPECT_EQ(n.child("name").text, "n");
    EXPECT_EQ(n.child("type").text, "int64");
    EXPECT_EQ(n.child("value").text, "3");
    // The context: stock and query.
    const XmlNode& ctx = imp.child("m_context");
    EXPECT_EQ(ctx.child("stock").child("market_code").text, "SH600000");
    EXPECT_EQ(ctx.child("query").childNames(),
              (std::vector<std::string>{"queryType", "kType", "recoverType", "start", "end"}));
    // The shared handle refers to the first object; the empty one is null.
    const XmlNode& shared = tree.children.at(tree.children.size() - 2).child("m_imp").child("px");
    EXPECT_EQ(shared.attrs.at("object_id_reference"), ma.attrs.at("object_id"));
    EXPECT_TRUE(shared.children.empty());
    EXPECT_EQ(tree.children.back().child("m_imp").child("px").attrs.at("class_id"), "-1");
}
