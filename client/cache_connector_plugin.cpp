/*
 * Keeps a process-wide registry from plug-in name to CacheConnectorPlugin, and a separate static
 * table of makers for the built-in plug-ins. setBuiltinPlugin fills the maker table. load then
 * asks makeBuiltin for "local" and "dist" and adds the results, so a maker installed after load is
 * not used by it. factory looks the name up and calls the plug-in's own factory while holding the
 * registry mutex. The destructor closes any library handle a plug-in carries.
 */
#include "client/cache_connector_plugin.h"

#include <dlfcn.h>

#include <map>

#include "common/kestrun_log_message.h"

namespace {

// These are function-local statics, so the maker table and its mutex already exist whenever
// setBuiltinPlugin runs, even during static initialisation.
std::mutex& builtinMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, CacheConnectorPluginRegistry::PluginMaker>& builtinMakers() {
    static std::map<std::string, CacheConnectorPluginRegistry::PluginMaker> makers;
    return makers;
}

// The maker is copied out under the lock and run after the lock is released, so a maker may call
// setBuiltinPlugin without deadlock. A name with no maker gets the base plug-in.
std::shared_ptr<CacheConnectorPlugin> makeBuiltin(const std::string& name) {
    CacheConnectorPluginRegistry::PluginMaker maker;
    {
        std::lock_guard<std::mutex> lock(builtinMutex());
        auto it = builtinMakers().find(name);
        if (it != builtinMakers().end()) {
            maker = it->second;
        }
    }
    return maker ? maker() : std::make_shared<CacheConnectorPlugin>();
}

}  // namespace

CacheConnectorPlugin::~CacheConnectorPlugin() = default;

std::shared_ptr<CacheConnector> CacheConnectorPlugin::factory(
    StringPtr /*typeName*/, std::shared_ptr<CacheConnectorOptions> /*options*/) {
    KLOG(WARNING) << "Should not load with default plugin factory";
    return nullptr;
}

CacheConnectorPluginRegistry::CacheConnectorPluginRegistry() = default;

// Each non-null library handle is closed once and then cleared before the plug-ins are dropped.
CacheConnectorPluginRegistry::~CacheConnectorPluginRegistry() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& [name, plugin] : _plugins) {
        if (plugin && plugin->_libHandle != nullptr) {
            dlclose(plugin->_libHandle);
            plugin->_libHandle = nullptr;
        }
    }
    _plugins.clear();
}

CacheConnectorPluginRegistry& CacheConnectorPluginRegistry::instance() {
    static CacheConnectorPluginRegistry registry;
    return registry;
}

void CacheConnectorPluginRegistry::add(const char* name,
                                       std::shared_ptr<CacheConnectorPlugin> plugin) {
    std::lock_guard<std::mutex> lock(_mutex);
    KVLOG(99) << "Add connector " << name;
    // emplace leaves an existing entry in place, so a second add under the same name is silently
    // ignored.
    _plugins.emplace(name, std::move(plugin));
}

int CacheConnectorPluginRegistry::load(std::shared_ptr<std::vector<StringPtr>> /*names*/,
                                       StringPtr /*location*/) {
    add("local", makeBuiltin("local"));
    add("dist", makeBuiltin("dist"));
    return 0;
}

std::shared_ptr<CacheConnector> CacheConnectorPluginRegistry::factory(
    const StringPtr& typeName, std::shared_ptr<CacheConnectorOptions> options) {
    std::lock_guard<std::mutex> lock(_mutex);
    // A null type name is looked up as the empty string.
    const std::string name = typeName ? *typeName : std::string();
    auto it = _plugins.find(name);
    if (it == _plugins.end() || !it->second) {
        KLOG(WARNING) << "Failed to find connector pluging for " << name << " size "
                      << _plugins.size();
        return nullptr;
    }
    auto connector = it->second->factory(std::make_shared<std::string>(name), std::move(options));
    if (!connector) {
        KLOG(WARNING) << "Failed to create cache connector for " << name;
    }
    return connector;
}

size_t CacheConnectorPluginRegistry::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _plugins.size();
}

void CacheConnectorPluginRegistry::setBuiltinPlugin(const std::string& name, PluginMaker maker) {
    std::lock_guard<std::mutex> lock(builtinMutex());
    builtinMakers()[name] = std::move(maker);
}
