// A minimal plug-in for the plug-in manager's tests. It counts its live
// objects, which the tests read through testPluginLiveObjects, and refuses to
// be made while QVX_TEST_PLUGIN_THROW is "std" (a standard exception) or
// "other" (an int), for the tests of the entry point.
#include "quanvex/plugin/PluginBoundary.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

std::atomic<int> g_live{0};

class TestPlugin : public qvx::PluginBase {
public:
    TestPlugin() {
        if (const char* mode = std::getenv("QVX_TEST_PLUGIN_THROW")) {
            if (std::strcmp(mode, "std") == 0) throw std::runtime_error("test plug-in refused");
            if (std::strcmp(mode, "other") == 0) throw 42;
        }
        ++g_live;
    }
    ~TestPlugin() override { --g_live; }
    std::string info() const noexcept override {
        return R"({{"name":"testplugin","version": 1.0,"description":"","author":"quanvex.dev"}})";
    }
};

}  // namespace

QVX_DEFINE_CREATE_PLUGIN(TestPlugin)

QVX_PLUGIN_EXPORT int testPluginLiveObjects() { return g_live.load(); }
