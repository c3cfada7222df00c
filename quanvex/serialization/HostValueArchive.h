// Archive bodies of the host values that indicators carry: Stock, Block,
// KQuery, KData and Datetime, for every archive kind.
//
// A value is saved from the host's accessors and loaded back through the
// host's own factories, so a stock is looked up by its market code, a K query
// is rebuilt by its type, and K data is built again from its stock and query
// through the host's data access (its bars are not archived; loading an
// archive can make the host read data). Items, in order:
//   Stock     "market_code"
//   Block     "category", "name", "stock_list" (boost's vector of Stock)
//   KQuery    "queryType", "kType", "recoverType", then for a DATE query the
//             unsigned date numbers "start" and "end", for an INDEX query the
//             signed positions "start" and "end", for any other type nothing
//   KData     "stock", "query"
//   Datetime  "datetime" (the text of Datetime::str)
// All five have class version 0 (a newer one is refused) and are never saved
// through a pointer.
#pragma once

#include "quanvex/serialization/BoostSerialization.h"

#include "quanvex/Block.h"
#include "quanvex/Datetime.h"
#include "quanvex/KData.h"
#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boost::serialization {

// ---- Stock ---------------------------------------------------------------------

template <class Archive>
void save(Archive& ar, const qvx::Stock& stock, const unsigned int) {
    std::string market_code = stock.isNull() ? std::string() : stock.market_code();
    ar << make_nvp("market_code", market_code);
}

template <class Archive>
void load(Archive& ar, qvx::Stock& stock, const unsigned int version) {
    qvx::serialization::checkClassVersion(version, 0, "qvx::Stock");
    std::string market_code;
    qvx::serialization::loadString(ar, "market_code", market_code);
    stock = qvx::getStock(market_code);
}

template <class Archive>
void serialize(Archive& ar, qvx::Stock& stock, const unsigned int version) {
    split_free(ar, stock, version);
}

// ---- Block ---------------------------------------------------------------------

template <class Archive>
void save(Archive& ar, const qvx::Block& block, const unsigned int) {
    std::string category = block.category();
    std::string name = block.name();
    std::vector<qvx::Stock> stock_list;
    stock_list.reserve(block.size());
    for (auto it = block.begin(); it != block.end(); ++it) stock_list.push_back(it->second);
    ar << make_nvp("category", category);
    ar << make_nvp("name", name);
    ar << make_nvp("stock_list", stock_list);
}

template <class Archive>
void load(Archive& ar, qvx::Block& block, const unsigned int version) {
    qvx::serialization::checkClassVersion(version, 0, "qvx::Block");
    std::string category, name;
    std::vector<qvx::Stock> stock_list;
    qvx::serialization::loadString(ar, "category", category);
    qvx::serialization::loadString(ar, "name", name);
    ar >> make_nvp("stock_list", stock_list);
    // An archive of an empty block leaves the target as it is.
    if (category.empty() && name.empty() && stock_list.empty()) return;
    block.category(category);
    block.name(name);
    for (const auto& stock : stock_list) block.add(stock);
}

template <class Archive>
void serialize(Archive& ar, qvx::Block& block, const unsigned int version) {
    split_free(ar, block, version);
}

// ---- KQuery --------------------------------------------------------------------

template <class Archive>
void save(Archive& ar, const qvx::KQuery& query, const unsigned int) {
    std::string queryType = qvx::KQuery::getQueryTypeName(query.queryType());
    std::string kType = qvx::KQuery::getKTypeName(query.kType());
    std::string recoverType = qvx::KQuery::getRecoverTypeName(query.recoverType());
    ar << make_nvp("queryType", queryType);
    ar << make_nvp("kType", kType);
    ar << make_nvp("recoverType", recoverType);
    if (query.queryType() == qvx::KQuery::DATE) {
        uint64_t start = query.startDatetime().number();
        uint64_t end = query.endDatetime().number();
        ar << make_nvp("start", start);
        ar << make_nvp("end", end);
    } else if (query.queryType() == qvx::KQuery::INDEX) {
        int64_t start = query.start();
        int64_t end = query.end();
        ar << make_nvp("start", start);
        ar << make_nvp("end", end);
    }
}

template <class Archive>
void load(Archive& ar, qvx::KQuery& query, const unsigned int version) {
    qvx::serialization::checkClassVersion(version, 0, "qvx::KQuery");
    std::string queryType, kType, recoverType;
    qvx::serialization::loadString(ar, "queryType", queryType);
    qvx::serialization::loadString(ar, "kType", kType);
    qvx::serialization::loadString(ar, "recoverType", recoverType);
    const qvx::KQuery::QueryType qtype = qvx::KQuery::getQueryTypeEnum(queryType);
    const qvx::KQuery::KType ktype = qvx::KQuery::getKTypeEnum(kType);
    const qvx::KQuery::RecoverType rtype = qvx::KQuery::getRecoverTypeEnum(recoverType);
    if (qtype == qvx::KQuery::DATE) {
        uint64_t start = 0, end = 0;
        ar >> make_nvp("start", start);
        ar >> make_nvp("end", end);
        query = qvx::KQueryByDate(qvx::Datetime(start), qvx::Datetime(end), ktype, rtype);
    } else if (qtype == qvx::KQuery::INDEX) {
        int64_t start = 0, end = 0;
        ar >> make_nvp("start", start);
        ar >> make_nvp("end", end);
        query = qvx::KQuery(start, end, ktype, rtype, qvx::KQuery::INDEX);
    }
}

template <class Archive>
void serialize(Archive& ar, qvx::KQuery& query, const unsigned int version) {
    split_free(ar, query, version);
}

// ---- KData ---------------------------------------------------------------------

template <class Archive>
void save(Archive& ar, const qvx::KData& kdata, const unsigned int) {
    qvx::Stock stock = kdata.getStock();
    qvx::KQuery query = kdata.getQuery();
    ar << make_nvp("stock", stock);
    ar << make_nvp("query", query);
}

template <class Archive>
void load(Archive& ar, qvx::KData& kdata, const unsigned int version) {
    qvx::serialization::checkClassVersion(version, 0, "qvx::KData");
    qvx::Stock stock;
    qvx::KQuery query;
    ar >> make_nvp("stock", stock);
    ar >> make_nvp("query", query);
    // A recover type that is not computed is refused when values are
    // computed from the K data, not here.
    kdata = stock.isNull() ? qvx::KData() : qvx::KData::fromArchive(stock, query);
}

template <class Archive>
void serialize(Archive& ar, qvx::KData& kdata, const unsigned int version) {
    split_free(ar, kdata, version);
}

// ---- Datetime ------------------------------------------------------------------

template <class Archive>
void save(Archive& ar, const qvx::Datetime& d, const unsigned int) {
    std::string datetime = d.str();
    ar << make_nvp("datetime", datetime);
}

template <class Archive>
void load(Archive& ar, qvx::Datetime& d, const unsigned int version) {
    qvx::serialization::checkClassVersion(version, 0, "qvx::Datetime");
    std::string datetime;
    qvx::serialization::loadString(ar, "datetime", datetime);
    d = qvx::Datetime(datetime);
}

template <class Archive>
void serialize(Archive& ar, qvx::Datetime& d, const unsigned int version) {
    split_free(ar, d, version);
}

}  // namespace boost::serialization
