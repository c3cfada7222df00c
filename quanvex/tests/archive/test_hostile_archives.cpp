// Hostile archives: truncated ones, huge and negative counts and lengths,
// seven result sets, wrong class ids and unknown keys, newer class versions,
// nodes that refer back to themselves, and a bounded fuzz loop over mutated
// golden files. Each must end in an exception and leave nothing behind.
//
#include "archive_fuzz.h"
#include "host_tree.h"
#include "probe.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

using namespace qvx;
using namespace qvx_test;

namespace {

using boost::archive::archive_exception;

class HostileArchive : public ::testing::Test {
protected:
    void SetUp() override { buildArchiveMarket(); }
    void TearDown() override { StockManager::instance().reset(); }
};

std::string goldenPath(ArchiveKind k) {
    return qvx_test::goldenPath(QVX_ARCHIVE_DATA_DIR, "host_tree", k);
}

std::string failureOf(ArchiveKind k, const std::string& data) { return listLoadFailure(k, data); }

template <class T>
std::string failureOfItem(ArchiveKind k, const std::string& data) {
    try {
        T got;
        loadArchive(k, data, got);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Replaces the n-th (from 0; negative counts from the end) occurrence of
// `from` by `to`.
std::string edit(std::string s, const std::string& from, const std::string& to, int n = 0) {
    size_t at = std::string::npos;
    if (n >= 0) {
        at = s.find(from);
        for (int i = 0; i < n && at != std::string::npos; ++i) at = s.find(from, at + 1);
    } else {
        at = s.rfind(from);
        for (int i = -1; i > n && at != std::string::npos; --i) at = s.rfind(from, at - 1);
    }
    if (at == std::string::npos) throw std::runtime_error("no '" + from + "' to edit");
    return s.replace(at, from.size(), to);
}

// [begin, end) of the element that starts at `begin` ("<name ...>...</name>").
size_t elementEnd(const std::string& xml, size_t begin) {
    const size_t name_end = xml.find_first_of(" >", begin + 1);
    const std::string name = xml.substr(begin + 1, name_end - begin - 1);
    int depth = 0;
    size_t pos = begin;
    for (;;) {
        pos = xml.find(name, pos + 1);
        if (xml[pos - 1] == '<' && (xml[pos + name.size()] == ' ' || xml[pos + name.size()] == '>'))
            ++depth;
        else if (xml[pos - 1] == '/' && xml[pos - 2] == '<' && depth-- == 0)
            return xml.find('>', pos) + 1;
    }
}

std::string bytesOf(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST_F(HostileArchive, TruncatedArchivesFail) {
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const std::string golden = readFile(goldenPath(k));
        ASSERT_FALSE(golden.empty());
        ASSERT_EQ(failureOf(k, golden), "");
        // Only the XML document's last two line feeds are layout that may go.
        const size_t tail = k == ArchiveKind::Xml ? 2 : 0;
        const size_t end = golden.size() - tail;
        for (size_t cut = 0; cut < end; cut += cut + 64 < end ? 1 + golden.size() / 301 : 1) {
            EXPECT_NE(failureOf(k, golden.substr(0, cut)), "") << "cut at " << cut;
        }
        EXPECT_EQ(failureOf(k, golden.substr(0, end)), "");
    }
}

TEST_F(HostileArchive, ResultSetsAndLengthsThatNoIndicatorHolds) {
    const Indicator ind(probe({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}));
    const std::string xml = saveArchive(ArchiveKind::Xml, ind);
    auto fails = [&](const std::string& data, ArchiveKind k = ArchiveKind::Xml) {
        return failureOfItem<Indicator>(k, data);
    };
    ASSERT_EQ(fails(xml), "");
    // Seven result sets, stored or counted.
    EXPECT_TRUE(has(fails(edit(xml, "<act_result_num>2<", "<act_result_num>7<")),
                    "the archive holds 7 result sets of PROBE"));
    EXPECT_TRUE(has(fails(edit(xml, "<m_result_num>2<", "<m_result_num>7<")),
                    "7 result sets, an indicator holds at most 6"));
    // A negative length (read as unsigned), and one beyond any buffer.
    EXPECT_TRUE(
        has(fails(edit(xml, "<count>3<", "<count>-1<", -2)), "more than a result can hold"));
    EXPECT_TRUE(has(fails(edit(xml, "<count>3<", "<count>4611686018427387904<", -2)),
                    "more than a result can hold"));
    // A length the data does not hold: the data ends first.
    EXPECT_NE(fails(edit(xml, "<count>3<", "<count>1000000000000000<", -2)), "");
    // Results of different lengths.
    EXPECT_TRUE(has(fails(edit(xml, "<count>3<", "<count>2<", -1)), "result 0 has 3"));

    // The same in the text and binary forms.
    const std::string text = saveArchive(ArchiveKind::Text, ind);
    EXPECT_TRUE(has(fails(edit(text, " 2 3 8 1.000000", " 7 3 8 1.000000"), ArchiveKind::Text),
                    "7 result sets"));
    EXPECT_TRUE(has(fails(edit(text, " 2 3 8 1.000000", " 2 -3 8 1.000000"), ArchiveKind::Text),
                    "more than a result can hold"));
    const std::string bin = saveArchive(ArchiveKind::Binary, ind);
    const std::string counts = bytesOf(2) + bytesOf(3) + bytesOf(8) + "1.000000";
    EXPECT_TRUE(has(fails(edit(bin, counts, bytesOf(7) + counts.substr(8)), ArchiveKind::Binary),
                    "7 result sets"));
    // The only result claims more values than follow: the data ends first.
    const std::string one = saveArchive(ArchiveKind::Binary, Indicator(probe({{1.0, 2.0, 3.0}})));
    const std::string count = bytesOf(1) + bytesOf(3) + bytesOf(8) + "1.000000";
    EXPECT_EQ(fails(edit(one, count, bytesOf(1) + bytesOf(uint64_t(1) << 40) + count.substr(16)),
                    ArchiveKind::Binary),
              "input stream error");
}

TEST_F(HostileArchive, HugeCountsAndLengthsEndWithTheData) {
    // A string, a price list and a block's stock list whose lengths the
    // binary data does not hold: the reads stop at the end of the data.
    Block block("c", "n");
    block.add(getStock("SH600000"));
    Parameter p;
    p.set<std::string>("s", "MARKER");
    p.set<PriceList>("v", PriceList{1.25, 2.5});
    p.set<Block>("w", block);
    const std::string bin = saveArchive(ArchiveKind::Binary, p);
    ASSERT_EQ(failureOfItem<Parameter>(ArchiveKind::Binary, bin), "");
    for (uint64_t huge : {uint64_t(1) << 40, uint64_t(1) << 62, ~uint64_t(0)}) {
        EXPECT_EQ(failureOfItem<Parameter>(ArchiveKind::Binary, edit(bin, bytesOf(6) + "MARKER",
                                                                     bytesOf(huge) + "MARKER")),
                  "input stream error");
        double vals[2] = {1.25, 2.5};
        const std::string block_of_values(reinterpret_cast<const char*>(vals), 16);
        EXPECT_EQ(
            failureOfItem<Parameter>(ArchiveKind::Binary, edit(bin, bytesOf(2) + block_of_values,
                                                               bytesOf(huge) + block_of_values)),
            "input stream error");
    }
    // Counts of entries, of stocks and of indicator parameters in XML.
    const std::string xml = saveArchive(ArchiveKind::Xml, p);
    EXPECT_NE(
        failureOfItem<Parameter>(ArchiveKind::Xml, edit(xml, "<count>3<", "<count>99999999999<")),
        "");
    EXPECT_NE(
        failureOfItem<Parameter>(ArchiveKind::Xml, edit(xml, "<count>1</count>\n",
                                                        "<count>4000000000000</count>\n", -1)),
        "");
    const std::string tree = readFile(goldenPath(ArchiveKind::Xml));
    const size_t ind_params = tree.find("<count>1</count>", tree.find("<m_ind_params class_id"));
    std::string many = tree;
    many.replace(ind_params, 16, "<count>77777777777</count>");
    EXPECT_NE(failureOf(ArchiveKind::Xml, many), "");
}

TEST_F(HostileArchive, BoolsOtherThanZeroOrOne) {
    auto node = probe({{1.0}});
    node->flags(true);
    node->kind(IndicatorImp::DIV);
    const std::string bin = saveArchive(ArchiveKind::Binary, Indicator(node));
    const std::string flags = std::string(6, '\x01') + std::string("\x03\x00\x00\x00", 4);
    ASSERT_TRUE(has(bin, flags));
    std::string bad = flags;
    bad[2] = '\x02';
    EXPECT_TRUE(has(failureOfItem<Indicator>(ArchiveKind::Binary, edit(bin, flags, bad)),
                    "the bool item m_need_self_alike_compare of the archive holds the byte 2"));
    const std::string text = saveArchive(ArchiveKind::Text, Indicator(node));
    EXPECT_EQ(failureOfItem<Indicator>(ArchiveKind::Text,
                                       edit(text, " 1 1 1 1 1 1 3 ", " 1 1 2 1 1 1 3 ")),
              "input stream error");
}

TEST_F(HostileArchive, WrongClassIdsAndUnknownKeys) {
    const Indicator sum =
        (CLOSE() + MA(CLOSE(), 2))(getStock("SH600000").getKData(KQueryByIndex(-4)));
    const std::string text = saveArchive(ArchiveKind::Text, sum);
    // The left node's pointer: the first of a new class, its id, then its key.
    const size_t key = text.find(" 11 qvx::IKData");
    ASSERT_NE(key, std::string::npos) << text;
    const size_t id = text.rfind(' ', key - 1) + 1;
    const std::string new_id = text.substr(id, key - id);
    // Ids of classes the archive knows but that no pointer stands for.
    for (int cid = 0; cid < std::stoi(new_id); ++cid) {
        if (cid == 2) continue;  // IndicatorImp, which pointers do stand for
        std::string data = text;
        data.replace(id, key - id, std::to_string(cid));
        EXPECT_EQ(failureOfItem<Indicator>(ArchiveKind::Text, data), "unregistered class") << cid;
    }
    // Keys that no library registered.
    EXPECT_EQ(
        failureOfItem<Indicator>(ArchiveKind::Text, edit(text, "11 qvx::IKData", "11 qvx::INoneX")),
        "unregistered class");
    const std::string xml = saveArchive(ArchiveKind::Xml, sum);
    EXPECT_EQ(failureOfItem<Indicator>(ArchiveKind::Xml, edit(xml, "class_name=\"qvx::IMa\"",
                                                              "class_name=\"qvx::INo\"")),
              "unregistered class");
    // A key too long for boost's key buffer.
    EXPECT_NE(failureOfItem<Indicator>(ArchiveKind::Text,
                                       edit(text, "11 qvx::IKData", "9999 qvx::IKData")),
              "");
}

TEST_F(HostileArchive, NewerClassVersionsAreRefused) {
    const std::string xml = readFile(goldenPath(ArchiveKind::Xml));
    ASSERT_EQ(failureOf(ArchiveKind::Xml, xml), "");
    struct Case {
        const char* element;  // the start of the element that carries the class information
        const char* version;
        const char* cls;
    } cases[] = {
        {"<item class_id=\"1\" tracking_level=\"0\" version=\"", "0", "qvx::Indicator"},
        {"<m_imp class_id=\"2\" tracking_level=\"0\" version=\"", "1",
         "std::shared_ptr<qvx::IndicatorImp>"},
        {"<px class_id=\"4\" class_name=\"qvx::IMa\" tracking_level=\"1\" version=\"", "0",
         "qvx::IMa"},
        {"<IndicatorImp class_id=\"3\" tracking_level=\"1\" version=\"", "0", "qvx::IndicatorImp"},
        {"<m_params class_id=\"5\" tracking_level=\"0\" version=\"", "0", "qvx::Parameter"},
        {"<Item class_id=\"6\" tracking_level=\"0\" version=\"", "1", "qvx::ParamItemRecord"},
        {"<stock class_id=\"7\" tracking_level=\"0\" version=\"", "0", "qvx::Stock"},
        {"<block class_id=\"8\" tracking_level=\"0\" version=\"", "0", "qvx::Block"},
        {"<query class_id=\"10\" tracking_level=\"0\" version=\"", "0", "qvx::KQuery"},
        {"<kdata class_id=\"11\" tracking_level=\"0\" version=\"", "0", "qvx::KData"},
        {"<datetime class_id=\"14\" tracking_level=\"0\" version=\"", "0", "qvx::Datetime"},
        {"class_name=\"qvx::IContext\" tracking_level=\"1\" version=\"", "0", "qvx::IContext"},
    };
    for (const auto& c : cases) {
        const std::string from = std::string(c.element) + c.version + "\"";
        ASSERT_TRUE(has(xml, from)) << from;
        const std::string newer =
            std::string(c.element) + std::to_string(std::stoi(c.version) + 1) + "\"";
        EXPECT_EQ(failureOf(ArchiveKind::Xml, edit(xml, from, newer)),
                  std::string("class version ") + c.cls)
            << c.element;
    }
}

TEST_F(HostileArchive, NodesThatReferToThemselves) {
    // A node made its own child, a grandchild made its grandparent's parent,
    // and CONTEXT made to wrap itself.
    auto leaf = probe({{1.0}});
    auto mid = probe({{2.0}});
    mid->children(leaf, nullptr, nullptr);
    auto top = probe({{3.0}});
    top->children(mid, nullptr, nullptr);
    const std::string xml = saveArchive(ArchiveKind::Xml, Indicator(top));
    ASSERT_EQ(failureOfItem<Indicator>(ArchiveKind::Xml, xml), "");
    auto refer = [&](int nth_left, const std::string& target) {
        size_t at = 0;
        for (int i = 0; i <= nth_left; ++i) at = xml.find("<m_left>", at + 1);
        const size_t px = xml.find("<px", at);
        const size_t end = elementEnd(xml, px);
        std::string data = xml;
        const std::string cls = data.substr(data.find("class_id", data.find("<px")) + 10, 1);
        return data.replace(
            px, end - px,
            "<px class_id_reference=\"" + cls + "\" object_id_reference=\"" + target + "\"></px>");
    };
    for (auto [nth, target] :
         {std::pair<int, const char*>{0, "_0"}, {1, "_0"}, {1, "_1"}, {2, "_2"}}) {
        EXPECT_TRUE(has(failureOfItem<Indicator>(ArchiveKind::Xml, refer(nth, target)),
                        "refer to itself or to a node that holds it"))
            << nth << " " << target;
    }
    // A reference to a node that is complete is sharing, not a cycle.
    auto a = probe({{1.0}});
    auto b = probe({{2.0}});
    b->children(a, a, nullptr);
    const Indicator got = roundTrip(ArchiveKind::Xml, Indicator(b));
    EXPECT_EQ(got.getImp()->getLeftNode(), got.getImp()->getRightNode());

    const std::string tree = readFile(goldenPath(ArchiveKind::Xml));
    const size_t ctx = tree.find("class_name=\"qvx::IContext\"");
    const std::string oid = tree.substr(tree.find("object_id=\"", ctx) + 11, 3);
    const size_t ref = tree.find("<m_ref_ind", ctx);
    const size_t px = tree.find("<px", ref);
    std::string cyclic = tree;
    cyclic.replace(px, elementEnd(tree, px) - px,
                   "<px class_id_reference=\"" +
                       tree.substr(tree.rfind("class_id=\"", ctx) + 10,
                                   tree.find('"', tree.rfind("class_id=\"", ctx) + 10) -
                                       tree.rfind("class_id=\"", ctx) - 10) +
                       "\" object_id_reference=\"" + oid.substr(0, oid.find('"')) + "\"></px>");
    EXPECT_TRUE(has(failureOf(ArchiveKind::Xml, cyclic), "refer to itself"));
}

// Mutated golden files of the host tree (see archive_fuzz.h).
TEST_F(HostileArchive, MutatedGoldenFilesFailCleanly) {
    fuzzGoldenFiles(QVX_ARCHIVE_DATA_DIR, "host_tree", 400);
}

namespace {

std::string loadFailureWith(const std::function<void(std::istream&, Indicator&)>& read,
                            const std::string& text) {
    try {
        std::istringstream is(text);
        qvx::serialization::prepareArchiveStream(is);
        Indicator got;
        read(is, got);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

TEST_F(HostileArchive, NestingBeyondTheBoundIsRefusedWhenSavedAndWhenLoaded) {
    namespace qs = qvx::serialization;
    const size_t bound = qs::kMaxIndicatorNesting;
    // The writer's archive is what the generator makes.
    for (size_t n : {1, 2, 3, 4, 7}) {
        ASSERT_EQ(sumChainText(n), saveArchive(ArchiveKind::Text, sumChain(n))) << n;
    }
    // At the bound a tree is written and read back, in every kind, on the
    // main thread and on another one.
    const Indicator deepest = sumChain(bound - 2);
    for (ArchiveKind k : allKinds()) {
        const std::string data = saveArchive(k, deepest);
        Indicator got;
        loadArchive(k, data, got);
        EXPECT_EQ(got.formula(), deepest.formula()) << kindName(k);
        std::string failure = "not run";
        std::thread([&] { failure = failureOfItem<Indicator>(k, data); }).join();
        EXPECT_EQ(failure, "") << kindName(k);
    }
    // One level more is refused when saved (as is any deeper tree: a chain
    // of 5,000 sums fails the same way, but takes long to build, each sum
    // copying the chain below it).
    const Indicator deeper = deepest + CLOSE();
    for (ArchiveKind k : allKinds()) {
        try {
            saveArchive(k, deeper);
            ADD_FAILURE() << "saved in " << kindName(k);
        } catch (const qvx::exception& e) {
            EXPECT_TRUE(std::strstr(
                e.what(), "an indicator nested deeper than 500 levels cannot be archived"))
                << e.what();
        }
        EXPECT_EQ(qs::indicatorNesting(), 0u);
    }
    // An archive that nests one level more, or 10,000 levels, is refused
    // when loaded, through the system's reader and boost's own alike.
    const auto ours = [](std::istream& is, Indicator& got) {
        qs::loadWholeArchive<boost::archive::text_iarchive>(is, got, qs::ArchiveEnd::Text);
    };
    const auto boosts = [](std::istream& is, Indicator& got) {
        boost::archive::text_iarchive ia(is);
        ia >> got;
    };
    for (size_t n : {bound - 1, size_t(10000)}) {
        const std::string text = sumChainText(n);
        for (const auto& read : {std::function<void(std::istream&, Indicator&)>(ours),
                                 std::function<void(std::istream&, Indicator&)>(boosts)}) {
            EXPECT_TRUE(std::strstr(loadFailureWith(read, text).c_str(),
                                    "the archive nests indicators deeper than 500 levels"))
                << n;
            EXPECT_EQ(qs::indicatorNesting(), 0u);
        }
    }
    EXPECT_EQ(loadFailureWith(ours, sumChainText(bound - 2)), "");
    EXPECT_EQ(loadFailureWith(boosts, sumChainText(bound - 2)), "");
}
