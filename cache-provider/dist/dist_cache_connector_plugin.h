#pragma once

// The plug-in that makes the "dist" cache connector for the plug-in registry: each factory call
// makes a new DistCacheConnector, owned by a shared pointer before its init runs, and hands it
// back initialised but not started (the namespace connector starts it). Holds no state.

#include <memory>

#include "client/cache_connector.h"
#include "client/cache_connector_plugin.h"

class DistCacheConnectorPlugin : public CacheConnectorPlugin {
  public:
    // A new initialised connector; null when its init fails.
    std::shared_ptr<CacheConnector> factory(
        StringPtr typeName, std::shared_ptr<CacheConnectorOptions> options) override;

    // Installs this plug-in as the registry's built-in "dist"; the runtime then loads it.
    static void install();
};
