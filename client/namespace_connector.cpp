#include "client/namespace_connector.h"

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/service_rpc_client.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"

NamespaceConnector::NamespaceConnector(std::shared_ptr<LibclientMain> main, StringPtr nsRpcAddress,
                                       bool external)
    : KestrunService(std::move(main)),
      nsRpcAddress(nsRpcAddress ? std::move(nsRpcAddress) : std::make_shared<std::string>()),
      external(external) {}

NamespaceConnector::~NamespaceConnector() = default;

void NamespaceConnector::init() {
    std::shared_ptr<NamespaceRpcClient> ns;
    if (!nsRpcAddress->empty()) {
        ns = std::make_shared<NamespaceRpcClient>(main, nsRpcAddress);
    }
    std::shared_ptr<StorageRpcClient> sts;
    auto options = main ? main->getLibclientOptions() : nullptr;
    if (!external && options) {
        const int32_t port = options->get(&LibclientSettings::storageRpcPort);
        StringPtr host = options->get(&LibclientSettings::storageRpcHost);
        if (port > 0 && !StrUtil::isEmpty(host)) {
            sts = std::make_shared<StorageRpcClient>(main, KestrunUtil::makeAddress(host, port));
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    nsRpcClient = std::move(ns);
    stsRpcClient = std::move(sts);
}

std::shared_ptr<NamespaceRpcClient> NamespaceConnector::getNamespaceRpcClient() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nsRpcClient;
}

std::shared_ptr<StorageRpcClient> NamespaceConnector::getStorageRpcClient() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stsRpcClient;
}

void NamespaceConnector::setNamespaceRpcClient(std::shared_ptr<NamespaceRpcClient> client) {
    std::lock_guard<std::mutex> lock(mutex);
    nsRpcClient = std::move(client);
}

void NamespaceConnector::setStorageRpcClient(std::shared_ptr<StorageRpcClient> client) {
    std::lock_guard<std::mutex> lock(mutex);
    stsRpcClient = std::move(client);
}
