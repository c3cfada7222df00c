/*
 * Loads plug-ins by name from shared libraries in one folder and keeps one object for each name. A
 * request looks among the objects already held, and otherwise opens the library, calls its
 * createPlugin and stores the result together with the library handle. The map of plug-ins is
 * guarded by a mutex while plug-ins are fetched or unloaded.
 */
#include "quanvex/plugin/PluginManager.h"

#include "quanvex/Log.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvx {

namespace {

// Asks the dynamic linker which binary holds this very function and returns the folder of that
// file: /opt/qvx/libcore.so gives /opt/qvx. Without an answer, or without a slash in it, the
// current folder is used.
std::string libraryFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) && info.dli_fname) {
        std::string path(info.dli_fname);
        auto slash = path.rfind('/');
        if (slash != std::string::npos) return path.substr(0, slash);
    }
    return ".";
}

using CreateFn = PluginBase* (*)();

}  // namespace

PluginManager::PluginManager(const std::string& dir) : m_dir(dir) {
    if (m_dir.empty()) {
        const char* env = std::getenv("QVX_PLUGIN_PATH");
        // A variable that is set but empty counts as not set.
        m_dir = env && *env ? env : libraryFolder();
    }
}

PluginManager::~PluginManager() {
    // Plug-in objects are deleted; the libraries stay loaded, since objects
    // they handed out may still live.
    for (auto& kv : m_plugins) delete kv.second.plugin;
}

PluginBase* PluginManager::createFrom(const std::string& path, void** handle) {
    *handle = nullptr;
    // RTLD_NOW resolves all functions here, so a missing symbol fails the load and not some later
    // call. RTLD_LOCAL keeps the plug-in's symbols from being used by libraries loaded after it.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message once read, so the text is kept for both reports below.
        const std::string why = dlerror();
        // A library that is not there was most often not built: the main
        // job builds only the plug-ins it runs.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            const std::string file = std::filesystem::path(path).filename().string();
            std::string name = file;
            // Turns the file name back into the plug-in name: libfoo.so becomes foo.
            if (name.rfind("lib", 0) == 0) name.erase(0, 3);
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
                name.erase(name.size() - 3);
            }
            QVX_ERROR(
                "Failed to load plugin {}: {} (not built? cmake --build <build folder> --target "
                "{} builds it; scripts/main.sh builds only the plug-ins it runs, "
                "scripts/test.sh all of them)",
                path, why, name);
            return nullptr;
        }
        QVX_ERROR("Failed to load plugin {}: {}", path, why);
        return nullptr;
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(h, "createPlugin"));
    if (!create) {
        QVX_ERROR("Plugin {} has no createPlugin: {}", path, dlerror());
        dlclose(h);
        return nullptr;
    }
    PluginBase* plugin = create();
    if (!plugin) {
        QVX_ERROR("createPlugin of {} returned null", path);
        dlclose(h);
        return nullptr;
    }
    *handle = h;
    return plugin;
}

PluginBase* PluginManager::getPlugin(const std::string& name) {
    // Held through the whole load, so two threads asking for the same name cannot create it twice.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_plugins.find(name);
    if (it != m_plugins.end()) return it->second.plugin;
    Entry e;
    e.plugin = createFrom(m_dir + "/lib" + name + ".so", &e.handle);
    // A failure is not stored, so the next request tries the library again.
    if (!e.plugin) return nullptr;
    m_plugins[name] = e;
    return e.plugin;
}

void PluginManager::unload(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_plugins.find(name);
    if (it == m_plugins.end()) return;
    // The object's destructor is code inside the library, so the object goes before the library is
    // closed. Pointers that getPlugin gave out for this name are dead afterwards.
    delete it->second.plugin;
    dlclose(it->second.handle);
    m_plugins.erase(it);
}

}  // namespace qvx
