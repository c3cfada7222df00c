// What the three driver bases share: a name and the driver's own Parameter,
// which the host fills before it calls _init.
#pragma once

#include "quanvex/Parameter.h"

#include <string>

namespace qvx {

class QVX_API DriverBase {
public:
    explicit DriverBase(const std::string& name) : m_name(name) {}
    virtual ~DriverBase() = default;

    const std::string& name() const { return m_name; }
    const Parameter& getParameter() const { return m_params; }
    void setParameter(const Parameter& p) { m_params = p; }
    template <typename T>
    void setParam(const std::string& name, const T& value) {
        m_params.set<T>(name, value);
    }
    template <typename T>
    T getParam(const std::string& name) const {
        return m_params.get<T>(name);
    }

    // The setting under key (from other, else the default) as text; it is
    // stored in this driver's own parameters.
    std::string getParamOrDefault(const Parameter& other, const std::string& key,
                                  const std::string& def) {
        return qvx::getParamOrDefault(m_params, other, key, def);
    }

protected:
    std::string m_name;
    Parameter m_params;
};

}  // namespace qvx
