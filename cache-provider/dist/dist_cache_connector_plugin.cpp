/*
 * Builds a DistCacheConnector with make_shared, so that init can use shared_from_this, and returns
 * null when init does not return 0. `install` registers, under the name "dist", a maker of new
 * plugin objects.
 */
#include "cache-provider/dist/dist_cache_connector_plugin.h"

#include "cache-provider/dist/dist_cache_connector.h"
#include "common/kestrun_log_message.h"

std::shared_ptr<CacheConnector> DistCacheConnectorPlugin::factory(
    StringPtr typeName, std::shared_ptr<CacheConnectorOptions> options) {
    auto connector = std::make_shared<DistCacheConnector>();
    if (connector->init(std::move(options)) != 0) {
        return nullptr;
    }
    KLOG(INFO) << "Successfully init dist cache connector for "
               << (typeName ? *typeName : std::string("<null>"));
    return connector;
}

void DistCacheConnectorPlugin::install() {
    CacheConnectorPluginRegistry::setBuiltinPlugin(
        "dist", [] { return std::make_shared<DistCacheConnectorPlugin>(); });
}
