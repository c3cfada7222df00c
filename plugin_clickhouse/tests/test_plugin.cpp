// The ledgerlink plug-in object as the host sees it: loaded by name, its
// info record, independent objects from createPlugin, and driver factories
// that hand out new, unconnected drivers.
#include "kdata_fixture.h"

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"

#include <dlfcn.h>

using kdata_test::ledgerlink;

namespace {

const char* const kInfo =
    R"({{"name":"ledgerplug","version": 1.0,"description":"","author":"quanvex.dev"}})";

std::string pluginPath() { return qvx::PluginManager().dir() + "/libledgerlink.so"; }

}  // namespace

TEST(LedgerlinkPlugin, LoadsByNameAsDataDriverPlugin) {
    qvx::DataDriverPluginInterface* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    // The manager keeps one object per name.
    EXPECT_EQ(plugin, ledgerlink());
}

TEST(LedgerlinkPlugin, InfoRecordIsTheFixedTextOnEveryCall) {
    auto* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->info(), kInfo);
    EXPECT_EQ(plugin->info(), plugin->info());
}

TEST(LedgerlinkPlugin, EachCreatePluginGivesItsOwnObject) {
    void* h1 = nullptr;
    void* h2 = nullptr;
    qvx::PluginBase* a = qvx::PluginManager::createFrom(pluginPath(), &h1);
    qvx::PluginBase* b = qvx::PluginManager::createFrom(pluginPath(), &h2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    delete a;
    // The other object stays usable.
    auto* data = dynamic_cast<qvx::DataDriverPluginInterface*>(b);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->info(), kInfo);
    EXPECT_NE(data->getKDataDriver(), nullptr);
    delete b;
    // The library stays loaded: the plug-in manager of this process holds it.
}

TEST(LedgerlinkPlugin, KDataDriversAreNewAndUnconnected) {
    auto* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    qvx::KDataDriverPtr a = plugin->getKDataDriver();
    qvx::KDataDriverPtr b = plugin->getKDataDriver();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    for (const auto& d : {a, b}) {
        EXPECT_EQ(d->name(), "clickhouse");
        EXPECT_EQ(d->getParameter().size(), 0u);
        EXPECT_FALSE(d->driverTraitA());
        EXPECT_TRUE(d->driverTraitB());
        EXPECT_TRUE(d->driverTraitC());
        // Without _init there is no connection: the readers give nothing.
        EXPECT_EQ(d->getCount("SH", "600000", qvx::KQuery::DAY), 0u);
        EXPECT_TRUE(d->getKRecordList("SH", "600000", qvx::KQueryByIndex()).empty());
    }
}

TEST(LedgerlinkPlugin, BlockAndBaseInfoDriversAreNewAndUnconnected) {
    auto* plugin = ledgerlink();
    ASSERT_NE(plugin, nullptr);
    qvx::BlockInfoDriverPtr block1 = plugin->getBlockInfoDriver();
    qvx::BaseInfoDriverPtr base1 = plugin->getBaseInfoDriver();
    ASSERT_NE(block1, nullptr);
    ASSERT_NE(base1, nullptr);
    qvx::BlockInfoDriverPtr block2 = plugin->getBlockInfoDriver();
    qvx::BaseInfoDriverPtr base2 = plugin->getBaseInfoDriver();
    EXPECT_NE(block1, block2);
    EXPECT_NE(base1, base2);
    EXPECT_EQ(block1->getParameter().size(), 0u);
    EXPECT_EQ(base1->getParameter().size(), 0u);
}
