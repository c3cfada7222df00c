// PluginManager: opens plug-in libraries by name (lib<name>.so) with
// RTLD_NOW, asks createPlugin for the plug-in object and owns it. A library
// stays loaded until unload() is called, because drivers, writers and
// indicators handed out by a plug-in keep their code in it.
#pragma once

#include "quanvex/plugin/PluginBase.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qvx {

class QVX_API PluginManager {
public:
    // Plug-ins are looked for in dir; empty means the folder of libquanvex
    // itself, or $QVX_PLUGIN_PATH when that is set.
    explicit PluginManager(const std::string& dir = "");
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // The plug-in object of that name, loaded on first use; null, with an
    // error logged, when the library or its entry point is missing, or
    // createPlugin gave null.
    PluginBase* getPlugin(const std::string& name);
    template <typename T>
    T* getPlugin(const std::string& name) {
        return dynamic_cast<T*>(getPlugin(name));
    }
    // Deletes the plug-in object and closes its library. Only call it once
    // every object the plug-in handed out is gone.
    void unload(const std::string& name);

    const std::string& dir() const { return m_dir; }

    // Loads a library and calls createPlugin without keeping anything: the
    // caller owns the object and the handle (for tests).
    static PluginBase* createFrom(const std::string& path, void** handle);

private:
    struct Entry {
        void* handle = nullptr;
        PluginBase* plugin = nullptr;
    };
    std::string m_dir;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_plugins;
};

}  // namespace qvx
