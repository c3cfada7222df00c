// The value types a Parameter holds, listed once, and the visit of a held
// value by its type. Everything that handles a parameter value by its type
// (the parameter's support test, comparison and text, the indicator engine,
// the archive record, the rank cache key, the Python binding) goes through
// paramValueAs (ParameterAccessors.h, which Parameter's own getter uses too)
// or visitParamValue, so all of them test the types in the same order and by
// the same rule.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/Datetime.h"
#include "quanvex/KData.h"
#include "quanvex/KQuery.h"
#include "quanvex/Parameter.h"
#include "quanvex/Stock.h"

#include <boost/any.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvx {

template <typename... T>
struct TypeList {};

// In the order every type test goes through them. std::vector<double> is the
// indicators' PriceList.
using ParamValueTypes = TypeList<bool, int, int64_t, double, std::string, Datetime, Stock, Block,
                                 KQuery, KData, std::vector<double>, DatetimeList>;

namespace detail {

template <typename R, typename F, typename Other, typename T, typename... Rest>
R visitParamValueFrom(const boost::any& v, F& f, Other& other, TypeList<T, Rest...>) {
    if (const T* x = paramValueAs<T>(v)) return f(*x);
    if constexpr (sizeof...(Rest) == 0) {
        return other();
    } else {
        return visitParamValueFrom<R>(v, f, other, TypeList<Rest...>{});
    }
}

}  // namespace detail

// f(const T&) with the held value, for the first type of ParamValueTypes
// that v holds; other() when it holds none of them (or nothing). The result
// is other()'s type; f's results are converted to it.
template <typename F, typename Other>
auto visitParamValue(const boost::any& v, F&& f, Other&& other) -> std::invoke_result_t<Other&> {
    using R = std::invoke_result_t<Other&>;
    return detail::visitParamValueFrom<R>(v, f, other, ParamValueTypes{});
}

}  // namespace qvx
