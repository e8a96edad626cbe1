#pragma once

// NamespaceConnector: the client's link to one namespace service (one address or an address
// list) and, for the local connector, to the storage service beside it. It owns the RPC clients
// of those services (either may be absent; a call that needs a missing one fails with 23005),
// storage clients for further addresses made on demand, the connect and heartbeat timer, the
// namespace table last received from its service and the namespace's block-cache connector.
//
// Life: built (RPC clients made from the options), `init` (timer made; the connector must be
// owned by a shared pointer), `start` (clients, timer and cache connector started; only the first
// start does anything), `stop` (clients and timer stopped and released; a stopped connector stays
// marked as started and is not started again; a connector stopped before it was started only
// lets its idle timer go). The timer holds the connector until `stop` releases the timer, so
// every initialised connector is stopped by its owner.
//
// Threading: getters take a short lock and hand out copies of the handles, so a handle a reader
// holds stays valid after `stop` released it. `start` and `stop` are serialised.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/client_timer_service.h"
#include "client/kestrun_service.h"
#include "client/service_rpc_client.h"
#include "common/string_ptr.h"

class CacheConnector;
class CacheConnectorOptions;
class KestrunConfiguration;
class NamespaceRpcClient;
class StorageRpcClient;

class NamespaceConnector : public KestrunService,
                           public std::enable_shared_from_this<NamespaceConnector> {
  public:
    // `nsRpcAddress` may be empty (no namespace service); `external` marks a connector of a
    // further namespace service, which never talks to the local storage service. The namespace
    // client is made when the address is not empty; the local storage client when the
    // connector is local and "client.storage.rpc.port" is above 0 (one "host:port" per host of
    // "client.storage.rpc.host"). `setup` bounds how long the namespace client keeps trying to set
    // up its channel.
    NamespaceConnector(std::shared_ptr<LibclientMain> main, StringPtr nsRpcAddress,
                       bool external = false, TimerSettings timerSettings = {},
                       NamespaceChannelSetup setup = {});
    ~NamespaceConnector() override;

    // Makes the timer (an earlier one is released unstopped). Returns 0.
    int init();
    void start() override;
    void stop() override;
    // The timer's namespace-service connection flag; false without a timer.
    virtual bool isConnected() const;

    bool isExternal() const { return external; }
    StringPtr getNsRpcAddress() const { return nsRpcAddress; }
    StringPtr getStsRpcAddress() const { return stsRpcAddress; }
    bool isStarted() const { return started.load(); }
    // Same namespace-service address text (or both without one).
    bool equals(const NamespaceConnector& other) const;

    std::shared_ptr<ClientTimerService> getTimerService() const;
    std::shared_ptr<NamespaceRpcClient> getNamespaceRpcClient() const;
    std::shared_ptr<StorageRpcClient> getStorageRpcClient() const;
    // The storage client of `address` (must be present), made on first use; equal texts share
    // one client.
    std::shared_ptr<StorageRpcClient> getStorageRpcClient(const StringPtr& address);
    std::shared_ptr<CacheConnector> getCacheConnector() const;
    // The namespace table of this service: one object for the connector's whole life, replaced
    // in place by each configuration received.
    std::shared_ptr<KestrunConfiguration> getConfiguration() const { return configuration; }
    // The settings the cache connector was made with (null before the first start).
    std::shared_ptr<CacheConnectorOptions> getCacheConnectorOptions() const;

    // For programs and tests that wire clients by hand.
    void setNamespaceRpcClient(std::shared_ptr<NamespaceRpcClient> client);
    void setStorageRpcClient(std::shared_ptr<StorageRpcClient> client);

  private:
    void startCacheConnector();

    StringPtr nsRpcAddress;
    bool external;
    TimerSettings timerSettings;
    StringPtr stsRpcAddress;
    std::shared_ptr<KestrunConfiguration> configuration;

    mutable std::mutex handleMutex;
    std::shared_ptr<NamespaceRpcClient> nsRpcClient;
    std::shared_ptr<StorageRpcClient> stsRpcClient;
    std::shared_ptr<ClientTimerService> timerService;
    std::shared_ptr<CacheConnector> cacheConnector;
    std::shared_ptr<CacheConnectorOptions> cacheOptions;

    std::mutex stsClientsMutex;
    std::unordered_map<std::string, std::shared_ptr<StorageRpcClient>> stsRpcClients;

    std::mutex stateMutex;
    std::atomic<bool> started{false};
};
