// ParamItemRecord: an entry of a Parameter in archive form, and back.
#include "quanvex/serialization/ParamItemRecord.h"

#include "quanvex/Parameter.h"
#include "quanvex/serialization/ValueText.h"
#include "quanvex/utilities/ParamValue.h"

#include <boost/lexical_cast.hpp>

#include <string>
#include <utility>

namespace qvx {

namespace {

// Each value type's tag in the record, and where the record keeps its value.
struct FillRecord {
    ParamItemRecord& r;

    void operator()(bool x) const { tag("bool", x ? "1" : "0"); }
    void operator()(int x) const { tag("int64", std::to_string(x)); }
    void operator()(int64_t x) const { tag("int64", std::to_string(x)); }
    void operator()(double x) const { tag("double", serialization::paramDoubleText(x)); }
    void operator()(const std::string& x) const { tag("string", x); }
    void operator()(const Datetime& x) const { keep("Datetime", "", r.datetime, x); }
    void operator()(const Stock& x) const { keep("stock", "stock", r.stock, x); }
    void operator()(const Block& x) const { keep("block", "block", r.block, x); }
    void operator()(const KQuery& x) const { keep("query", "query", r.query, x); }
    void operator()(const KData& x) const { keep("kdata", "kdata", r.kdata, x); }
    void operator()(const std::vector<double>& x) const {
        keep("PriceList", "price_list", r.price_list, x);
    }
    void operator()(const std::vector<Datetime>& x) const {
        keep("DatetimeList", "date_list", r.date_list, x);
    }
    // A listed type without its own form fails to compile instead of
    // converting to another's.
    template <typename T>
    void operator()(const T&) const = delete;

    void tag(const char* type, std::string value) const {
        r.type = type;
        r.value = std::move(value);
    }
    // A value kept in a member of its own: the value text is fixed.
    template <typename T>
    void keep(const char* type, const char* value, T& member, const T& x) const {
        tag(type, value);
        member = x;
    }
};

}  // namespace

ParamItemRecord::ParamItemRecord() = default;
ParamItemRecord::~ParamItemRecord() = default;

ParamItemRecord::ParamItemRecord(const std::string& name_, const boost::any& v) : name(name_) {
    const FillRecord fill{*this};
    visitParamValue(v, fill, [&fill] { fill.tag("Unknown", "Unknown"); });
}

boost::any ParamItemRecord::heldValue() const {
    // Integers come back as int64_t, under the tag "int" as under "int64".
    if (type == "bool") return boost::lexical_cast<bool>(value);
    if (type == "int" || type == "int64") return boost::lexical_cast<int64_t>(value);
    if (type == "double") return serialization::paramDoubleFromText(value);
    if (type == "string") return value;
    if (type == "Datetime") return datetime;
    if (type == "stock") return stock;
    if (type == "block") return block;
    if (type == "query") return query;
    if (type == "kdata") return kdata;
    if (type == "PriceList") return price_list;
    if (type == "DatetimeList") return date_list;
    return boost::any();
}

}  // namespace qvx
