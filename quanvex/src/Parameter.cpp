/*
 * Turns the type-erased values of a Parameter into type names, text and equality. Values go
 * through visitParamValue, which hands a listed type to a typed callable and leaves the others to
 * a fallback: support returns false there, comparison counts them as unequal, and str prints their
 * type name. The names come from demangledTypeName, which type and str share.
 */
#include "quanvex/Parameter.h"

#include "quanvex/Block.h"
#include "quanvex/KData.h"
#include "quanvex/indicator/Indicator.h"
#include "quanvex/utilities/ParamValue.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <type_traits>

namespace qvx {

std::string demangledTypeName(const std::type_info& t) {
    // Demangling would spell out the basic_string template with its arguments, so strings get
    // their short name here.
    if (detail::sameType(t, typeid(std::string))) return "std::string";
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
    // mangled name is returned.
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
    return visitParamValue(
        value, [](const auto&) { return true; }, [] { return false; });
}

namespace {

// Values of one type are equal by their operator==.
bool sameValue(const boost::any& a, const boost::any& b) {
    // The types must match before the visit, as the dereference below needs b to hold a T. An int
    // 1 and a double 1.0 are therefore unequal.
    if (!detail::sameType(a.type(), b.type())) return false;
    return visitParamValue(
        a,
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return x == *paramValueAs<T>(b);
        },
        [] { return false; });
}

// The text of a value in Parameter::str(), by its type.
struct ValueText {
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(int x) const { return std::to_string(x); }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    // fmt writes the shortest digits that read back as the same double, where std::to_string would
    // keep six decimals and turn 1e-7 into 0.000000.
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(const std::string& x) const { return "\"" + x + "\""; }
    std::string operator()(const Datetime& x) const { return x.str(); }
    std::string operator()(const Stock& x) const { return x.str(); }
    std::string operator()(const Block& x) const {
        return "Block(" + x.category() + ", " + x.name() + ")";
    }
    std::string operator()(const KQuery& x) const { return x.str(); }
    std::string operator()(const KData& x) const {
        return "KData(" + x.getStock().market_code() + ")";
    }
    std::string operator()(const PriceList& x) const {
        return fmt::format("PriceList(size={})", x.size());
    }
    std::string operator()(const DatetimeList& x) const {
        return fmt::format("DatetimeList(size={})", x.size());
    }
    // A listed type without its own text fails to compile instead of
    // converting to another's.
    template <typename T>
    std::string operator()(const T&) const = delete;
};

std::string valueText(const boost::any& v) {
    return visitParamValue(v, ValueText{}, [&v] { return demangledTypeName(v.type()); });
}

}  // namespace

bool Parameter::operator==(const Parameter& other) const {
    // Equal sizes let j advance in step with i without passing the end. Entries are paired by
    // position, so a name held by one side only shows up as a key mismatch.
    if (m_params.size() != other.m_params.size()) return false;
    auto j = other.m_params.begin();
    for (auto i = m_params.begin(); i != m_params.end(); ++i, ++j) {
        if (i->first != j->first || !sameValue(i->second, j->second)) return false;
    }
    return true;
}

// A single int n of 5 gives params[n(int): 5], and no entries give params[].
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
