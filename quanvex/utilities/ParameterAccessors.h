// The typed accessors of Parameter. They are host-header templates: each
// library that includes them gets its own instances.
#pragma once

// Parameter.h includes this file after the class; included first, this file
// brings the class in before its definitions.
#include "quanvex/Parameter.h"

#include <boost/any.hpp>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace qvx {

namespace detail {

// Types compare by the names that the run-time type information gives them,
// so values stored by one library are read by another.
inline bool sameType(const std::type_info& a, const std::type_info& b) {
    return a == b || std::strcmp(a.name(), b.name()) == 0;
}

inline bool isIntegerKind(const std::type_info& t) {
    return sameType(t, typeid(int)) || sameType(t, typeid(int64_t));
}

}  // namespace detail

// The value held as a T, or nullptr when v holds another type. Types compare
// by name (detail::sameType), so a value stored by one library is read by
// another.
template <typename T>
const T* paramValueAs(const boost::any& v) noexcept {
    return detail::sameType(v.type(), typeid(T)) ? boost::unsafe_any_cast<T>(&v) : nullptr;
}

template <typename ValueType>
void Parameter::set(const std::string& name, const ValueType& value) {
    if constexpr (std::is_same_v<ValueType, int>) {
        set(name, static_cast<int>(value));  // the integer form
        return;
    }
    auto it = m_params.find(name);
    if (it != m_params.end()) {
        const std::type_info& held = it->second.type();
        if (!detail::sameType(held, typeid(ValueType)) &&
            !(detail::isIntegerKind(held) && detail::isIntegerKind(typeid(ValueType)))) {
            throw std::logic_error("Mismatching type! need type " + demangledTypeName(held) +
                                   " but value type is " + demangledTypeName(typeid(ValueType)));
        }
        it->second = value;
        return;
    }
    boost::any boxed(value);
    if (!support(boxed)) {
        throw std::logic_error("Unsuport Type! input valut type: " +
                               demangledTypeName(typeid(ValueType)));
    }
    m_params[name] = std::move(boxed);
}

inline void Parameter::set(const std::string& name, int value) {
    auto it = m_params.find(name);
    if (it == m_params.end()) {
        m_params[name] = value;
        return;
    }
    if (!detail::isIntegerKind(it->second.type())) {
        throw std::logic_error("Mismatching type! need type int or int64_t, but value type is " +
                               demangledTypeName(typeid(int)));
    }
    it->second = static_cast<int64_t>(value);
}

inline void Parameter::setWidened(const std::string& name, int value) {
    auto it = m_params.find(name);
    if (it != m_params.end() && !detail::isIntegerKind(it->second.type())) {
        throw std::logic_error("Mismatching type! need type int or int64_t, but value type is " +
                               demangledTypeName(typeid(int)));
    }
    m_params[name] = static_cast<int64_t>(value);
}

inline void Parameter::set(const std::string& name, std::string&& value) {
    auto it = m_params.find(name);
    if (it != m_params.end() && !detail::sameType(it->second.type(), typeid(std::string))) {
        throw std::logic_error("Mismatching type! need type " +
                               demangledTypeName(it->second.type()) + " but value type is " +
                               demangledTypeName(typeid(std::string)));
    }
    // A string is always supported.
    m_params[name] = std::move(value);
}

template <typename ValueType>
ValueType Parameter::get(const std::string& name) const {
    auto it = m_params.find(name);
    if (it == m_params.end()) {
        throw std::out_of_range("out_of_range in Parameter::get : " + name);
    }
    const boost::any& v = it->second;
    if constexpr (std::is_same_v<ValueType, int>) {
        if (const int* x = paramValueAs<int>(v)) return *x;
        if (const int64_t* x = paramValueAs<int64_t>(v)) return static_cast<int>(*x);
        throw std::runtime_error("failed conversion param: " + name);
    } else if constexpr (std::is_same_v<ValueType, int64_t>) {
        if (const int64_t* x = paramValueAs<int64_t>(v)) return *x;
        if (const int* x = paramValueAs<int>(v)) return *x;
        throw boost::bad_any_cast();
    } else {
        if (const ValueType* x = paramValueAs<ValueType>(v)) return *x;
        throw std::runtime_error("failed conversion param: " + name);
    }
}

// Gives a driver's text setting its default: the value under the key in
// other, or the default, is stored in own, and own's value is returned.
inline std::string getParamOrDefault(Parameter& own, const Parameter& other, const std::string& key,
                                     const std::string& def) {
    if (other.have(key)) {
        own.set<std::string>(key, other.get<std::string>(key));
    } else {
        own.set<std::string>(key, def);
    }
    return own.get<std::string>(key);
}

}  // namespace qvx
