// A minimal plug-in for the plug-in manager's tests. It counts its live
// objects in the environment of the process, which the tests read.
#include "quanvex/plugin/PluginBase.h"

#include <atomic>
#include <stdexcept>

namespace {

std::atomic<int> g_live{0};

class TestPlugin : public qvx::PluginBase {
public:
    TestPlugin() { ++g_live; }
    ~TestPlugin() override { --g_live; }
    std::string info() const noexcept override {
        return R"({{"name":"testplugin","version": 1.0,"description":"","author":"quanvex.dev"}})";
    }
};

}  // namespace

QVX_PLUGIN_EXPORT qvx::PluginBase* createPlugin() {
    try {
        return new TestPlugin();
    } catch (...) {
        return nullptr;
    }
}

QVX_PLUGIN_EXPORT int testPluginLiveObjects() { return g_live.load(); }
