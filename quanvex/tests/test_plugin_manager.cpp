// Loading plug-ins by name: the info record, deletion through the virtual
// destructor, and the errors of a missing library.
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace qvx;

namespace {
int liveObjects() {
    void* h = dlopen((std::string(QVX_TEST_PLUGIN_DIR) + "/libqvx_testplugin.so").c_str(),
                     RTLD_NOW | RTLD_NOLOAD);
    if (!h) return -1;
    auto fn = reinterpret_cast<int (*)()>(dlsym(h, "testPluginLiveObjects"));
    int n = fn ? fn() : -1;
    dlclose(h);
    return n;
}
}  // namespace

TEST(PluginManager, LoadsByNameAndDeletesThePlugin) {
    {
        PluginManager pm(QVX_TEST_PLUGIN_DIR);
        PluginBase* p = pm.getPlugin("qvx_testplugin");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(
            p->info(),
            R"({{"name":"testplugin","version": 1.0,"description":"","author":"quanvex.dev"}})");
        EXPECT_EQ(pm.getPlugin("qvx_testplugin"), p);  // one object per name
        EXPECT_EQ(liveObjects(), 1);
    }
    // The manager deleted the object but kept the library loaded.
    EXPECT_EQ(liveObjects(), 0);
}

TEST(PluginManager, DefaultFolderIsTheHostLibraryFolder) {
    PluginManager pm;
    EXPECT_EQ(pm.dir(), std::string(QVX_TEST_PLUGIN_DIR));
}

TEST(PluginManager, UnloadDeletesAndCloses) {
    PluginManager pm(QVX_TEST_PLUGIN_DIR);
    ASSERT_NE(pm.getPlugin("qvx_testplugin"), nullptr);
    EXPECT_EQ(liveObjects(), 1);
    pm.unload("qvx_testplugin");
    EXPECT_LE(liveObjects(), 0);
}

TEST(PluginManager, MissingLibraryGivesNullAndLogs) {
    LogCapture cap;
    PluginManager pm(QVX_TEST_PLUGIN_DIR);
    EXPECT_EQ(pm.getPlugin("no_such_plugin"), nullptr);
    EXPECT_TRUE(cap.contains(spdlog::level::err, "Failed to load plugin"));
    // A library that is not there: most often one not built yet.
    EXPECT_TRUE(cap.contains(spdlog::level::err,
                             "(not built? cmake --build <build folder> --target no_such_plugin "
                             "builds it; scripts/main.sh builds only the plug-ins it runs, "
                             "scripts/test.sh all of them)"));
}
