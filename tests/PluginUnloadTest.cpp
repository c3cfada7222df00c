// The five plug-ins as the host sees their libraries: each is loaded,
// unloaded and loaded again in one process, and leaves the process each time
// it is unloaded; the host's own archives still work after it left; and its
// dynamic symbol table holds only what the host must reach (createPlugin,
// and boost's serialization records where the plug-in carries archive
// bodies), with no GNU unique symbol, which dlclose would never unload.
#include "archive_test_util.h"
#include "host_tree.h"

#include "quanvex/StockManager.h"
#include "quanvex/plugin/PluginManager.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qvx;
using namespace qvx_test;

struct PluginCase {
    const char* name;
    // The plug-in carries archive bodies of host types and so exports boost's
    // serialization records (qvx_add_plugin ARCHIVE_RECORDS).
    bool archiveRecords;
};

const PluginCase kPlugins[] = {
    {"ledgerlink", true},  {"bulkferry", false}, {"curvepack", true},
    {"yieldsheet", false}, {"colwriter", false},
};

void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

std::string libraryPath(const PluginManager& manager, const std::string& name) {
    return manager.dir() + "/lib" + name + ".so";
}

// Whether the library is mapped into this process, without loading it.
bool mapped(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

struct DynamicSymbol {
    std::string name;  // demangled
    unsigned char binding;
};

std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// The symbols that the library's dynamic symbol table defines, read from its
// file (64-bit ELF): what other libraries of the process can bind to.
std::vector<DynamicSymbol> definedDynamicSymbols(const std::string& path) {
    // One read of the whole file: a plug-in of the sanitizer build has some
    // 100 MB, which a character iterator takes half a minute to copy there.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> file(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in.read(file.data(), static_cast<std::streamsize>(file.size()))) file.clear();
    std::vector<DynamicSymbol> symbols;
    if (file.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << path << " cannot be read";
        return symbols;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    for (size_t s = 0; s < header->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_DYNSYM) continue;
        const char* names = file.data() + sections[sections[s].sh_link].sh_offset;
        const auto* table = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[s].sh_offset);
        for (size_t i = 0; i < sections[s].sh_size / sizeof(Elf64_Sym); ++i) {
            const unsigned char binding = ELF64_ST_BIND(table[i].st_info);
            if (table[i].st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
            symbols.push_back({demangled(names + table[i].st_name), binding});
        }
    }
    return symbols;
}

bool isArchiveRecord(const std::string& name) {
    return name.find("boost::archive::") != std::string::npos ||
           name.find("boost::serialization::") != std::string::npos;
}

class PluginLibrary : public ::testing::TestWithParam<PluginCase> {};

TEST_P(PluginLibrary, UnloadsAndLoadsAgainInOneProcess) {
    const std::string name = GetParam().name;
    PluginManager manager;
    const std::string path = libraryPath(manager, name);
    ASSERT_FALSE(mapped(path));
    std::string info;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first load" : "second load");
        PluginBase* plugin = manager.getPlugin(name);
        ASSERT_NE(plugin, nullptr);
        if (round == 1) info = plugin->info();
        EXPECT_EQ(plugin->info(), info);
        EXPECT_NE(info.find("\"name\""), std::string::npos) << info;
        EXPECT_TRUE(mapped(path));
        manager.unload(name);
        EXPECT_FALSE(mapped(path)) << path << " stays mapped after unload";
    }

    // A plug-in with copies of its own of boost's records of host types would
    // withdraw the host's records when it leaves: the host's indicators could
    // no longer be archived.
    buildArchiveMarket();
    const IndicatorList host = hostTree();
    for (ArchiveKind kind : allKinds()) {
        SCOPED_TRACE(kindName(kind));
        const IndicatorList got = roundTrip(kind, host);
        ASSERT_EQ(got.size(), host.size());
        for (size_t i = 0; i < host.size(); ++i) {
            if (!host[i].empty()) {
                EXPECT_TRUE(sameNode(*got[i].getImp(), *host[i].getImp()));
            }
        }
    }
    StockManager::instance().reset();
}

TEST_P(PluginLibrary, ExportsOnlyWhatTheHostReaches) {
    const std::vector<DynamicSymbol> symbols =
        definedDynamicSymbols(libraryPath(PluginManager(), GetParam().name));
    bool entry = false;
    for (const DynamicSymbol& s : symbols) {
        EXPECT_NE(s.binding, STB_GNU_UNIQUE) << s.name;
        if (s.name == "createPlugin") {
            entry = true;
        } else {
            EXPECT_TRUE(GetParam().archiveRecords && isArchiveRecord(s.name)) << s.name;
        }
    }
    EXPECT_TRUE(entry) << "no createPlugin";
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginLibrary, ::testing::ValuesIn(kPlugins),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
