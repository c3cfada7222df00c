// ParamItemRecord: one entry of a Parameter in archive form (class version 1).
//
// The record names the entry, tags its type and holds its value: as a text
// for bool ("0"/"1"), int and int64_t (tag "int64", decimal), double (tag
// "double", boost's lexical-cast text) and std::string; in a member of its
// own for Datetime, Stock, Block, KQuery, KData, the price list and the date
// list. Every record carries all ten members; those its type does not use
// keep their defaults. Items, in order: "name", "type", "value", "stock",
// "block", "query", "kdata", "price_list", "date_list", then "datetime"
// (read only from records of class version 1 or later).
#pragma once

#include "quanvex/serialization/HostValueArchive.h"

#include "quanvex/Block.h"
#include "quanvex/Datetime.h"
#include "quanvex/KData.h"
#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"

#include <boost/any.hpp>

#include <string>
#include <vector>

namespace qvx {

struct QVX_API ParamItemRecord {
    ParamItemRecord();
    // The record of one entry; a value of a type the archive does not know
    // gets the tag and value "Unknown".
    ParamItemRecord(const std::string& name, const boost::any& value);
    ~ParamItemRecord();

    // The entry's value, of the type the tag names; empty for a tag the
    // archive does not know.
    boost::any heldValue() const;

    std::string name;
    std::string type;
    std::string value;
    Datetime datetime;
    Stock stock;
    Block block;
    KQuery query;
    KData kdata;
    std::vector<double> price_list;
    std::vector<Datetime> date_list;

    template <class Archive>
    void save(Archive& ar, const unsigned int version) const {
        namespace bs = boost::serialization;
        ar << bs::make_nvp("name", name);
        ar << bs::make_nvp("type", type);
        ar << bs::make_nvp("value", value);
        ar << bs::make_nvp("stock", stock);
        ar << bs::make_nvp("block", block);
        ar << bs::make_nvp("query", query);
        ar << bs::make_nvp("kdata", kdata);
        ar << bs::make_nvp("price_list", price_list);
        ar << bs::make_nvp("date_list", date_list);
        ar << bs::make_nvp("datetime", datetime);
    }

    template <class Archive>
    void load(Archive& ar, const unsigned int version) {
        namespace bs = boost::serialization;
        serialization::checkClassVersion(version, 1, "qvx::ParamItemRecord");
        serialization::loadString(ar, "name", name);
        serialization::loadString(ar, "type", type);
        serialization::loadString(ar, "value", value);
        ar >> bs::make_nvp("stock", stock);
        ar >> bs::make_nvp("block", block);
        ar >> bs::make_nvp("query", query);
        ar >> bs::make_nvp("kdata", kdata);
        ar >> bs::make_nvp("price_list", price_list);
        ar >> bs::make_nvp("date_list", date_list);
        if (version >= 1) ar >> bs::make_nvp("datetime", datetime);
    }

    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

}  // namespace qvx

BOOST_CLASS_VERSION(qvx::ParamItemRecord, 1)
