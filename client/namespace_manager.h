#pragma once

// NamespaceManager: the client's registry of namespace services and of the namespaces they
// announce. It owns one NamespaceConnector per namespace-service address key: the local
// connector (from "client.namespace.rpc.address") and external ones (from
// "client.external.namespace.rpc.addresses", or made on demand by `startConnector`). Each
// connector's timer hands it the namespace tables its service sends (`updateNamespace`); from
// them it keeps two indexes: by name alone, and by service address and name. A name that two
// services list at once is held in the name index as a placeholder without connector, so only
// the address form reaches it.
//
// Connector handles: every connector the manager holds gets a non-zero number, written into
// field 22 of each namespace description it registers and carried back in request headers.
// A handle is looked up in the table of issued handles, never turned into a pointer; an unknown
// handle falls back to the search by name. Connectors and handles live as long as the manager.
//
// Threading: lookups take one short lock; updates are serialised among themselves; walks over
// the connectors call them on a snapshot, outside the lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_timer_service.h"
#include "client/kestrun_service.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class KestrunUrl;
class NamespaceConnector;
class QorOpContext;

class NamespaceManager : public KestrunService {
  public:
    using NamespaceInfoPtr = kestrun::protocol::type::NamespaceInfoProtoPtr;
    using NamespaceInfoList = std::shared_ptr<std::vector<NamespaceInfoPtr>>;

    // Creates and initialises the configured connectors; starts none.
    explicit NamespaceManager(std::shared_ptr<LibclientMain> main, TimerSettings timer = {});
    ~NamespaceManager() override;

    // Starts the local connector when the data or metadata cache is enabled.
    void start() override;
    // Stops every connector.
    void stop() override;
    void startConnectors();
    // The connector of the address, made (external), initialised and started when there is
    // none; an existing one is returned as it is.
    std::shared_ptr<NamespaceConnector> startConnector(const StringPtr& address);
    // True when there is a connector and every connector is connected.
    bool isConnected() const;

    std::shared_ptr<NamespaceConnector> getDefaultNamespaceConnector() const;
    // Replaces the local connector and files it under its address (programs and tests).
    void setDefaultNamespaceConnector(std::shared_ptr<NamespaceConnector> connector);

    // "cache_ns" gives the local connector; otherwise the connector of the namespace's entry
    // (by address when one is given, else by name). A miss is logged and gives null; a
    // placeholder gives null without a log.
    std::shared_ptr<NamespaceConnector> getNamespaceConnector(const StringPtr& nsName,
                                                              const StringPtr& nsAddress) const;
    // The connector a handle designates; for handle 0 or an unknown handle, the connector
    // found by name. The pointer stays valid while the manager lives.
    NamespaceConnector* getNamespaceConnectorPtr(const StringPtr& nsName, int64_t handle) const;
    NamespaceInfoPtr getNamespaceInfo(const StringPtr& nsName, const StringPtr& nsAddress) const;
    NamespaceInfoPtr getNamespaceInfo(const StringPtr& nsName, int64_t handle) const;
    // The finished NamespaceInfo buffer of the registered description, or null.
    StringPtr getNamespaceInfoData(const StringPtr& nsName, const StringPtr& nsAddress) const;
    // The backend URL of a cache-mode path (vnf://namespace/path) or of a backend path, and the
    // operation context to reach it with (endpoint, credential and the header's settings); null
    // when the path does not parse or its namespace has no backend URI. `context` is replaced
    // only on the object-store branches (client/cache_mode_url.cpp).
    std::shared_ptr<KestrunUrl> formatCacheModeUrl(
        const StringPtr& path,
        const std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>& header,
        std::shared_ptr<QorOpContext>& context) const;
    // The descriptions of the name index, placeholders included, in name order.
    NamespaceInfoList getNamespaces() const;
    // Files a description in the name index with no connector.
    void addNamespaceInfo(const NamespaceInfoPtr& info);
    // Applies a namespace table that `connector` received.
    void updateNamespace(const kestrun::protocol::type::ConfigurationInfoProtoPtr& configuration,
                         const std::shared_ptr<NamespaceConnector>& connector);

    // Files `connector` as the one serving `nsName` (programs and tests) and returns its handle.
    int64_t registerNamespace(const StringPtr& nsName,
                              std::shared_ptr<NamespaceConnector> connector);
    // The handle of a connector the manager holds; 0 for any other.
    int64_t handleOf(const NamespaceConnector* connector) const;
    // Every connector, by address key.
    std::map<std::string, std::shared_ptr<NamespaceConnector>> connectors() const;

    // The address key: items trimmed, sorted and joined with ","; a single item unchanged.
    static std::string addressKey(const std::string& addresses);

    struct Entity {
        std::shared_ptr<NamespaceConnector> connector;  // null for a placeholder
        NamespaceInfoPtr info;
        StringPtr infoData;
    };
    using EntityPtr = std::shared_ptr<const Entity>;

  private:
    std::shared_ptr<NamespaceConnector> makeConnector(const std::string& key, bool external);
    // Files the connector under its key and issues its handle; the lock is held.
    int64_t fileConnectorLocked(const std::string& key,
                                const std::shared_ptr<NamespaceConnector>& connector);
    int64_t issueHandleLocked(const std::shared_ptr<NamespaceConnector>& connector);
    bool isConflict(const StringPtr& name, const std::shared_ptr<NamespaceConnector>& connector);
    EntityPtr getNsEntity(const StringPtr& nsName, const StringPtr& nsAddress) const;
    std::shared_ptr<NamespaceConnector> byHandle(int64_t handle) const;

    TimerSettings timerSettings;
    bool startLocal = false;

    mutable std::mutex mutex;
    std::shared_ptr<NamespaceConnector> defaultConnector;
    std::map<std::string, std::shared_ptr<NamespaceConnector>> connectorsByKey;
    std::map<int64_t, std::shared_ptr<NamespaceConnector>> handles;
    std::map<const NamespaceConnector*, int64_t> handleByConnector;
    int64_t nextHandle = 1;
    std::map<std::string, EntityPtr> namespaces;
    std::map<std::string, std::map<std::string, EntityPtr>> namespacesByAddress;

    std::mutex createMutex;
    std::mutex updateMutex;
};
