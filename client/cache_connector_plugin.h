#pragma once

// The cache-connector plug-ins: each namespace connector asks the process-wide registry for a
// block-cache connector of the type named by "client.data-cache.type". The runtime loads the
// built-in plug-ins ("local" and "dist") once at start-up; `factory` may then be called from any
// thread. Every registry operation, the plug-in's own factory included, runs under one mutex, so
// a plug-in's factory must not call back into the registry.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/string_ptr.h"

class CacheConnector;
class CacheConnectorOptions;

class CacheConnectorPlugin {
  public:
    virtual ~CacheConnectorPlugin();
    // Makes and initialises a connector; the base makes none and logs why.
    virtual std::shared_ptr<CacheConnector> factory(StringPtr typeName,
                                                    std::shared_ptr<CacheConnectorOptions> options);

    // The library the plug-in came from; null for plug-ins built into the program.
    void* _libHandle = nullptr;
};

class CacheConnectorPluginRegistry {
  public:
    using PluginMaker = std::function<std::shared_ptr<CacheConnectorPlugin>()>;

    CacheConnectorPluginRegistry();
    virtual ~CacheConnectorPluginRegistry();

    static CacheConnectorPluginRegistry& instance();

    // Registers under `name` unless the name is taken (the first plug-in stays).
    void add(const char* name, std::shared_ptr<CacheConnectorPlugin> plugin);
    // Registers the built-in plug-ins "local" and "dist"; the arguments are not consulted.
    int load(std::shared_ptr<std::vector<StringPtr>> names, StringPtr location);
    // The connector made by the plug-in named `typeName`; null (and a warning) when there is no
    // such plug-in or it made none.
    std::shared_ptr<CacheConnector> factory(const StringPtr& typeName,
                                            std::shared_ptr<CacheConnectorOptions> options);
    size_t size() const;

    // The maker of a built-in plug-in; the cache layers install theirs before the runtime
    // loads. A name without a maker gets the base plug-in, which makes no connector.
    static void setBuiltinPlugin(const std::string& name, PluginMaker maker);

  private:
    std::string _name = "libvornel-cache-provider";
    mutable std::mutex _mutex;
    std::unordered_map<std::string, std::shared_ptr<CacheConnectorPlugin>> _plugins;
};
