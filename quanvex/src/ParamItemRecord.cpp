// ParamItemRecord: an entry of a Parameter in archive form.
#include "quanvex/serialization/ParamItemRecord.h"

#include "quanvex/Parameter.h"
#include "quanvex/serialization/ValueText.h"

namespace qvx {

namespace {

template <typename T>
const T* held(const boost::any& v) {
    return detail::sameType(v.type(), typeid(T)) ? boost::unsafe_any_cast<T>(&v) : nullptr;
}

}  // namespace

ParamItemRecord::ParamItemRecord() = default;
ParamItemRecord::~ParamItemRecord() = default;

ParamItemRecord::ParamItemRecord(const std::string& name_, const boost::any& v) : name(name_) {
    // Types are tested in this order and compared by their names, so values
    // made in another library are recognised too.
    if (auto b = held<bool>(v)) {
        type = "bool";
        value = *b ? "1" : "0";
    } else if (auto i = held<int>(v)) {
        type = "int64";
        value = std::to_string(*i);
    } else if (auto l = held<int64_t>(v)) {
        type = "int64";
        value = std::to_string(*l);
    } else if (auto d = held<double>(v)) {
        type = "double";
        value = serialization::paramDoubleText(*d);
    } else if (auto s = held<std::string>(v)) {
        type = "string";
        value = *s;
    } else if (auto dt = held<Datetime>(v)) {
        type = "Datetime";
        datetime = *dt;
    } else if (auto st = held<Stock>(v)) {
        type = "stock";
        value = "stock";
        stock = *st;
    } else if (auto bl = held<Block>(v)) {
        type = "block";
        value = "block";
        block = *bl;
    } else if (auto q = held<KQuery>(v)) {
        type = "query";
        value = "query";
        query = *q;
    } else if (auto k = held<KData>(v)) {
        type = "kdata";
        value = "kdata";
        kdata = *k;
    } else if (auto p = held<std::vector<double>>(v)) {
        type = "PriceList";
        value = "price_list";
        price_list = *p;
    } else if (auto dl = held<std::vector<Datetime>>(v)) {
        type = "DatetimeList";
        value = "date_list";
        date_list = *dl;
    } else {
        type = "Unknown";
        value = "Unknown";
    }
}

}  // namespace qvx
