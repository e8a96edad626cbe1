/*
 * Builds and runs one namespace connector: the constructor makes the namespace RPC client and, for
 * a local connector, the storage client; init makes the timer; start starts the clients, the timer
 * and then the cache connector chosen by the configured cache type; stop swaps the clients and
 * timer out and stops them. handleMutex guards the handle fields, and every getter returns a copy
 * taken under it, while stateMutex serialises start and stop. Calls that start or stop a handle
 * run after handleMutex is released, so getters never wait on them.
 */
#include "client/namespace_connector.h"

#include "client/cache_connector.h"
#include "client/cache_connector_plugin.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/service_rpc_client.h"
#include "common/kestrun_configuration.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

// A null address is stored as an empty string, so later code can read *nsRpcAddress without a null
// check.
NamespaceConnector::NamespaceConnector(std::shared_ptr<LibclientMain> main, StringPtr address,
                                       bool external, TimerSettings timerSettings,
                                       NamespaceChannelSetup setup)
    : KestrunService(std::move(main)),
      nsRpcAddress(address ? std::move(address) : std::make_shared<std::string>()),
      external(external),
      timerSettings(timerSettings),
      stsRpcAddress(std::make_shared<std::string>()),
      configuration(std::make_shared<KestrunConfiguration>()) {
    if (!nsRpcAddress->empty()) {
        nsRpcClient = std::make_shared<NamespaceRpcClient>(this->main, nsRpcAddress, setup);
    }
    auto options = this->main ? this->main->getLibclientOptions() : nullptr;
    // The storage client needs both a port above 0 and a non-empty host; otherwise stsRpcAddress
    // stays the empty string made above and no storage client exists.
    if (!external && options) {
        const int32_t port = options->get(&LibclientSettings::storageRpcPort);
        StringPtr host = options->get(&LibclientSettings::storageRpcHost);
        if (port > 0 && !StrUtil::isEmpty(host)) {
            stsRpcAddress = KestrunUtil::makeAddress(host, port);
            stsRpcClient = std::make_shared<StorageRpcClient>(this->main, stsRpcAddress);
        }
    }
}

NamespaceConnector::~NamespaceConnector() = default;

int NamespaceConnector::init() {
    // The timer is built outside the lock and given shared_from_this, so init must run on a
    // connector already owned by a shared pointer.
    auto timer = std::make_shared<ClientTimerService>(main, shared_from_this(), timerSettings);
    std::lock_guard<std::mutex> lock(handleMutex);
    timerService = std::move(timer);
    return 0;
}

void NamespaceConnector::start() {
    // Checked without the lock for the common already-started case, then again under stateMutex so
    // that two racing callers start the parts only once.
    if (!started.load()) {
        KVLOG(99) << "Start namespace connector to " << StrUtil::orNull(nsRpcAddress);
        std::lock_guard<std::mutex> state(stateMutex);
        if (!started.load()) {
            std::shared_ptr<NamespaceRpcClient> ns;
            std::shared_ptr<StorageRpcClient> sts;
            std::shared_ptr<ClientTimerService> timer;
            {
                std::lock_guard<std::mutex> lock(handleMutex);
                ns = nsRpcClient;
                sts = stsRpcClient;
                timer = timerService;
            }
            if (ns) {
                ns->start();
            } else {
                KLOG(FATAL) << "_nssRpcClient == nullptr";
            }
            if (sts) {
                sts->start();
            }
            if (timer) {
                timer->start();
            } else {
                KLOG(FATAL) << "_timerService == nullptr";
            }
            // started is set before the cache connector is made, so isStarted already reports true
            // while that connector starts.
            started.store(true);
            startCacheConnector();
        }
    }
    KVLOG(99) << "Namespace connector to " << StrUtil::orNull(nsRpcAddress) << " started";
}

void NamespaceConnector::startCacheConnector() {
    auto options = std::make_shared<CacheConnectorOptions>();
    auto bufferManager = main ? main->getBufferManager() : nullptr;
    if (!bufferManager) {
        KLOG(FATAL) << "bufferManager == nullptr";
    }
    options->bufferManager = bufferManager;
    options->metricsService = main ? main->getMetricsService() : nullptr;
    options->nsRpcAddress = nsRpcAddress;
    options->stsRpcAddress = stsRpcAddress;
    // The cache type stays "dist" when there are no client options or no type is configured; only
    // the type "local" sets isLocalCache.
    StringPtr type = std::make_shared<std::string>("dist");
    if (auto clientOptions = main ? main->getLibclientOptions() : nullptr) {
        const LibclientSettings s = clientOptions->snapshot();
        type = s.dataCacheType ? s.dataCacheType : type;
        options->isLocalCache = *type == "local";
        options->dataCacheEnabled = s.dataCacheEnable;
        options->dataDirs = s.localDataDirs;
        options->dataDirCapacities = s.localDataDirCapacities;
        // A negative ratio keeps the default already held in the options object.
        if (s.localWatermarkLowRatio >= 0) {
            options->lowWatermarkRatio = s.localWatermarkLowRatio;
        }
        if (s.localWatermarkHighRatio >= 0) {
            options->highWatermarkRatio = s.localWatermarkHighRatio;
        }
        options->rpcTimeoutMs = s.rpcTimeoutMs;
    }
    KVLOG(99) << "Start load cache type " << *type;
    auto cache = CacheConnectorPluginRegistry::instance().factory(type, options);
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        cacheConnector = cache;
        cacheOptions = options;
    }
    if (cache) {
        cache->start();
    }
}

void NamespaceConnector::stop() {
    std::lock_guard<std::mutex> state(stateMutex);
    // Before start only the timer is taken out; it is released when idle leaves scope, after
    // handleMutex has been dropped.
    if (!started.load()) {
        // Nothing runs yet; only the idle timer is let go, which holds this connector.
        std::shared_ptr<ClientTimerService> idle;
        {
            std::lock_guard<std::mutex> lock(handleMutex);
            idle.swap(timerService);
        }
        return;
    }
    std::shared_ptr<NamespaceRpcClient> ns;
    std::shared_ptr<StorageRpcClient> sts;
    std::shared_ptr<ClientTimerService> timer;
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        // Swapping empties the fields, so getters return null from here on while holders of
        // earlier copies keep usable handles; started stays true, so a later start does nothing.
        ns.swap(nsRpcClient);
        sts.swap(stsRpcClient);
        timer.swap(timerService);
    }
    if (ns) {
        ns->stop();
    }
    if (sts) {
        sts->stop();
    }
    if (timer) {
        timer->stop();
    }
}

bool NamespaceConnector::isConnected() const {
    auto timer = getTimerService();
    return timer && timer->isConnected();
}

bool NamespaceConnector::equals(const NamespaceConnector& other) const {
    // Example: two connectors without an address are equal, one with and one without are not, and
    // otherwise the address texts decide.
    const bool mine = !nsRpcAddress->empty();
    const bool theirs = !other.nsRpcAddress->empty();
    if (!mine && !theirs) {
        return true;
    }
    return mine && theirs && *nsRpcAddress == *other.nsRpcAddress;
}

std::shared_ptr<ClientTimerService> NamespaceConnector::getTimerService() const {
    std::lock_guard<std::mutex> lock(handleMutex);
    return timerService;
}

std::shared_ptr<NamespaceRpcClient> NamespaceConnector::getNamespaceRpcClient() const {
    std::lock_guard<std::mutex> lock(handleMutex);
    return nsRpcClient;
}

std::shared_ptr<StorageRpcClient> NamespaceConnector::getStorageRpcClient() const {
    std::lock_guard<std::mutex> lock(handleMutex);
    return stsRpcClient;
}

std::shared_ptr<StorageRpcClient> NamespaceConnector::getStorageRpcClient(
    const StringPtr& address) {
    if (!address) {
        return nullptr;
    }
    // Clients made here are kept by address text for the connector's life and are not started by
    // this call.
    std::lock_guard<std::mutex> lock(stsClientsMutex);
    auto it = stsRpcClients.find(*address);
    if (it != stsRpcClients.end()) {
        return it->second;
    }
    auto client = std::make_shared<StorageRpcClient>(main, address);
    stsRpcClients.emplace(*address, client);
    return client;
}

std::shared_ptr<CacheConnector> NamespaceConnector::getCacheConnector() const {
    std::lock_guard<std::mutex> lock(handleMutex);
    return cacheConnector;
}

std::shared_ptr<CacheConnectorOptions> NamespaceConnector::getCacheConnectorOptions() const {
    std::lock_guard<std::mutex> lock(handleMutex);
    return cacheOptions;
}

void NamespaceConnector::setNamespaceRpcClient(std::shared_ptr<NamespaceRpcClient> client) {
    std::lock_guard<std::mutex> lock(handleMutex);
    nsRpcClient = std::move(client);
}

void NamespaceConnector::setStorageRpcClient(std::shared_ptr<StorageRpcClient> client) {
    std::lock_guard<std::mutex> lock(handleMutex);
    stsRpcClient = std::move(client);
}
