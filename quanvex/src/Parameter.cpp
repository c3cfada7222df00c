#include "quanvex/Parameter.h"

#include "quanvex/Block.h"
#include "quanvex/KData.h"
#include "quanvex/indicator/Indicator.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>

namespace qvx {

std::string demangledTypeName(const std::type_info& t) {
    if (detail::sameType(t, typeid(std::string))) return "std::string";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

std::vector<std::string> Parameter::getNameList() const {
    std::vector<std::string> out;
    for (const auto& kv : m_params) out.push_back(kv.first);
    return out;
}

std::string Parameter::type(const std::string& name) const {
    auto it = m_params.find(name);
    return it == m_params.end() ? "void" : demangledTypeName(it->second.type());
}

bool Parameter::support(const boost::any& value) {
    const std::type_info& t = value.type();
    using detail::sameType;
    return sameType(t, typeid(bool)) || sameType(t, typeid(int)) || sameType(t, typeid(int64_t)) ||
           sameType(t, typeid(double)) || sameType(t, typeid(std::string)) ||
           sameType(t, typeid(Datetime)) || sameType(t, typeid(Stock)) ||
           sameType(t, typeid(Block)) || sameType(t, typeid(KQuery)) ||
           sameType(t, typeid(KData)) || sameType(t, typeid(PriceList)) ||
           sameType(t, typeid(DatetimeList));
}

namespace {

template <typename T>
const T* as(const boost::any& v) {
    return detail::sameType(v.type(), typeid(T)) ? boost::unsafe_any_cast<T>(&v) : nullptr;
}

bool sameValue(const boost::any& a, const boost::any& b) {
    if (!detail::sameType(a.type(), b.type())) return false;
    if (auto x = as<bool>(a)) return *x == *as<bool>(b);
    if (auto x = as<int>(a)) return *x == *as<int>(b);
    if (auto x = as<int64_t>(a)) return *x == *as<int64_t>(b);
    if (auto x = as<double>(a)) return *x == *as<double>(b);
    if (auto x = as<std::string>(a)) return *x == *as<std::string>(b);
    if (auto x = as<Datetime>(a)) return *x == *as<Datetime>(b);
    if (auto x = as<Stock>(a)) return *x == *as<Stock>(b);
    if (auto x = as<Block>(a)) return *x == *as<Block>(b);
    if (auto x = as<KQuery>(a)) return *x == *as<KQuery>(b);
    if (auto x = as<KData>(a)) return *x == *as<KData>(b);
    if (auto x = as<PriceList>(a)) return *x == *as<PriceList>(b);
    if (auto x = as<DatetimeList>(a)) return *x == *as<DatetimeList>(b);
    return false;
}

std::string valueText(const boost::any& v) {
    if (auto x = as<bool>(v)) return *x ? "true" : "false";
    if (auto x = as<int>(v)) return std::to_string(*x);
    if (auto x = as<int64_t>(v)) return std::to_string(*x);
    if (auto x = as<double>(v)) return fmt::format("{}", *x);
    if (auto x = as<std::string>(v)) return "\"" + *x + "\"";
    if (auto x = as<Datetime>(v)) return x->str();
    if (auto x = as<Stock>(v)) return x->str();
    if (auto x = as<Block>(v)) return "Block(" + x->category() + ", " + x->name() + ")";
    if (auto x = as<KQuery>(v)) return x->str();
    if (auto x = as<KData>(v)) return "KData(" + x->getStock().market_code() + ")";
    if (auto x = as<PriceList>(v)) return fmt::format("PriceList(size={})", x->size());
    if (auto x = as<DatetimeList>(v)) return fmt::format("DatetimeList(size={})", x->size());
    return demangledTypeName(v.type());
}

}  // namespace

bool Parameter::operator==(const Parameter& other) const {
    if (m_params.size() != other.m_params.size()) return false;
    auto j = other.m_params.begin();
    for (auto i = m_params.begin(); i != m_params.end(); ++i, ++j) {
        if (i->first != j->first || !sameValue(i->second, j->second)) return false;
    }
    return true;
}

std::string Parameter::str() const {
    std::ostringstream os;
    os << "params[";
    bool first = true;
    for (const auto& kv : m_params) {
        if (!first) os << ", ";
        first = false;
        os << kv.first << "(" << demangledTypeName(kv.second.type())
           << "): " << valueText(kv.second);
    }
    os << "]";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Parameter& p) { return os << p.str(); }

}  // namespace qvx
