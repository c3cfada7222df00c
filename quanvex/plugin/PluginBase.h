// PluginBase: what every plug-in object gives the host. Slot 0 is the
// virtual destructor, slot 1 the fixed info record. A plug-in library exports
// one C function, createPlugin, that returns a new object or null.
#pragma once

#include "quanvex/exception.h"

#include <string>

namespace qvx {

class QVX_API PluginBase {
public:
    PluginBase() = default;
    virtual ~PluginBase() = default;
    virtual std::string info() const noexcept = 0;
};

}  // namespace qvx

#define QVX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
