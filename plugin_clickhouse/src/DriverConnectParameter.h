// The connection settings that each ClickHouse driver of this plug-in builds
// in _init from its own parameters.
#pragma once

#include "quanvex/Parameter.h"
#include "quanvex/data/DriverBase.h"
#include "quanvex/exception.h"

#include <boost/lexical_cast.hpp>

#include <string>

namespace qvx {

// A time-out setting of the driver, in whole seconds: an int, or a text of
// digits as the host keeps its settings ("300"); 0 for a socket time-out
// waits without end. The default (300 for the socket time-outs) is written
// into the driver's own parameters as text when the key is absent. A text
// that is not a number throws boost::bad_lexical_cast, a negative number
// qvx::exception.
inline int driverTimeoutSeconds(DriverBase& driver, const std::string& key,
                                const char* def = "300") {
    const Parameter& own = driver.getParameter();
    int seconds = 0;
    bool isInteger = false;
    if (own.have(key)) {
        try {
            seconds = own.get<int>(key);  // an int64_t value counts too
            isInteger = true;
        } catch (const std::exception&) {
            // Not an integer: read as text below, which says what is wrong.
        }
    }
    if (!isInteger) seconds = boost::lexical_cast<int>(driver.getParamOrDefault(own, key, def));
    QVX_CHECK(seconds >= 0, "{} is a number of seconds, 0 or more, not {}!", key, seconds);
    return seconds;
}

// "host", "usr", "pwd" and "db" as text (each default is also written into
// the driver's own parameters), and "port", kept as text by the host, read
// as PortNumber and stored as int. A port that is not a number throws
// boost::bad_lexical_cast. "recv_timeout" and "send_timeout" are the
// connection's socket time-outs in whole seconds (driverTimeoutSeconds), so
// that a server that stays silent fails a query instead of holding it;
// "connect_timeout" (default 20, 0 for not at all) is how long a connect
// that the server refuses or cuts is tried again, so that a server that
// restarts is ridden out.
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
    param.set("recv_timeout", driverTimeoutSeconds(driver, "recv_timeout"));
    param.set("send_timeout", driverTimeoutSeconds(driver, "send_timeout"));
    param.set("connect_timeout", driverTimeoutSeconds(driver, "connect_timeout", "20"));
    return param;
}

}  // namespace qvx
