/*
 * Keeps a registry of namespace-service connectors, filed under an order-insensitive address key,
 * and of the namespace descriptions those connectors report. The constructor builds and
 * initialises connectors from the client settings; start, startConnectors and startConnector bring
 * them up. updateNamespace turns each received table into entities filed in two indexes: one by
 * name, and one by address key then name. Each connector gets a numeric handle when first filed,
 * kept in two maps so a handle finds its connector and a connector finds its handle. One mutex
 * guards all tables, while createMutex and updateMutex serialise connector creation and table
 * updates.
 */
#include "client/namespace_manager.h"

#include <algorithm>
#include <vector>

#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_configuration.h"
#include "common/kestrun_log_message.h"
#include "common/startup_report.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

namespace {

// Text put in the placeholder that replaces a name in the name index when more than one connector
// lists that name.
constexpr const char* kConflictText =
    "Namespace is defined in multiple namespace services, please specify the target namespace "
    "service rpc address explicitly in order to visit it";

// A description of the manager's own, decoded from `data` (the table's object stays as the table
// holds it), stamped with the connector handle when there is one, with its finished buffer.
NamespaceManager::EntityPtr makeEntity(const std::shared_ptr<NamespaceConnector>& connector,
                                       const StringPtr& data, int64_t handle) {
    // Decodes a private copy from the bytes, so stamping the handle never alters the connector
    // table's own object. A null buffer, or a null result from fromData, yields no entity, and
    // callers skip that entry.
    auto copy =
        data ? pt::NamespaceInfoProto::fromData(std::make_shared<std::string>(*data)) : nullptr;
    if (!copy) {
        return nullptr;
    }
    // Handle 0 means no connector (placeholders and addNamespaceInfo), so the field is left unset.
    if (handle != 0) {
        copy->setAttrLong9(handle);
    }
    auto entity = std::make_shared<NamespaceManager::Entity>();
    entity->connector = connector;
    // The buffer is encoded after the stamp so infoData and info describe the same message.
    entity->infoData = copy->encode();
    entity->info = copy;
    return entity;
}

}  // namespace

NamespaceManager::NamespaceManager(std::shared_ptr<LibclientMain> main, TimerSettings timer)
    : KestrunService(std::move(main)), timerSettings(timer) {
    KESTRUN_REPORT_INFO("Initializing namespace connectors");
    // Without a main object or options the manager stays empty: no connectors, and startLocal
    // stays false, so start does nothing.
    auto options = this->main ? this->main->getLibclientOptions() : nullptr;
    if (!options) {
        return;
    }
    const LibclientSettings s = options->snapshot();
    startLocal = s.dataCacheEnable || s.metaCacheEnable;
    if (!StrUtil::isEmpty(s.namespaceRpcAddress)) {
        const std::string key = addressKey(*s.namespaceRpcAddress);
        // Made outside the lock because makeConnector runs the connector's init.
        auto connector = makeConnector(key, false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The local connector is both the default and an entry in the table, so it gets a
            // handle and is included in every walk over connectors().
            defaultConnector = connector;
            fileConnectorLocked(key, connector);
        }
        KESTRUN_REPORT_INFO("Register local namespace connector at " + key);
    }
    if (s.externalNamespaceRpcAddresses) {
        // An external address whose key equals the local key overwrites the local entry in
        // connectorsByKey, while defaultConnector still points at the local connector.
        for (const auto& address : *s.externalNamespaceRpcAddresses) {
            if (StrUtil::isEmpty(address)) {
                continue;
            }
            const std::string key = addressKey(*address);
            auto connector = makeConnector(key, true);
            {
                std::lock_guard<std::mutex> lock(mutex);
                fileConnectorLocked(key, connector);
            }
            KESTRUN_REPORT_INFO("Register external namespace connector at " + key);
        }
    }
}

NamespaceManager::~NamespaceManager() {
    // A connector and its timer hold each other until the connector is stopped.
    for (const auto& [key, connector] : connectorsByKey) {
        connector->stop();
    }
    // Stopped separately because an external connector with the same key may have replaced it in
    // the table.
    if (defaultConnector) defaultConnector->stop();
}

std::shared_ptr<NamespaceConnector> NamespaceManager::makeConnector(const std::string& key,
                                                                    bool external) {
    auto connector = std::make_shared<NamespaceConnector>(main, std::make_shared<std::string>(key),
                                                          external, timerSettings);
    connector->init();
    return connector;
}

// Idempotent per connector: the first connector filed gets 1, the next gets 2, and filing the
// first again returns 1. Handles start at 1 and are never reused, so 0 never names a connector.
int64_t NamespaceManager::issueHandleLocked(const std::shared_ptr<NamespaceConnector>& connector) {
    auto it = handleByConnector.find(connector.get());
    if (it != handleByConnector.end()) {
        return it->second;
    }
    const int64_t handle = nextHandle++;
    handles.emplace(handle, connector);
    handleByConnector.emplace(connector.get(), handle);
    return handle;
}

int64_t NamespaceManager::fileConnectorLocked(
    const std::string& key, const std::shared_ptr<NamespaceConnector>& connector) {
    // A connector replaced under the same key keeps its handle entries, so byHandle still returns
    // it.
    connectorsByKey[key] = connector;
    return issueHandleLocked(connector);
}

// Only the local connector is started here, and only when a cache is enabled; others start through
// startConnectors or startConnector.
void NamespaceManager::start() {
    std::shared_ptr<NamespaceConnector> local = getDefaultNamespaceConnector();
    if (startLocal && local) {
        local->start();
    }
}

void NamespaceManager::stop() {
    KVLOG(99) << "stop NamespaceManager";
    // Walks a snapshot, so each connector's stop runs without the manager's mutex held.
    for (const auto& [key, connector] : connectors()) {
        connector->stop();
    }
    // The default connector may have left the table (an external one of the same address
    // replaces it there); it is stopped all the same, or it and its timer keep each other.
    if (auto local = getDefaultNamespaceConnector()) local->stop();
}

void NamespaceManager::startConnectors() {
    for (const auto& [key, connector] : connectors()) {
        connector->start();
    }
}

std::shared_ptr<NamespaceConnector> NamespaceManager::startConnector(const StringPtr& address) {
    // A null or empty address gives the key "", which is looked up and filed like any other key.
    const std::string key = addressKey(address ? *address : std::string());
    // Makes check-then-create atomic among callers, so two threads asking for the same new address
    // get one connector; the table mutex stays free while the connector is made and started.
    std::lock_guard<std::mutex> create(createMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = connectorsByKey.find(key);
        if (it != connectorsByKey.end()) {
            return it->second;
        }
    }
    auto connector = makeConnector(key, true);
    connector->start();
    std::lock_guard<std::mutex> lock(mutex);
    fileConnectorLocked(key, connector);
    return connector;
}

bool NamespaceManager::isConnected() const {
    auto all = connectors();
    // An empty registry counts as not connected.
    if (all.empty()) {
        return false;
    }
    for (const auto& [key, connector] : all) {
        if (!connector->isConnected()) {
            return false;
        }
    }
    return true;
}

std::map<std::string, std::shared_ptr<NamespaceConnector>> NamespaceManager::connectors() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connectorsByKey;
}

std::shared_ptr<NamespaceConnector> NamespaceManager::getDefaultNamespaceConnector() const {
    std::lock_guard<std::mutex> lock(mutex);
    return defaultConnector;
}

void NamespaceManager::setDefaultNamespaceConnector(std::shared_ptr<NamespaceConnector> connector) {
    std::lock_guard<std::mutex> lock(mutex);
    defaultConnector = connector;
    if (connector) {
        fileConnectorLocked(addressKey(*connector->getNsRpcAddress()), connector);
    }
}

NamespaceManager::EntityPtr NamespaceManager::getNsEntity(const StringPtr& nsName,
                                                          const StringPtr& nsAddress) const {
    KVLOG(99) << "getNsEntity " << StrUtil::orNull(nsName) << " on " << StrUtil::orNull(nsAddress);
    // A null name finds nothing.
    if (!nsName) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // With an address only that service's index is searched, which is how a name hidden behind a
    // conflict placeholder is still reached; without one the name index may return a placeholder
    // whose connector is null.
    if (!StrUtil::isEmpty(nsAddress)) {
        const std::string key = addressKey(*nsAddress);
        KVLOG(99) << "getNsEntity sort " << *nsName << " " << key;
        auto inner = namespacesByAddress.find(key);
        if (inner == namespacesByAddress.end()) {
            return nullptr;
        }
        auto it = inner->second.find(*nsName);
        return it == inner->second.end() ? nullptr : it->second;
    }
    auto it = namespaces.find(*nsName);
    return it == namespaces.end() ? nullptr : it->second;
}

std::shared_ptr<NamespaceConnector> NamespaceManager::getNamespaceConnector(
    const StringPtr& nsName, const StringPtr& nsAddress) const {
    // The cache-mode name always resolves to the default connector; updateNamespace never files
    // that name.
    if (nsName && *nsName == *CACHE_MODE_NS_NAME) {
        return getDefaultNamespaceConnector();
    }
    EntityPtr entity = getNsEntity(nsName, nsAddress);
    if (!entity) {
        KLOG(WARNING) << "Failed to get namespace connector for ns name " << StrUtil::orNull(nsName)
                      << ", ns address " << StrUtil::orNull(nsAddress);
        return nullptr;
    }
    // A placeholder entity yields a null connector here without the warning above.
    return entity->connector;
}

std::shared_ptr<NamespaceConnector> NamespaceManager::byHandle(int64_t handle) const {
    // Handle 0 is never issued, so it returns null without taking the lock.
    if (handle == 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handles.find(handle);
    return it == handles.end() ? nullptr : it->second;
}

int64_t NamespaceManager::handleOf(const NamespaceConnector* connector) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handleByConnector.find(connector);
    return it == handleByConnector.end() ? 0 : it->second;
}

NamespaceConnector* NamespaceManager::getNamespaceConnectorPtr(const StringPtr& nsName,
                                                               int64_t handle) const {
    // A known handle wins over the name; a non-zero but unknown handle falls through to the name
    // search without a log.
    if (auto connector = byHandle(handle)) {
        return connector.get();
    }
    if (handle == 0) {
        KVLOG(99) << "Connector raw ptr is null, will fall back to search connector by ns name";
    }
    return getNamespaceConnector(nsName, nullptr).get();
}

NamespaceManager::NamespaceInfoPtr NamespaceManager::getNamespaceInfo(
    const StringPtr& nsName, const StringPtr& nsAddress) const {
    EntityPtr entity = getNsEntity(nsName, nsAddress);
    return entity ? entity->info : nullptr;
}

NamespaceManager::NamespaceInfoPtr NamespaceManager::getNamespaceInfo(const StringPtr& nsName,
                                                                      int64_t handle) const {
    if (auto connector = byHandle(handle)) {
        // Read from the connector's own table, which makeEntity never stamps with a handle.
        return connector->getConfiguration()->getNamespaceInfo(nsName);
    }
    if (handle == 0) {
        KVLOG(99) << "Connector raw ptr is null, will fall back to search namespace info by ns "
                     "name";
    }
    // The fallback searches the name index only, so it may return a conflict placeholder's
    // description.
    return getNamespaceInfo(nsName, StringPtr());
}

StringPtr NamespaceManager::getNamespaceInfoData(const StringPtr& nsName,
                                                 const StringPtr& nsAddress) const {
    EntityPtr entity = getNsEntity(nsName, nsAddress);
    return entity ? entity->infoData : nullptr;
}

NamespaceManager::NamespaceInfoList NamespaceManager::getNamespaces() const {
    auto list = std::make_shared<std::vector<NamespaceInfoPtr>>();
    std::lock_guard<std::mutex> lock(mutex);
    // std::map iteration gives name order; placeholders are included.
    for (const auto& [name, entity] : namespaces) {
        list->push_back(entity->info);
    }
    return list;
}

void NamespaceManager::addNamespaceInfo(const NamespaceInfoPtr& info) {
    if (!info || !info->getName()) {
        return;
    }
    // Round-tripping through encode stores a copy independent of the caller's object. A
    // description without a name is ignored. An existing entry of the same name is replaced even
    // when it had a connector, and the address index is left untouched.
    EntityPtr entity = makeEntity(nullptr, info->encode(), 0);
    if (!entity) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    namespaces[*info->getName()] = entity;
}

// nsName and connector must be non-null; both are dereferenced. The connector receives a handle
// but is not added to connectorsByKey, so connectors() walks skip it while byHandle still finds
// it.
int64_t NamespaceManager::registerNamespace(const StringPtr& nsName,
                                            std::shared_ptr<NamespaceConnector> connector) {
    auto info = std::make_shared<pt::NamespaceInfoProto>();
    info->setName(nsName);
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t handle = issueHandleLocked(connector);
    EntityPtr entity = makeEntity(connector, info->encode(), handle);
    namespaces[*nsName] = entity;
    namespacesByAddress[addressKey(*connector->getNsRpcAddress())][*nsName] = entity;
    return handle;
}

bool NamespaceManager::isConflict(const StringPtr& name,
                                  const std::shared_ptr<NamespaceConnector>& connector) {
    // Reads the other connectors' own tables, not the manager's indexes. Example: when services A
    // and B both list "ns1", an update from B sees ns1 in A's table and returns true; A's next
    // update sees it in B's.
    for (const auto& [key, other] : connectors()) {
        if (other->equals(*connector)) {
            continue;
        }
        if (other->getConfiguration()->getNamespaceInfo(name)) {
            KLOG(WARNING) << "Namespace " << *name << " conflicts between multiple namespaces";
            return true;
        }
    }
    return false;
}

void NamespaceManager::updateNamespace(const pt::ConfigurationInfoProtoPtr& configuration,
                                       const std::shared_ptr<NamespaceConnector>& connector) {
    if (!configuration || !connector) {
        return;
    }
    // Decoding into the connector's table happens first, so isConflict checks run during other
    // connectors' updates see this service's names.
    auto table = connector->getConfiguration();
    table->decode(configuration);
    auto descriptions = table->getNamespaces();

    // Serialises whole updates. The table mutex is taken only around each map write, because
    // isConflict calls connectors(), which locks that same non-recursive mutex.
    std::lock_guard<std::mutex> update(updateMutex);
    int64_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handle = issueHandleLocked(connector);
    }
    const std::string key = addressKey(*connector->getNsRpcAddress());
    for (const auto& info : *descriptions) {
        StringPtr name = info ? info->getName() : nullptr;
        // Nameless entries and the cache-mode name are skipped. Names absent from the new table
        // are never removed from either index.
        if (!name || *name == *CACHE_MODE_NS_NAME) {
            continue;
        }
        EntityPtr entity = makeEntity(connector, table->getNamespaceInfoData(name), handle);
        if (!entity) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The address index always gets the real entity, even on conflict.
            namespacesByAddress[key][*name] = entity;
        }
        EntityPtr named = entity;
        // On conflict the name index gets a connector-less placeholder carrying the conflict text;
        // if building it fails, the real entity is kept.
        if (isConflict(name, connector)) {
            auto placeholder = std::make_shared<pt::NamespaceInfoProto>();
            placeholder->setName(name);
            placeholder->setAttrFlag6(false);
            placeholder->setAttrText7(std::make_shared<std::string>(kConflictText));
            if (auto conflicted = makeEntity(nullptr, placeholder->encode(), 0)) {
                named = conflicted;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        namespaces[*name] = named;
    }
}

// Example: "h2:9,h1:9" gives "h1:9,h2:9", as does "h1:9,h2:9", so both spellings file one
// connector. Fewer than two items returns the input unchanged.
std::string NamespaceManager::addressKey(const std::string& addresses) {
    StringPtrList items;
    StrUtil::splitString(addresses, ",", items);
    if (items.size() < 2) {
        return addresses;
    }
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
