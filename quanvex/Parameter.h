// Parameter: the host's ordered map from names to values of any supported
// type. The typed accessors are templates of the host headers
// (quanvex/utilities/ParameterAccessors.h), so every library carries its own
// instances; the rules are the same everywhere.
#pragma once

#include "quanvex/exception.h"
#include "quanvex/serialization/Access.h"

#include <boost/any.hpp>

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace qvx {

// The readable name of a run-time type ("int", "double", "std::string").
QVX_API std::string demangledTypeName(const std::type_info& t);

class QVX_API Parameter {
public:
    using param_map_t = std::map<std::string, boost::any>;
    using iterator = param_map_t::const_iterator;

    Parameter() = default;
    Parameter(const Parameter&) = default;
    Parameter(Parameter&&) noexcept = default;
    Parameter& operator=(const Parameter&) = default;
    Parameter& operator=(Parameter&&) noexcept = default;

    bool have(const std::string& name) const noexcept { return m_params.count(name) > 0; }
    size_t size() const noexcept { return m_params.size(); }
    iterator begin() const { return m_params.begin(); }
    iterator end() const { return m_params.end(); }
    std::vector<std::string> getNameList() const;
    // The readable type name of a stored value; "void" when absent.
    std::string type(const std::string& name) const;

    // Whether the host accepts values of this value's type under a new name.
    static bool support(const boost::any& value);

    // Store under a name: the type of the first value stays, except that int
    // and int64_t may replace each other.
    template <typename ValueType>
    void set(const std::string& name, const ValueType& value);
    void set(const std::string& name, int value);
    void set(const std::string& name, std::string&& value);
    void set(const std::string& name, const char* value) { set(name, std::string(value)); }
    // Stores an int widened to int64_t, whether the name is new or not.
    void setWidened(const std::string& name, int value);

    template <typename ValueType>
    ValueType get(const std::string& name) const;

    // Values compared by type and value; types the host cannot compare
    // count as different.
    bool operator==(const Parameter& other) const;
    bool operator!=(const Parameter& other) const { return !(*this == other); }

    std::string str() const;

    // Direct access to the map, for the accessors and the archives.
    const param_map_t& map() const { return m_params; }
    param_map_t& map() { return m_params; }

private:
    // The archive bodies (quanvex/serialization/ParameterArchive.h).
    friend class boost::serialization::access;
    template <class Archive>
    void save(Archive& ar, const unsigned int version) const;
    template <class Archive>
    void load(Archive& ar, const unsigned int version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()

    param_map_t m_params;
};

QVX_API std::ostream& operator<<(std::ostream& os, const Parameter& p);

}  // namespace qvx

#include "quanvex/utilities/ParameterAccessors.h"
