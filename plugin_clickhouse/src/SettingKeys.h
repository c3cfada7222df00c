// The settings keys that each reader of this plug-in's settings (the three
// drivers, the factor store) knows, and the one warning that names the keys
// it does not know: a key under another name ("user" for "usr", as other
// ClickHouse clients call it) is otherwise left out without a word, and the
// default takes its place. Only the keys are named, never their values
// (passwords).
#pragma once

#include "quanvex/Log.h"
#include "quanvex/Parameter.h"

#include "common_clickhouse/LogText.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The factor store's own setting, given with the base-information settings.
inline constexpr std::string_view kFactorLeaseSettingKey = "factor_lease_timeout";

// Logs one warning naming the keys of `settings` outside `known` and the
// known ones, "The <whose> have keys it does not know, left out ...";
// nothing when every key is known. `whose` names the settings: "K-data
// driver's settings".
inline void warnUnknownSettingKeys(const Parameter& settings, std::string_view whose,
                                   const std::vector<std::string_view>& known) {
    std::string unknown;
    for (const std::string& key : settings.getNameList()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += logText(key);
    }
    if (unknown.empty()) return;
    std::string knownList;
    for (std::string_view key : known) {
        if (!knownList.empty()) knownList += ", ";
        knownList += key;
    }
    QVX_WARN(
        "The {} have keys it does not know, left out (their defaults apply): {}; "
        "it knows {}",
        whose, unknown, knownList);
}

// What every driver of this plug-in reads, with `more` of its own: "type" is
// the host's (the plug-in that made the driver), the others the
// connection's.
inline std::vector<std::string_view> driverSettingKeys(
    std::initializer_list<std::string_view> more = {}) {
    std::vector<std::string_view> keys = {"type",         "host",         "port",
                                          "usr",          "pwd",          "db",
                                          "recv_timeout", "send_timeout", "connect_timeout"};
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

}  // namespace qvx
