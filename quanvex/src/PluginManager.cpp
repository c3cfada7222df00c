#include "quanvex/plugin/PluginManager.h"

#include "quanvex/Log.h"

#include <dlfcn.h>

#include <cstdlib>

namespace qvx {

namespace {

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
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        QVX_ERROR("Failed to load plugin {}: {}", path, dlerror());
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
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_plugins.find(name);
    if (it != m_plugins.end()) return it->second.plugin;
    Entry e;
    e.plugin = createFrom(m_dir + "/lib" + name + ".so", &e.handle);
    if (!e.plugin) return nullptr;
    m_plugins[name] = e;
    return e.plugin;
}

void PluginManager::unload(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_plugins.find(name);
    if (it == m_plugins.end()) return;
    delete it->second.plugin;
    dlclose(it->second.handle);
    m_plugins.erase(it);
}

}  // namespace qvx
