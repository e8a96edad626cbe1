#pragma once

// NamespaceManager: finds the namespace connector that serves a call. It holds the default
// (local) connector, the connectors registered by namespace name and service address, and the
// table of connector handles it issued (a handle is a number, looked up in that table, never
// turned into a pointer).
//
// This is the lookup face that calls use; the live namespace table pushed by the services and
// the connectors' start and stop join it with the connectors' timers.
//
// Thread-safe: lookups and registrations take one mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/kestrun_service.h"
#include "common/string_ptr.h"

class NamespaceConnector;

class NamespaceManager : public KestrunService {
  public:
    explicit NamespaceManager(std::shared_ptr<LibclientMain> main);
    ~NamespaceManager() override;

    // Builds and initialises the local connector from "client.namespace.rpc.address" (its RPC
    // clients may be absent when nothing is configured).
    void start() override;
    void stop() override;

    std::shared_ptr<NamespaceConnector> getDefaultNamespaceConnector() const;
    void setDefaultNamespaceConnector(std::shared_ptr<NamespaceConnector> connector);

    // "cache_ns" gives the default connector; otherwise the connector registered for the name
    // (and the address, when one is given). A miss is logged and gives null.
    std::shared_ptr<NamespaceConnector> getNamespaceConnector(const StringPtr& nsName,
                                                              const StringPtr& nsAddress) const;
    // The connector a handle designates while the manager still holds it; for handle 0 or an
    // unknown handle, the connector found by name. Null when none.
    NamespaceConnector* getNamespaceConnectorPtr(const StringPtr& nsName, int64_t handle) const;

    // Registers `connector` as the one serving `nsName` and returns its handle (non-zero). A
    // connector registered again keeps its handle.
    int64_t registerNamespace(const StringPtr& nsName,
                              std::shared_ptr<NamespaceConnector> connector);

    // The key connectors are filed under: the comma-separated items trimmed, sorted, joined
    // with ",".
    static std::string addressKey(const std::string& addresses);

  private:
    mutable std::mutex mutex;
    std::shared_ptr<NamespaceConnector> defaultConnector;
    std::map<std::string, std::shared_ptr<NamespaceConnector>> byName;
    std::map<int64_t, std::shared_ptr<NamespaceConnector>> byHandle;
    int64_t nextHandle = 1;
};
