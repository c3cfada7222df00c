// The subject of curvepack's archive tests: the plug-in loaded by a manager
// of the test's own (so a test can unload it), and an indicator list that
// holds every registered extended indicator class, calculated on the
// curvepack test market, with the host's PRICELIST of every parameter type.
#pragma once

#include "host_tree.h"

#include "../curvepack_fixture.h"

#include <regex>

namespace cp_archive {

using namespace qvx;
using namespace qvx_test;

// The plug-in, loaded while the object lives.
struct Curvepack {
    Curvepack() : p(manager.getPlugin<ExtendIndicatorsPluginInterface>("curvepack")) {}
    ~Curvepack() { manager.unload("curvepack"); }
    PluginManager manager;
    ExtendIndicatorsPluginInterface* p;
};

const std::vector<std::string> kAggNames{
    "AGG_COUNT",  "AGG_MAD",        "AGG_MAX",         "AGG_MEAN",
    "AGG_MEDIAN", "AGG_MIN",        "AGG_PROD",        "AGG_QUANTILE",
    "AGG_SAMPLE", "AGG_SAMPLE_MAX", "AGG_SAMPLE_MEAN", "AGG_SAMPLE_MIN",
    "AGG_STD",    "AGG_SUM",        "AGG_VAR",         "AGG_VWAP"};
const std::vector<std::string> kGroupNames{"GROUP_COUNT", "GROUP_MAX",  "GROUP_MEAN",
                                           "GROUP_MIN",   "GROUP_PROD", "GROUP_SUM"};

// The host's archive market and the curvepack test stock, both known to the
// stock manager, so contexts are built again on loading; and market "SZ",
// whose index SZ399001 trades on the archive market's days but the ninth,
// for the rank.
inline void buildMarkets() {
    buildArchiveMarket();
    StockManager::instance().addStock(cp_test::market().stock);
    StockManager::instance().addMarketInfo(MarketInfo("SZ", "Shenzhen", "", "399001", Datetime(),
                                                      TimeDelta(), TimeDelta(), TimeDelta(),
                                                      TimeDelta()));
    KRecordList bars = getStock("SH000001").getKRecordList(KQueryByIndex(0));
    bars.erase(bars.begin() + 8);
    addDayStock("SZ", "399001", bars);
}

// RANK of CLOSE in mode 3 on market "SZ", over the block of the archive
// market's two stocks, for SH600000's last 8 days: 50 (second of two) on
// every day but the one SZ does not trade, NaN there. It ranks its dates on
// the host's pool, made for the calculation when there is none.
inline Indicator rankOnSZ(ExtendIndicatorsPluginInterface& cp) {
    using cp_test::params;
    const bool own_pool = !global_steal_thread_pool;
    if (own_pool) init_global_steal_thread_pool(2);
    Block pair("archive", "pair");
    pair.add(getStock("SH600000"));
    pair.add(getStock("SH600001"));
    const Indicator rank =
        cp.getIndicator("RANK", params("block", pair, "mode", 3, "market", std::string("SZ")))(
            CLOSE())(getStock("SH600000").getKData(KQueryByIndex(-8)));
    if (own_pool) release_global_steal_thread_pool();
    return rank;
}

// Parameters that differ from the constructors' defaults, by name; the
// finer bars are hour bars (five-minute bars for the samples of a time of
// day), so the archives stay small.
inline Parameter aggParams(const std::string& name) {
    using cp_test::params;
    const std::string hours = "MIN60", fives = "MIN5";
    if (name == "AGG_QUANTILE") return params("quantile", 0.9, "ktype", hours);
    if (name == "AGG_STD") return params("ddof", 0, "ktype", hours);
    if (name == "AGG_VAR") return params("ddof", 0, "ktype", hours);
    if (name == "AGG_SAMPLE") return params("time", std::string("10:30"), "ktype", fives);
    if (name == "AGG_SAMPLE_MAX")
        return params("start_time", std::string("9:45"), "last_time", std::string("11:00"), "ktype",
                      fives);
    if (name.rfind("AGG_SAMPLE", 0) == 0) return params("ktype", fives);
    if (name == "AGG_MEAN") return params("unit", 2, "ktype", hours);
    if (name == "AGG_COUNT") return params("fill_null", false, "ktype", hours);
    return params("ktype", hours);
}

// Every class of the plug-in that has an export key but IndicatorAggImp (made
// by tests from an archive, see standaloneAggXml), then a PRICELIST holding
// a value of every parameter type.
inline IndicatorList extendedTree(ExtendIndicatorsPluginInterface& cp) {
    using cp_test::kdata;
    using cp_test::params;
    const KData day = kdata(KQuery::DAY, 6, 8);
    const KData hours = kdata(KQuery::MIN60, 0, 8);
    IndicatorList list;
    for (const auto& name : kAggNames)
        list.push_back(cp.getIndicator(name, CLOSE()(day), aggParams(name)));
    for (const auto& name : kGroupNames) {
        list.push_back(cp.getIndicator(
            name, CLOSE()(hours),
            name == "GROUP_MAX" ? params("ktype", std::string("WEEK")) : Parameter()));
    }
    list.push_back(
        cp.getIndicator("WITHKTYPE", CLOSE()(day), params("ktype", std::string("WEEK"))));
    list.push_back(cp.getIndicator("IWithKType", Parameter()));
    list.push_back(
        cp.getIndicator("FIXED_START_INDEX", params("index", int64_t(2)))(MA(CLOSE(), 3)(day)));
    list.push_back(cp.getIndicator(
        "FIXED_START_DATE", params("start_date", Datetime(2024, 1, 10)))(MA(CLOSE(), 3)(day)));
    list.push_back(rankOnSZ(cp));
    list.push_back(hostTree()[14]);  // PRICELIST with every parameter type
    return list;
}

// Renumbers the ids of the attribute (class_id, object_id, with or without
// "_reference") above `above` by -by, as removing elements from an XML
// archive requires.
inline std::string shiftIds(const std::string& xml, const std::string& attr, bool underscore,
                            long above, long by) {
    const std::regex re(attr + "(_reference)?=\"" + (underscore ? "_" : "") + "(\\d+)\"");
    std::string out;
    auto it = std::sregex_iterator(xml.begin(), xml.end(), re);
    size_t last = 0;
    for (; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        long id = std::stol(m[2].str());
        if (id > above) id -= by;
        out += xml.substr(last, m.position() - last);
        out += attr + m[1].str() + "=\"" + (underscore ? "_" : "") + std::to_string(id) + "\"";
        last = m.position() + m.length();
    }
    return out + xml.substr(last);
}

inline long attrNumber(const std::string& xml, size_t from, const std::string& attr) {
    const size_t at = xml.find(attr + "=\"", from);
    size_t p = at + attr.size() + 2;
    if (xml[p] == '_') ++p;
    return std::stol(xml.substr(p));
}

// The XML archive of an Indicator whose implementation is a bare
// IndicatorAggImp, made from the archive of an AGG_MEAN by taking out the
// leaf: the leaf's key becomes the base's, the family base item goes (its
// IndicatorImp was a reference to the first one) and the ids after it move
// up. m_need_align is written as given.
inline std::string standaloneAggXml(const Indicator& agg_mean, bool need_align) {
    std::string xml = saveArchive(ArchiveKind::Xml, agg_mean);
    const size_t px = xml.find("class_name=\"qvx::IAggMean\"");
    xml.replace(px, 26, "class_name=\"qvx::IndicatorAggImp\"");
    const size_t base = xml.find("<IndicatorAggImp ");
    const long cls = attrNumber(xml, base, "class_id");
    const long oid = attrNumber(xml, base, "object_id");
    const size_t base_end = xml.find('>', base) + 1;
    const size_t inner_end = xml.find("</IndicatorImp>", base_end) + 15;
    xml.erase(base, inner_end - base);
    xml.erase(xml.find("</IndicatorAggImp>"), 18);
    const std::string align = "<m_need_align>1</m_need_align>";
    xml.replace(xml.find(align), align.size(),
                std::string("<m_need_align>") + (need_align ? "1" : "0") + "</m_need_align>");
    xml = shiftIds(xml, "class_id", false, cls, 1);
    return shiftIds(xml, "object_id", true, oid, 1);
}

}  // namespace cp_archive
