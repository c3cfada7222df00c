// Archives of curvepack's indicator classes: every registered class in the
// three kinds, the items of the leaves and bases, golden files, the keys
// withdrawn when the plug-in unloads and registered again when it loads,
// newer class versions, the classes without an archive form, and a bounded
// fuzz loop over the golden files.
#include "archive_fuzz.h"
#include "curvepack_tree.h"

#include "../rank_market.h"

#include <dlfcn.h>

#include <cstring>

using namespace qvx;
using namespace qvx_test;
using namespace cp_archive;

namespace {

std::string goldenPath(ArchiveKind k) {
    return qvx_test::goldenPath(QVX_CURVEPACK_DATA_DIR, "curvepack_tree", k);
}

class CurvepackArchive : public ::testing::Test {
protected:
    void SetUp() override {
        buildMarkets();
        ASSERT_TRUE(cp.p);
    }
    void TearDown() override { StockManager::instance().reset(); }
    Curvepack cp;
};

// The reference indicator's nodes of an extended indicator, or none.
std::vector<IndicatorImpPtr> referenceNodes(const Indicator& ind) {
    std::vector<IndicatorImpPtr> nodes;
    ind.getImp()->getSeparateKTypeLeafSubNodes(nodes);
    return nodes;
}

::testing::AssertionResult sameExtended(const Indicator& got, const Indicator& want) {
    auto same = sameNode(*got.getImp(), *want.getImp());
    if (!same) return same;
    const auto g = referenceNodes(got), w = referenceNodes(want);
    if (g.size() != w.size()) return ::testing::AssertionFailure() << "reference nodes";
    for (size_t i = 0; i < w.size(); ++i) {
        auto s = sameNode(*g[i], *w[i]);
        if (!s) return s;
    }
    return ::testing::AssertionSuccess();
}

// The position of the first indicator of that name in the list.
size_t at(const IndicatorList& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].empty() && list[i].name() == name) return i;
    }
    throw std::runtime_error("no " + name + " in the list");
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string failureOf(ArchiveKind k, const std::string& data) { return listLoadFailure(k, data); }

// The tree of the golden files: every class with a key, IndicatorAggImp
// loaded from its archive.
IndicatorList goldenTree(ExtendIndicatorsPluginInterface& cp) {
    IndicatorList tree = extendedTree(cp);
    const Indicator mean = tree[at(tree, "AGG_MEAN")];
    Indicator bare;
    loadArchive(ArchiveKind::Xml, standaloneAggXml(mean, false), bare);
    tree.insert(tree.end() - 1, bare);
    return tree;
}

}  // namespace

TEST_F(CurvepackArchive, EveryClassRoundTripsInEveryKind) {
    const IndicatorList tree = extendedTree(*cp.p);
    ASSERT_EQ(tree.size(), 28u);
    for (const Indicator& ind : tree) ASSERT_FALSE(ind.empty());
    const std::vector<double> ranked = values(tree[at(tree, "RANK")]);
    EXPECT_TRUE(sameValues(ranked, {50, 50, 50, 50, NaN, 50, 50, 50}));
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const IndicatorList got = roundTrip(k, tree);
        ASSERT_EQ(got.size(), tree.size());
        for (size_t i = 0; i < tree.size(); ++i) {
            EXPECT_TRUE(sameExtended(got[i], tree[i])) << tree[i].name();
        }
        // Stored parameters, not the constructors' defaults.
        EXPECT_EQ(got[at(got, "AGG_QUANTILE")].getParam<double>("quantile"), 0.9);
        EXPECT_EQ(got[at(got, "AGG_STD")].getParam<int64_t>("ddof"), 0);
        EXPECT_EQ(got[at(got, "AGG_SAMPLE")].getParam<std::string>("time"), "10:30");
        const Indicator& mean = got[at(got, "AGG_MEAN")];
        EXPECT_EQ(mean.getParam<int64_t>("unit"), 2);
        // The rank's settings, and its result once calculated anew.
        const Indicator& rank = got[at(got, "RANK")];
        EXPECT_EQ(rank.getParam<int64_t>("mode"), 3);
        EXPECT_EQ(rank.getParam<std::string>("market"), "SZ");
        EXPECT_EQ(rank.getParam<Block>("block"), tree[at(tree, "RANK")].getParam<Block>("block"));
        {
            GlobalPoolScope pool(2);
            EXPECT_TRUE(sameValues(values(rank(rank.getContext())), ranked));
        }
        // The parameter-made IWithKType has no reference: none comes back.
        EXPECT_TRUE(referenceNodes(got[at(got, "WITHKTYPE") + 1]).empty());
        // Loaded values stand; the same K data keeps them.
        EXPECT_TRUE(sameValues(values(mean(mean.getContext())), values(mean)));
    }
}

TEST_F(CurvepackArchive, LeavesWriteTheirBasesAndTheBasesTheirMembers) {
    const IndicatorList tree = extendedTree(*cp.p);
    const XmlNode root = parseXml(saveArchive(ArchiveKind::Xml, tree, "tree")).child("tree");
    std::map<std::string, std::vector<std::string>> children;
    std::map<std::string, const XmlNode*> first;
    root.walk([&](const XmlNode& n) {
        if (n.name == "px" && n.attrs.count("class_name")) {
            children[n.attrs.at("class_name")] = n.childNames();
            first[n.attrs.at("class_name")] = &n;
        }
    });
    const std::vector<std::string> agg{"IndicatorImp", "IndicatorAggImp"};
    const std::vector<std::string> grp{"IndicatorImp", "IndicatorGroupImp"};
    for (const auto& name :
         {"IAggCount", "IAggMad", "IAggMax", "IAggMean", "IAggMedian", "IAggMin", "IAggProd",
          "IAggQuantile", "IAggSample", "IAggSampleMax", "IAggSampleMean", "IAggSampleMin",
          "IAggStd", "IAggSum", "IAggVar", "IAggVwap"}) {
        EXPECT_EQ(children[std::string("qvx::") + name], agg) << name;
    }
    for (const auto& name :
         {"IGroupCount", "IGroupMax", "IGroupMean", "IGroupMin", "IGroupProd", "IGroupSum"}) {
        EXPECT_EQ(children[std::string("qvx::") + name], grp) << name;
    }
    EXPECT_EQ(children["qvx::IWithKType"], (std::vector<std::string>{"IndicatorImp", "m_ref_ind"}));
    EXPECT_EQ(children["qvx::IFixedStartIndex"], std::vector<std::string>{"IndicatorImp"});
    EXPECT_EQ(children["qvx::IFixedStartDate"], std::vector<std::string>{"IndicatorImp"});
    EXPECT_EQ(children["qvx::IRank"], std::vector<std::string>{"IndicatorImp"});
    // The aggregation base: a reference to the leaf's IndicatorImp part,
    // then the reference indicator and the flag.
    const XmlNode& mean = *first["qvx::IAggMean"];
    const XmlNode& aggBase = mean.child("IndicatorAggImp");
    EXPECT_EQ(aggBase.childNames(),
              (std::vector<std::string>{"IndicatorImp", "m_ref_ind", "m_need_align"}));
    EXPECT_TRUE(aggBase.child("IndicatorImp").children.empty());
    EXPECT_EQ(aggBase.child("IndicatorImp").attrs.at("object_id_reference"),
              mean.child("IndicatorImp").attrs.at("object_id"));
    EXPECT_EQ(aggBase.child("m_need_align").text, "1");
    EXPECT_EQ(aggBase.child("m_ref_ind")
                  .child("m_imp")
                  .child("px")
                  .child("IndicatorImp")
                  .child("m_name")
                  .text,
              "CLOSE");
    EXPECT_TRUE(aggBase.attrs.count("object_id"));
    // The group base: the same without the flag, and untracked (no object id).
    const XmlNode& sum = *first["qvx::IGroupSum"];
    const XmlNode& grpBase = sum.child("IndicatorGroupImp");
    EXPECT_EQ(grpBase.childNames(), (std::vector<std::string>{"IndicatorImp", "m_ref_ind"}));
    EXPECT_TRUE(grpBase.child("IndicatorImp").children.empty());
    root.walk([&](const XmlNode& n) {
        if (n.name == "IndicatorGroupImp") {
            EXPECT_FALSE(n.attrs.count("object_id"));
        }
    });
    // The parameter-made IWithKType (after WITHKTYPE; the list's items follow
    // its count and item_version): an empty reference.
    const XmlNode& wk = root.children.at(2 + at(tree, "WITHKTYPE") + 1).child("m_imp").child("px");
    EXPECT_EQ(wk.childNames(), (std::vector<std::string>{"IndicatorImp", "m_ref_ind"}));
    EXPECT_EQ(wk.child("m_ref_ind").child("m_imp").child("px").attrs.at("class_id"), "-1");
    // Text and binary carry the same items: a leaf's host part is in them once.
    const Indicator mean_only = tree[at(tree, "AGG_MEAN")];
    const std::string text = saveArchive(ArchiveKind::Text, mean_only);
    EXPECT_EQ(text.find("8 AGG_MEAN"), text.rfind("8 AGG_MEAN"));
    const std::string bin = saveArchive(ArchiveKind::Binary, mean_only);
    EXPECT_EQ(bin.find("AGG_MEAN"), bin.rfind("AGG_MEAN"));
}

TEST_F(CurvepackArchive, AggregationBaseAndItsFlag) {
    const IndicatorList tree = extendedTree(*cp.p);
    for (bool need_align : {false, true}) {
        const std::string xml = standaloneAggXml(tree[at(tree, "AGG_MEAN")], need_align);
        Indicator bare;
        loadArchive(ArchiveKind::Xml, xml, bare);
        ASSERT_FALSE(bare.empty());
        EXPECT_EQ(bare.name(), "AGG_MEAN");
        EXPECT_EQ(referenceNodes(bare).size(), 1u);
        // Written again under its own key, with the flag it was given.
        const XmlNode px =
            parseXml(saveArchive(ArchiveKind::Xml, bare)).child("item").child("m_imp").child("px");
        EXPECT_EQ(px.attrs.at("class_name"), "qvx::IndicatorAggImp");
        EXPECT_EQ(px.childNames(),
                  (std::vector<std::string>{"IndicatorImp", "m_ref_ind", "m_need_align"}));
        EXPECT_EQ(px.child("m_need_align").text, need_align ? "1" : "0");
        for (ArchiveKind k : allKinds()) {
            const Indicator again = roundTrip(k, bare);
            EXPECT_EQ(saveArchive(ArchiveKind::Xml, again), saveArchive(ArchiveKind::Xml, bare));
        }
    }
    // A leaf loaded with the flag cleared keeps it cleared.
    std::string leaf = saveArchive(ArchiveKind::Xml, tree[0]);
    const std::string align = "<m_need_align>1</m_need_align>";
    leaf.replace(leaf.find(align), align.size(), "<m_need_align>0</m_need_align>");
    Indicator got;
    loadArchive(ArchiveKind::Xml, leaf, got);
    EXPECT_TRUE(has(saveArchive(ArchiveKind::Xml, got), "<m_need_align>0</m_need_align>"));
}

// A loaded parameter that the class's own check refuses: the load keeps it
// (parameters are merged unchecked), and a calculation fails with the check.
TEST_F(CurvepackArchive, LoadedParametersThatFailTheirChecksFailAtCalculation) {
    const IndicatorList tree = extendedTree(*cp.p);
    const Indicator quantile = tree[at(tree, "AGG_QUANTILE")];
    for (const char* value : {"nan", "1.5", "-inf"}) {
        std::string text = saveArchive(ArchiveKind::Text, quantile);
        const std::string stored = "6 double 19 0.90000000000000002";
        ASSERT_TRUE(has(text, stored));
        text.replace(text.find(stored), stored.size(),
                     "6 double " + std::to_string(std::strlen(value)) + " " + value);
        Indicator got;
        loadArchive(ArchiveKind::Text, text, got);
        // The stored values stand without a calculation.
        EXPECT_TRUE(sameValues(values(got), values(quantile))) << value;
        for (int again = 0; again < 2; ++again) {
            try {
                got(cp_test::kdata(KQuery::DAY, 0, 5));
                ADD_FAILURE() << value << " calculated";
            } catch (const qvx::exception& e) {
                EXPECT_TRUE(has(e.what(), "The quantile must be (0, 1)!")) << e.what();
            }
        }
    }
    // A loaded quantile that passes calculates as a made one does.
    Indicator good;
    loadArchive(ArchiveKind::Text, saveArchive(ArchiveKind::Text, quantile), good);
    const KData k = cp_test::kdata(KQuery::DAY, 0, 5);
    EXPECT_TRUE(sameValues(values(good(k)), values(quantile(k))));
}

namespace {

// The text of the exception f throws, or "none".
std::string thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "none";
}

}  // namespace

// A rank is made, cloned, archived, loaded and calculated on a host whose
// markets do not include "SH": market "US" of three stocks over three days,
// with and without a market "SH" beside it. The default market is checked
// where a calculation uses it; a market the user gives, as it is set.
TEST_F(CurvepackArchive, RankOnAHostWithOrWithoutMarketSH) {
    using cp_test::params;
    struct Case {
        const char* name;
        bool hostHasSH;
        const char* market;  // null: the default
        // The failure of making the rank, else of calculating it ("" none).
        const char* makeFails;
        const char* calculateFails;
    };
    const std::vector<Case> cases = {
        {"US only, market US", false, "US", "", ""},
        {"US only, the default", false, nullptr, "", "Invalid market: SH"},
        {"US only, market XX", false, "XX", "Invalid market: XX", ""},
        {"SH and US, market US", true, "US", "", ""},
        {"SH and US, the default", true, nullptr, "", ""},
        {"SH and US, market XX", true, "XX", "Invalid market: XX", ""},
    };
    GlobalPoolScope pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarketSpec spec{3, Datetime(2024, 1, 8), 3};
        spec.market = "US";
        const MarketFixture us = MarketFixture::build(spec);
        // Highest close first: stock 0 is third, second, then first.
        const std::vector<std::vector<double>> closes = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
        for (size_t s = 0; s < closes.size(); ++s) {
            rank_test::setDayCloses(us.stocks()[s], us.tradingDays(), closes[s]);
        }
        if (c.hostHasSH) {
            StockManager::instance().addMarketInfo(MarketInfo("SH", "Shanghai", "", "000001",
                                                              Datetime(), TimeDelta(), TimeDelta(),
                                                              TimeDelta(), TimeDelta()));
        }
        const Block block("rank", "us", us.stocks());
        Parameter p = params("block", block);
        if (c.market) p.set<std::string>("market", c.market);

        Indicator made;
        const std::string makeFailure = thrownBy([&] { made = cp.p->getIndicator("RANK", p); });
        if (*c.makeFails) {
            EXPECT_TRUE(has(makeFailure, c.makeFails)) << makeFailure;
            continue;
        }
        ASSERT_EQ(makeFailure, "none");
        // A rank made bare takes the market given afterwards, checked then.
        Indicator bare;
        ASSERT_EQ(thrownBy([&] { bare = cp.p->getIndicator("RANK", Parameter()); }), "none");
        EXPECT_TRUE(has(thrownBy([&] { bare.setParam<std::string>("market", "XX"); }),
                        "Invalid market: XX"));

        const KData k = us.stocks()[0].getKData(KQueryByIndex(0));
        const Indicator formula = made(CLOSE());
        std::vector<Indicator> ranks{formula, formula.clone()};
        for (ArchiveKind kind : allKinds()) ranks.push_back(roundTrip(kind, formula));
        for (size_t i = 0; i < ranks.size(); ++i) {
            SCOPED_TRACE(i == 0 ? "made" : i == 1 ? "cloned" : kindName(allKinds()[i - 2]));
            EXPECT_EQ(ranks[i].getParam<std::string>("market"), c.market ? c.market : "SH");
            std::vector<double> got;
            const std::string failure = thrownBy([&] { got = values(ranks[i](k)); });
            if (*c.calculateFails) {
                EXPECT_TRUE(has(failure, c.calculateFails)) << failure;
            } else if (c.market) {
                EXPECT_EQ(failure, "none");
                EXPECT_TRUE(sameValues(got, {3, 2, 1}));
            } else {
                // Market "SH" without stocks: no calendar, no ranking.
                EXPECT_EQ(failure, "none");
                EXPECT_TRUE(sameValues(got, {NaN, NaN, NaN}));
            }
        }
    }
}

namespace {

// What calculating a loaded indicator on a context gives: "" when it has one
// value per bar, else the text of the exception (or of the wrong length).
std::string calculationFailure(Indicator ind, const KData& k) {
    try {
        const Indicator got = ind(k);
        if (got.size() != k.size()) return "size " + std::to_string(got.size());
        ind.setContext(k);
        if (ind.size() != k.size()) return "size " + std::to_string(ind.size());
        return "";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return what.empty() ? "exception" : what;
    }
}

// An archive of a reference-holding indicator whose reference is written as
// another class than it is: the class key of the reference replaced.
std::string withReferenceKey(const std::string& text, const std::string& key) {
    const std::string from = " 11 qvx::IKData";
    const size_t at = text.find(from);
    if (at == std::string::npos) return "";
    std::string data = text;
    data.replace(at, from.size(), " " + std::to_string(key.size()) + " " + key);
    return data;
}

}  // namespace

TEST_F(CurvepackArchive, AReferenceOfAnotherClassFailsAtCalculationWithoutAStrayRead) {
    // The reference of every extended indicator over CLOSE, archived and
    // loaded back as an indicator of another class: the loaded node reads
    // what it finds, and its values do not fit the finer bars (or the
    // context) that the indicator asks for. The calculation checks them.
    using cp_test::kdata;
    const KData day = kdata(KQuery::DAY, 6, 8);
    std::vector<Indicator> subjects;
    for (const auto& name : kAggNames) {
        subjects.push_back(cp.p->getIndicator(name, CLOSE()(day), Parameter()));
        subjects.push_back(cp.p->getIndicator(name, CLOSE()(day), aggParams(name)));
    }
    for (const auto& name : kGroupNames) {
        subjects.push_back(cp.p->getIndicator(name, CLOSE()(kdata(KQuery::MIN60, 0, 8)),
                                              cp_test::params("ktype", std::string("DAY"))));
    }
    subjects.push_back(cp.p->getIndicator("WITHKTYPE", CLOSE()(day),
                                          cp_test::params("ktype", std::string("MIN"))));
    subjects.push_back(cp.p->getIndicator("WITHKTYPE", CLOSE()(day),
                                          cp_test::params("ktype", std::string("WEEK"))));
    subjects.push_back(cp.p->getIndicator("FIXED_START_INDEX",
                                          cp_test::params("index", int64_t(2)))(CLOSE()(day)));
    subjects.push_back(cp.p->getIndicator(
        "FIXED_START_DATE", cp_test::params("start_date", Datetime(2024, 1, 10)))(CLOSE()(day)));
    size_t refused = 0, swapped = 0;
    for (const Indicator& subject : subjects) {
        const std::string text = saveArchive(ArchiveKind::Text, subject);
        for (const char* key : {"qvx::IFixedStartDate", "qvx::IFixedStartIndex", "qvx::IMa"}) {
            const std::string data = withReferenceKey(text, key);
            if (data.empty()) continue;
            SCOPED_TRACE(subject.name() + " " + key);
            Indicator got;
            try {
                loadArchive(ArchiveKind::Text, data, got);
            } catch (const std::exception&) {
                continue;
            }
            ++swapped;
            for (const KData& k : {kdata(KQuery::DAY, 0, 5), kdata(KQuery::DAY), day}) {
                const std::string failure = calculationFailure(got, k);
                if (!failure.empty()) {
                    ++refused;
                    EXPECT_FALSE(has(failure, "size ")) << failure;
                }
            }
        }
    }
    EXPECT_GT(swapped, subjects.size());
    EXPECT_GT(refused, 0u);

    // AGG_COUNT(CLOSE()) with an IFixedStartDate for its reference loads;
    // on a context of other days, calculating it says why it cannot (its
    // stored values, of two days' minute bars, stand for no other bars).
    const Indicator count = cp.p->getIndicator("AGG_COUNT", CLOSE()(day), Parameter());
    Indicator loaded;
    loadArchive(ArchiveKind::Text,
                withReferenceKey(saveArchive(ArchiveKind::Text, count), "qvx::IFixedStartDate"),
                loaded);
    const std::string failure = calculationFailure(loaded, cp_test::kdata(KQuery::DAY, 0, 5));
    EXPECT_TRUE(has(failure, "AGG_COUNT: the reference has 480 values for 1079 finer bars!"))
        << failure;
}

TEST_F(CurvepackArchive, AReferenceOfAnUnknownNodeKindFailsAtCalculation) {
    // A reference whose node kind is none of the host's: not a leaf, and
    // without the children of an operation.
    using cp_test::kdata;
    const KData day = kdata(KQuery::DAY, 6, 8);
    for (const auto& name : kAggNames) {
        SCOPED_TRACE(name);
        const Indicator subject = cp.p->getIndicator(name, CLOSE()(day), aggParams(name));
        std::string xml = saveArchive(ArchiveKind::Xml, subject);
        // The reference's item, after the leaf's own.
        const size_t own = xml.find("<m_optype>0</m_optype>");
        const size_t ref = xml.find("<m_optype>0</m_optype>", own + 1);
        ASSERT_NE(ref, std::string::npos);
        xml.replace(ref, 22, "<m_optype>1127</m_optype>");
        Indicator got;
        loadArchive(ArchiveKind::Xml, xml, got);
        for (const KData& k : {kdata(KQuery::DAY, 0, 5), day}) {
            const std::string failure = calculationFailure(got, k);
            EXPECT_FALSE(has(failure, "size ")) << failure;
        }
    }
}

TEST_F(CurvepackArchive, AReferenceSharedByTwoIndicatorsIsOneObject) {
    // Two aggregations whose archive makes the second's reference the first's.
    IndicatorList two{
        cp.p->getIndicator("AGG_MAX", CLOSE()(cp_test::kdata(KQuery::DAY)), Parameter()),
        cp.p->getIndicator("AGG_MIN", CLOSE()(cp_test::kdata(KQuery::DAY)), Parameter())};
    std::string xml = saveArchive(ArchiveKind::Xml, two, "tree");
    const size_t ref1 = xml.find("<px", xml.find("<m_ref_ind"));
    const long oid = attrNumber(xml, ref1, "object_id");
    const long cls = attrNumber(xml, ref1, "class_id");
    const size_t ref2 = xml.find("<px", xml.find("<m_ref_ind", ref1));
    const size_t end2 = [&] {
        size_t depth = 0, pos = ref2;
        for (;;) {
            const size_t open = xml.find("<px", pos + 1), close = xml.find("</px>", pos + 1);
            if (open < close) {
                ++depth;
                pos = open;
            } else if (depth-- == 0) {
                return close + 5;
            } else {
                pos = close;
            }
        }
    }();
    const std::string removed = xml.substr(ref2, end2 - ref2);
    long objects = 0;
    for (size_t at = removed.find("object_id=\""); at != std::string::npos;
         at = removed.find("object_id=\"", at + 1)) {
        ++objects;
    }
    const long first_removed = attrNumber(xml, ref2, "object_id");
    xml.replace(ref2, end2 - ref2,
                "<px class_id_reference=\"" + std::to_string(cls) + "\" object_id_reference=\"_" +
                    std::to_string(oid) + "\"></px>");
    xml = shiftIds(xml, "object_id", true, first_removed + objects - 1, objects);
    IndicatorList got;
    loadArchive(ArchiveKind::Xml, xml, got, "tree");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(referenceNodes(got[0])[0], referenceNodes(got[1])[0]);
    // Written again, the shared reference is written once.
    for (ArchiveKind k : allKinds()) {
        const IndicatorList again = roundTrip(k, got);
        EXPECT_EQ(referenceNodes(again[0])[0], referenceNodes(again[1])[0]);
        EXPECT_TRUE(sameExtended(again[1], got[1]));
    }
}

TEST_F(CurvepackArchive, FunctionIndicatorsHaveNoArchiveForm) {
    const KData day = cp_test::kdata(KQuery::DAY);
    const KData minutes = cp_test::kdata(KQuery::MIN, 0, 500);
    const Indicator agg = cp.p->getAggFuncIndicator(
        CLOSE()(day), [](const DatetimeList&, const double*, size_t, size_t) { return 1.0; },
        Parameter());
    const Indicator grp = cp.p->getGroupFuncIndicator(
        CLOSE()(minutes), [](double*, const DatetimeList&, const double*, size_t, size_t) {},
        Parameter());
    ASSERT_FALSE(agg.empty());
    ASSERT_FALSE(grp.empty());
    const Indicator mean_of_func = cp.p->getIndicator("GROUP_MEAN", grp, Parameter());
    ASSERT_FALSE(mean_of_func.empty());
    for (ArchiveKind k : allKinds()) {
        for (const Indicator& ind : {agg, mean_of_func, MA(CLOSE(), 2)(day) + agg}) {
            try {
                saveArchive(k, ind);
                ADD_FAILURE() << "saved " << ind.formula();
            } catch (const boost::archive::archive_exception& e) {
                EXPECT_EQ(e.code, boost::archive::archive_exception::unregistered_class);
                EXPECT_STREQ(e.what(),
                             "unregistered class - derived class not registered or exported");
            }
        }
    }
}

TEST_F(CurvepackArchive, NewerClassVersionsAreRefused) {
    const std::string xml = saveArchive(ArchiveKind::Xml, extendedTree(*cp.p), "tree");
    ASSERT_EQ(failureOf(ArchiveKind::Xml, xml), "");
    for (const char* cls : {"IGroupSum", "IAggMean", "IWithKType", "IFixedStartDate", "IRank"}) {
        const std::string key =
            std::string("class_name=\"qvx::") + cls + "\" tracking_level=\"1\" version=\"0\"";
        ASSERT_TRUE(has(xml, key)) << cls;
        std::string newer = xml;
        newer.replace(
            newer.find(key), key.size(),
            std::string("class_name=\"qvx::") + cls + "\" tracking_level=\"1\" version=\"1\"");
        EXPECT_EQ(failureOf(ArchiveKind::Xml, newer), std::string("class version qvx::") + cls);
    }
    for (const char* base : {"IndicatorAggImp", "IndicatorGroupImp"}) {
        const std::string start = std::string("<") + base + " class_id=\"";
        const size_t at = xml.find(start);
        ASSERT_NE(at, std::string::npos);
        const size_t v = xml.find("version=\"0\"", at);
        std::string newer = xml;
        newer.replace(v, 11, "version=\"1\"");
        EXPECT_EQ(failureOf(ArchiveKind::Xml, newer), std::string("class version qvx::") + base);
    }
}

TEST_F(CurvepackArchive, GoldenFilesLoadAndAreWrittenAgainByteForByte) {
    const IndicatorList tree = goldenTree(*cp.p);
    ASSERT_EQ(tree.size(), 29u);
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        checkGoldenFile(k, tree, goldenPath(k), sameExtended);
    }
    // Every key of the plug-in is in the golden files (IndicatorAggImp's class
    // is first written as a leaf's base there, so its pointer names it by id).
    const std::string xml = readFile(goldenPath(ArchiveKind::Xml));
    // IndicatorAggImp stands before the closing PRICELIST.
    const XmlNode bare =
        parseXml(xml).child("tree").children.at(2 + tree.size() - 2).child("m_imp").child("px");
    EXPECT_EQ(bare.childNames(),
              (std::vector<std::string>{"IndicatorImp", "m_ref_ind", "m_need_align"}));
    EXPECT_EQ(bare.child("m_need_align").text, "0");
    for (const char* cls :
         {"IFixedStartDate", "IFixedStartIndex", "IRank",      "IWithKType",    "IAggCount",
          "IAggMad",         "IAggMax",          "IAggMean",   "IAggMedian",    "IAggMin",
          "IAggProd",        "IAggQuantile",     "IAggSample", "IAggSampleMax", "IAggSampleMean",
          "IAggSampleMin",   "IAggStd",          "IAggSum",    "IAggVar",       "IAggVwap",
          "IGroupCount",     "IGroupMax",        "IGroupMean", "IGroupMin",     "IGroupProd",
          "IGroupSum"}) {
        EXPECT_TRUE(has(xml, std::string("class_name=\"qvx::") + cls + "\"")) << cls;
    }
}

TEST_F(CurvepackArchive, MutatedGoldenFilesFailCleanly) {
    fuzzGoldenFiles(QVX_CURVEPACK_DATA_DIR, "curvepack_tree", 200);
}

// Mutated archives of every extended indicator, loaded and then calculated on
// contexts of other days: each load and each calculation ends in a result or
// an exception. The golden files go through the fuzz loop of the host's
// archive tests; then the class key of every pointer of the text archive is
// replaced by another key (a node read as another class than it was written
// as), and the node kind of every node of the XML one by another number.
TEST_F(CurvepackArchive, MutatedArchivesCalculateOrFailCleanly) {
    using cp_test::kdata;
    init_global_steal_thread_pool(2);
    struct Pool {
        ~Pool() { release_global_steal_thread_pool(); }
    } pool;
    // The nodes' warnings (a rank whose block lacks the stock) would fill the
    // output.
    struct Quiet {
        spdlog::level::level_enum was = getQuanvexLogger()->level();
        Quiet() { getQuanvexLogger()->set_level(spdlog::level::err); }
        ~Quiet() { getQuanvexLogger()->set_level(was); }
    } quiet;
    const std::vector<KData> contexts{kdata(KQuery::DAY, 0, 5), kdata(KQuery::MIN60, 4, 20)};
    size_t calculated = 0, refused = 0;
    auto calculateAll = [&](const IndicatorList& list) {
        for (const Indicator& ind : list) {
            if (ind.empty()) continue;
            for (const KData& k : contexts) {
                // A node of another class may give another length; what
                // counts is that nothing is read outside a buffer.
                const std::string failure = calculationFailure(ind, k);
                (failure.empty() || failure.rfind("size ", 0) == 0 ? calculated : refused)++;
            }
        }
    };
    auto loadAndCalculate = [&](ArchiveKind k, const std::string& data, const char* name) {
        IndicatorList got;
        try {
            loadArchive(k, data, got, name);
        } catch (const std::exception&) {
            return false;
        }
        calculateAll(got);
        return true;
    };
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const std::string golden = readFile(goldenPath(k));
        const FuzzCounts n = fuzzArchive(k, golden, 40, [&](const std::string& data) {
            return loadAndCalculate(k, data, "tree");
        });
        EXPECT_EQ(n.loaded + n.failed, n.rounds);
    }

    // Class keys: "<length> qvx::<class>" where a pointer's class is first
    // written.
    const IndicatorList tree = goldenTree(*cp.p);
    const std::vector<std::string> keys{
        "qvx::IKData",           "qvx::IMa",        "qvx::IPriceList",   "qvx::IContext",
        "qvx::IAlign",           "qvx::ICval",      "qvx::IndicatorImp", "qvx::IFixedStartDate",
        "qvx::IFixedStartIndex", "qvx::IRank",      "qvx::IWithKType",   "qvx::IndicatorAggImp",
        "qvx::IAggCount",        "qvx::IAggMedian", "qvx::IAggQuantile", "qvx::IAggSample",
        "qvx::IAggSampleMax",    "qvx::IAggVwap",   "qvx::IAggMean",     "qvx::IGroupCount",
        "qvx::IGroupMax",        "qvx::IGroupSum"};
    const std::regex key_re(" (\\d+) (qvx::\\w+)");
    size_t swaps = 0;
    for (const Indicator& subject : tree) {
        IndicatorList one{subject};
        const std::string text = saveArchive(ArchiveKind::Text, one, "tree");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), key_re);
             it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            if (std::stoul(m[1].str()) != static_cast<size_t>(m[2].length())) continue;
            for (const std::string& key : keys) {
                if (key == m[2].str()) continue;
                std::string data = text;
                data.replace(m.position(), m.length(),
                             " " + std::to_string(key.size()) + " " + key);
                ++swaps;
                loadAndCalculate(ArchiveKind::Text, data, "tree");
            }
        }
        // Node kinds.
        const std::string xml = saveArchive(ArchiveKind::Xml, one, "tree");
        const std::string kind = "<m_optype>";
        for (size_t at = xml.find(kind); at != std::string::npos; at = xml.find(kind, at + 1)) {
            const size_t end = xml.find('<', at + kind.size());
            for (const char* value : {"1", "2", "3", "4", "255", "1127", "-1"}) {
                std::string data = xml;
                data.replace(at + kind.size(), end - at - kind.size(), value);
                ++swaps;
                loadAndCalculate(ArchiveKind::Xml, data, "tree");
            }
        }
    }
    EXPECT_GT(swaps, 1000u);
    EXPECT_GT(calculated, 0u);
    EXPECT_GT(refused, 0u);
    std::cout << swaps << " nodes of another class or kind; " << calculated << " calculations, "
              << refused << " refused\n";
}

// Aggregations at the depth an archive holds: three of them over a chain of
// sums, their nodes 499 deep, are calculated, saved and read back; one
// aggregation more, whose reference is a node deeper, is refused when saved.
TEST_F(CurvepackArchive, DeepAggregationsWithinTheNestingBound) {
    namespace qs = qvx::serialization;
    const KData days = cp_test::kdata(KQuery::DAY, 0, 3);
    const Parameter p = cp_test::params("ktype", std::string("DAY"));
    // 495 sums: nodes 496 deep.
    Indicator deep = sumChain(qs::kMaxIndicatorNesting - 5)(days);
    for (const char* name : {"AGG_SUM", "AGG_MAX", "AGG_MEAN"}) {
        deep = cp.p->getIndicator(name, deep, p);
    }
    ASSERT_EQ(deep.size(), 3u);
    const std::vector<double> want = cp_test::values(deep);
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const std::string data = saveArchive(k, deep);
        Indicator got;
        loadArchive(k, data, got);
        EXPECT_TRUE(sameValues(cp_test::values(got), want));
        EXPECT_TRUE(sameValues(cp_test::values(got(days)), want));
    }
    const Indicator deeper = cp.p->getIndicator("AGG_SUM", deep, p);
    std::string text;
    try {
        text = saveArchive(ArchiveKind::Text, deeper);
        ADD_FAILURE() << "saved";
    } catch (const qvx::exception& e) {
        EXPECT_TRUE(has(e.what(), "an indicator nested deeper than 500 levels cannot be archived"))
            << e.what();
    }
    EXPECT_EQ(qs::indicatorNesting(), 0u);
    // A hostile archive of 10,000 levels, about 0.5 KB each, is refused.
    const std::string hostile = sumChainText(10000);
    EXPECT_GT(hostile.size(), size_t(4) << 20);
    try {
        Indicator got;
        loadArchive(ArchiveKind::Text, hostile, got);
        ADD_FAILURE() << "loaded";
    } catch (const qvx::exception& e) {
        EXPECT_TRUE(has(e.what(), "the archive nests indicators deeper than 500 levels"))
            << e.what();
    }
    EXPECT_EQ(qs::indicatorNesting(), 0u);
}

// The keys live as long as the plug-in: an archive of extended indicators
// cannot be read after it unloads (boost's "unregistered class"), the host's
// own classes still can, and loading the plug-in again registers them again.
TEST(CurvepackArchiveKeys, LeaveWhenThePluginUnloadsAndComeBackWithIt) {
    buildMarkets();
    std::string text, xml;
    {
        Curvepack cp;
        ASSERT_TRUE(cp.p);
        const IndicatorList tree = extendedTree(*cp.p);
        text = saveArchive(ArchiveKind::Text, tree, "tree");
        xml = saveArchive(ArchiveKind::Xml, tree, "tree");
    }
    const std::string path = PluginManager().dir() + "/libcurvepack.so";
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    for (auto [k, data] : {std::pair<ArchiveKind, const std::string*>{ArchiveKind::Text, &text},
                           {ArchiveKind::Xml, &xml}}) {
        try {
            IndicatorList got;
            loadArchive(k, *data, got, "tree");
            ADD_FAILURE() << "loaded without curvepack";
        } catch (const boost::archive::archive_exception& e) {
            EXPECT_EQ(e.code, boost::archive::archive_exception::unregistered_class);
        }
    }
    const IndicatorList host = hostTree();
    for (ArchiveKind k : allKinds()) {
        const IndicatorList got = roundTrip(k, host);
        for (size_t i = 0; i < host.size(); ++i) {
            if (!host[i].empty()) {
                EXPECT_TRUE(sameNode(*got[i].getImp(), *host[i].getImp()));
            }
        }
    }
    {
        Curvepack again;
        ASSERT_TRUE(again.p);
        IndicatorList got;
        loadArchive(ArchiveKind::Text, text, got, "tree");
        EXPECT_EQ(got.size(), 28u);
        EXPECT_EQ(got[at(got, "AGG_MEAN")].getParam<int64_t>("unit"), 2);
        EXPECT_EQ(saveArchive(ArchiveKind::Xml, got, "tree"), xml);
    }
    StockManager::instance().reset();
}
