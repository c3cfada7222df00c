// Export keys of a plug-in live as long as the plug-in: a plug-in that carries
// the text-archive bodies and registers a class of its own is loaded, used
// and unloaded; its key goes with it, the host keeps every one of its own,
// and the plug-in can be loaded again.
#include "host_tree.h"

#include "quanvex/plugin/PluginManager.h"
#include "quanvex/serialization/TextArchiveIO.h"

#include <dlfcn.h>

using namespace qvx;
using namespace qvx_test;

namespace {

struct ArchivePlugin {
    explicit ArchivePlugin(const std::string& path) {
        plugin = PluginManager::createFrom(path, &handle);
        if (!plugin) return;
        make = reinterpret_cast<void (*)(Indicator*)>(dlsym(handle, "archivePluginMakeNode"));
        save = reinterpret_cast<void (*)(const Indicator*, std::string*)>(
            dlsym(handle, "archivePluginSaveText"));
        load = reinterpret_cast<void (*)(const std::string*, Indicator*)>(
            dlsym(handle, "archivePluginLoadText"));
    }
    void unload() {
        delete plugin;
        plugin = nullptr;
        dlclose(handle);
    }
    PluginBase* plugin = nullptr;
    void* handle = nullptr;
    void (*make)(Indicator*) = nullptr;
    void (*save)(const Indicator*, std::string*) = nullptr;
    void (*load)(const std::string*, Indicator*) = nullptr;
};

const std::string kPath = std::string(QVX_TEST_PLUGIN_DIR) + "/libqvx_archive_testplugin.so";

}  // namespace

TEST(ArchivePluginKeys, LeaveWithThePluginWhileTheHostKeepsItsOwn) {
    buildArchiveMarket();
    const KData k = getStock("SH600000").getKData(KQueryByIndex(-5));
    std::string saved;
    ArchivePlugin p(kPath);
    ASSERT_TRUE(p.plugin && p.make && p.save && p.load);
    {
        Indicator node;
        p.make(&node);
        node.setParam<int>("plugin_param", 9);
        const Indicator tree = MA(CLOSE(), 2)(k) + node;
        saved = serialization::saveTextArchive(tree);
        // The plug-in's own text bodies write and read the same archive.
        std::string by_plugin;
        p.save(&tree, &by_plugin);
        EXPECT_EQ(by_plugin, saved);
        Indicator got;
        p.load(&saved, &got);
        ASSERT_TRUE(got.getImp()->getRightNode());
        EXPECT_EQ(got.getImp()->getRightNode()->name(), "PLUGIN_NODE");
        EXPECT_EQ(got.getImp()->getRightNode()->getParam<int64_t>("plugin_param"), 9);
        EXPECT_TRUE(sameNode(*got.getImp()->getLeftNode(), *tree.getImp()->getLeftNode()));
        // Host trees through the plug-in's bodies.
        const IndicatorList host = hostTree();
        for (const Indicator& ind : host) {
            if (ind.empty()) continue;
            std::string text;
            p.save(&ind, &text);
            EXPECT_EQ(text, serialization::saveTextArchive(ind));
            Indicator back;
            p.load(&text, &back);
            EXPECT_TRUE(sameNode(*back.getImp(), *ind.getImp()));
        }
        // A newer version of the plug-in's class is refused.
        const std::string key = "20 qvx_test::PluginNode 1 0";
        ASSERT_NE(saved.find(key), std::string::npos) << saved;
        std::string newer = saved;
        newer.replace(newer.find(key), key.size(), "20 qvx_test::PluginNode 1 1");
        try {
            p.load(&newer, &got);
            ADD_FAILURE() << "loaded";
        } catch (const boost::archive::archive_exception& e) {
            EXPECT_STREQ(e.what(), "class version qvx_test::PluginNode");
        }
    }
    // Every object of the plug-in is released before it unloads.
    p.unload();
    EXPECT_EQ(dlopen(kPath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";

    // Its key went with it.
    try {
        Indicator got;
        serialization::loadTextArchive(saved, got);
        ADD_FAILURE() << "loaded without the plug-in";
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::unregistered_class);
    }
    // The host's own classes stay registered, in every kind.
    const IndicatorList host = hostTree();
    for (ArchiveKind kind : allKinds()) {
        const IndicatorList got = roundTrip(kind, host);
        for (size_t i = 0; i < host.size(); ++i) {
            if (!host[i].empty()) {
                EXPECT_TRUE(sameNode(*got[i].getImp(), *host[i].getImp()));
            }
        }
    }

    // Loaded again, the plug-in registers its key again.
    ArchivePlugin again(kPath);
    ASSERT_TRUE(again.plugin);
    {
        Indicator got;
        serialization::loadTextArchive(saved, got);
        EXPECT_EQ(got.getImp()->getRightNode()->name(), "PLUGIN_NODE");
    }
    again.unload();
}
