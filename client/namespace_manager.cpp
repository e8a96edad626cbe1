#include "client/namespace_manager.h"

#include <algorithm>
#include <vector>

#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

namespace {

const char* orNull(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

}  // namespace

NamespaceManager::NamespaceManager(std::shared_ptr<LibclientMain> main)
    : KestrunService(std::move(main)) {}

NamespaceManager::~NamespaceManager() = default;

void NamespaceManager::start() {
    if (getDefaultNamespaceConnector()) {
        return;
    }
    auto options = main ? main->getLibclientOptions() : nullptr;
    StringPtr address = options ? options->get(&LibclientSettings::namespaceRpcAddress) : nullptr;
    auto connector = std::make_shared<NamespaceConnector>(
        main, std::make_shared<std::string>(addressKey(address ? *address : std::string())));
    connector->init();
    setDefaultNamespaceConnector(connector);
}

void NamespaceManager::stop() {}

std::shared_ptr<NamespaceConnector> NamespaceManager::getDefaultNamespaceConnector() const {
    std::lock_guard<std::mutex> lock(mutex);
    return defaultConnector;
}

void NamespaceManager::setDefaultNamespaceConnector(std::shared_ptr<NamespaceConnector> connector) {
    std::lock_guard<std::mutex> lock(mutex);
    defaultConnector = std::move(connector);
}

std::shared_ptr<NamespaceConnector> NamespaceManager::getNamespaceConnector(
    const StringPtr& nsName, const StringPtr& nsAddress) const {
    if (nsName && *nsName == *CACHE_MODE_NS_NAME) {
        return getDefaultNamespaceConnector();
    }
    if (nsName) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = byName.find(*nsName);
        if (it != byName.end() && (StrUtil::isEmpty(nsAddress) ||
                                   *it->second->getNsRpcAddress() == addressKey(*nsAddress))) {
            return it->second;
        }
    }
    KLOG(WARNING) << "Failed to get namespace connector for ns name " << orNull(nsName)
                  << ", ns address " << orNull(nsAddress);
    return nullptr;
}

NamespaceConnector* NamespaceManager::getNamespaceConnectorPtr(const StringPtr& nsName,
                                                               int64_t handle) const {
    if (handle != 0) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = byHandle.find(handle);
        if (it != byHandle.end()) {
            return it->second.get();
        }
    }
    KVLOG(99) << "Connector raw ptr is null, will fall back to search connector by ns name";
    return getNamespaceConnector(nsName, nullptr).get();
}

int64_t NamespaceManager::registerNamespace(const StringPtr& nsName,
                                            std::shared_ptr<NamespaceConnector> connector) {
    std::lock_guard<std::mutex> lock(mutex);
    byName[*nsName] = connector;
    for (const auto& [handle, held] : byHandle) {
        if (held == connector) {
            return handle;
        }
    }
    const int64_t handle = nextHandle++;
    byHandle.emplace(handle, std::move(connector));
    return handle;
}

std::string NamespaceManager::addressKey(const std::string& addresses) {
    StringPtrList items;
    StrUtil::splitString(addresses, ",", items);
    std::vector<std::string> sorted;
    for (const auto& item : items) {
        sorted.push_back(*item);
    }
    std::sort(sorted.begin(), sorted.end());
    std::string key;
    for (const auto& item : sorted) {
        if (!key.empty()) {
            key += ",";
        }
        key += item;
    }
    return key;
}
