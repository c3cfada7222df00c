// ParamItemRecord: an entry of a Parameter in archive form, and back.
#include "quanvex/serialization/ParamItemRecord.h"

#include "quanvex/Parameter.h"
#include "quanvex/serialization/ValueText.h"
#include "quanvex/utilities/ParamValue.h"

#include <boost/lexical_cast.hpp>

#include <string>
#include <tuple>
#include <type_traits>

namespace qvx {

namespace {

// A value kept as the record's value text, under its tag.
template <typename T>
struct TextForm {
    using Type = T;
    const char* tag;
    std::string (*toText)(const T&);
    T (*fromText)(const std::string&);
};

// A value kept in a member of its own, under its tag: the value text is fixed.
template <typename T>
struct MemberForm {
    using Type = T;
    const char* tag;
    const char* text;
    T ParamItemRecord::*member;
};

template <typename T>
T castFromText(const std::string& s) {
    return boost::lexical_cast<T>(s);
}

using Forms =
    std::tuple<TextForm<bool>, TextForm<int64_t>, TextForm<double>, TextForm<std::string>,
               MemberForm<Datetime>, MemberForm<Stock>, MemberForm<Block>, MemberForm<KQuery>,
               MemberForm<KData>, MemberForm<std::vector<double>>, MemberForm<DatetimeList>>;

// Each value type's tag in the record, and where the record keeps its value:
// the one table that both writing and reading a record go through.
constexpr Forms kForms{
    TextForm<bool>{"bool", [](const bool& x) { return std::string(x ? "1" : "0"); },
                   castFromText<bool>},
    TextForm<int64_t>{"int64", [](const int64_t& x) { return std::to_string(x); },
                      castFromText<int64_t>},
    TextForm<double>{"double", [](const double& x) { return serialization::paramDoubleText(x); },
                     [](const std::string& s) { return serialization::paramDoubleFromText(s); }},
    TextForm<std::string>{"string", [](const std::string& x) { return x; },
                          [](const std::string& s) { return s; }},
    MemberForm<Datetime>{"Datetime", "", &ParamItemRecord::datetime},
    MemberForm<Stock>{"stock", "stock", &ParamItemRecord::stock},
    MemberForm<Block>{"block", "block", &ParamItemRecord::block},
    MemberForm<KQuery>{"query", "query", &ParamItemRecord::query},
    MemberForm<KData>{"kdata", "kdata", &ParamItemRecord::kdata},
    MemberForm<std::vector<double>>{"PriceList", "price_list", &ParamItemRecord::price_list},
    MemberForm<DatetimeList>{"DatetimeList", "date_list", &ParamItemRecord::date_list},
};

// The tag that older records give integers; they come back as int64_t, as
// under "int64".
constexpr const char* kOldIntTag = "int";

template <typename T, typename Table>
struct HasForm;
template <typename T, typename... F>
struct HasForm<T, std::tuple<F...>> : std::disjunction<std::is_same<T, typename F::Type>...> {};

template <typename T>
void write(const TextForm<T>& form, const T& x, ParamItemRecord& r) {
    r.type = form.tag;
    r.value = form.toText(x);
}

template <typename T>
void write(const MemberForm<T>& form, const T& x, ParamItemRecord& r) {
    r.type = form.tag;
    r.value = form.text;
    r.*form.member = x;
}

template <typename T>
boost::any read(const TextForm<T>& form, const ParamItemRecord& r) {
    return form.fromText(r.value);
}

template <typename T>
boost::any read(const MemberForm<T>& form, const ParamItemRecord& r) {
    return r.*form.member;
}

// Fills r from a value of a listed type; an int is kept as an int64_t. A
// listed type without a form fails to compile instead of converting to
// another's.
template <typename T>
void fill(ParamItemRecord& r, const T& x) {
    using Kept = std::conditional_t<std::is_same_v<T, int>, int64_t, T>;
    static_assert(HasForm<Kept, Forms>::value, "a parameter value type without an archive form");
    std::apply(
        [&](const auto&... form) {
            auto one = [&](const auto& f) {
                if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, Kept>) {
                    write(f, static_cast<const Kept&>(x), r);
                }
            };
            (one(form), ...);
        },
        kForms);
}

}  // namespace

ParamItemRecord::ParamItemRecord() = default;
ParamItemRecord::~ParamItemRecord() = default;

ParamItemRecord::ParamItemRecord(const std::string& name_, const boost::any& v) : name(name_) {
    visitParamValue(
        v, [this](const auto& x) { fill(*this, x); },
        [this] {
            type = "Unknown";
            value = "Unknown";
        });
}

boost::any ParamItemRecord::heldValue() const {
    const std::string& tag = type == kOldIntTag ? std::get<TextForm<int64_t>>(kForms).tag : type;
    boost::any held;
    std::apply(
        [&](const auto&... form) {
            // The first form with the tag; none for a tag the archive does not know.
            (void)((tag == form.tag ? (held = read(form, *this), true) : false) || ...);
        },
        kForms);
    return held;
}

}  // namespace qvx
