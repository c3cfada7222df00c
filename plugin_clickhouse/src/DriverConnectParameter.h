// The connection settings that each ClickHouse driver of this plug-in builds
// in _init from its own parameters.
#pragma once

#include "quanvex/Parameter.h"
#include "quanvex/data/DriverBase.h"

#include <boost/lexical_cast.hpp>

#include <string>

namespace qvx {

// "host", "usr", "pwd" and "db" as text (each default is also written into
// the driver's own parameters), and "port", kept as text by the host, read
// as PortNumber and stored as int. A port that is not a number throws
// boost::bad_lexical_cast.
template <typename PortNumber>
Parameter driverConnectParameter(DriverBase& driver, const std::string& defaultDb) {
    const Parameter& own = driver.getParameter();
    Parameter param;
    param.set<std::string>("host", driver.getParamOrDefault(own, "host", "127.0.0.1"));
    param.set<std::string>("usr", driver.getParamOrDefault(own, "usr", "default"));
    param.set<std::string>("pwd", driver.getParamOrDefault(own, "pwd", ""));
    param.set<std::string>("db", driver.getParamOrDefault(own, "db", defaultDb));
    const std::string port = driver.getParamOrDefault(own, "port", "9000");
    param.set("port", static_cast<int>(boost::lexical_cast<PortNumber>(port)));
    return param;
}

}  // namespace qvx
