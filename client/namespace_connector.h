#pragma once

// NamespaceConnector: the way from the client to one namespace service (one address or an
// address list) and to the storage service beside it. Calls reach the services through the
// connector's RPC clients; either may be absent, and a call that needs a missing one fails with
// 23005.
//
// This is the connector's call-routing face; connecting, heartbeats and the cache connector join
// it with the namespace manager's live view.

#include <memory>
#include <mutex>

#include "client/kestrun_service.h"
#include "common/string_ptr.h"

class NamespaceRpcClient;
class StorageRpcClient;

class NamespaceConnector : public KestrunService,
                           public std::enable_shared_from_this<NamespaceConnector> {
  public:
    // `nsRpcAddress` may be empty (no namespace service); `external` marks a connector of a
    // further namespace service, which never talks to the local storage service.
    NamespaceConnector(std::shared_ptr<LibclientMain> main, StringPtr nsRpcAddress,
                       bool external = false);
    ~NamespaceConnector() override;

    // Builds the RPC clients from the options: the namespace client when the address is not
    // empty, the storage client for each host of "client.storage.rpc.host" with the port of
    // "client.storage.rpc.port" when that port is above 0 and the connector is not external.
    void init();

    std::shared_ptr<NamespaceRpcClient> getNamespaceRpcClient() const;
    std::shared_ptr<StorageRpcClient> getStorageRpcClient() const;
    void setNamespaceRpcClient(std::shared_ptr<NamespaceRpcClient> client);
    void setStorageRpcClient(std::shared_ptr<StorageRpcClient> client);

    StringPtr getNsRpcAddress() const { return nsRpcAddress; }
    bool isExternal() const { return external; }

  private:
    StringPtr nsRpcAddress;
    bool external;
    mutable std::mutex mutex;
    std::shared_ptr<NamespaceRpcClient> nsRpcClient;
    std::shared_ptr<StorageRpcClient> stsRpcClient;
};
