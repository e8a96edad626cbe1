/*
 * Keeps the namespace table behind a shared mutex. decode takes it exclusively, then clears and
 * rebuilds the map from a received message, storing a detached copy of each description with its
 * lookup fields read out once. Every getter takes the lock shared and answers from those stored
 * fields. Descriptions and texts are handed out as shared pointers, so they outlive a later
 * decode.
 */
#include "common/kestrun_configuration.h"

#include <mutex>

#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"

using kestrun::protocol::type::ConfigurationInfoProto;
using kestrun::protocol::type::NamespaceInfoProto;

namespace {

// Fields 0 to 8 of a received description, set value by value on a new description so that it
// holds no received buffer. Fields 9 to 11 are left out on purpose.
std::shared_ptr<NamespaceInfoProto> copyNamespace(const std::shared_ptr<NamespaceInfoProto>& in) {
    auto out = std::make_shared<NamespaceInfoProto>();
    out->setMode(in->getMode());
    out->setName(in->getName());
    out->setUri(in->getUri());
    out->setAccessKey(in->getAccessKey());
    out->setAccessSecret(in->getAccessSecret());
    out->setAttrText5(in->getAttrText5());
    out->setAttrFlag6(in->getAttrFlag6());
    out->setAttrText7(in->getAttrText7());
    out->setAttrFlag8(in->getAttrFlag8());
    return out;
}

}  // namespace

int32_t KestrunConfiguration::getVersion() const {
    std::shared_lock guard(_lock);
    return _version;
}

void KestrunConfiguration::decode(const std::shared_ptr<ConfigurationInfoProto>& config) {
    if (!config) {
        return;
    }
    // The lock is taken before the version is read, so the old version in the log line is the one
    // being replaced.
    std::unique_lock guard(_lock);
    int32_t version = config->getVersion();
    KLOG(INFO) << "Update configuration from version " << _version << " to version " << version;
    if (version < _version) {
        // Taken all the same: a namespace service that restarts counts its versions anew, and
        // refusing it would keep this client on a table the service no longer has.
        KLOG(WARNING) << "Configuration version goes back from " << _version << " to " << version;
    }
    // The version is set before the namespace list is checked: a message without a list leaves an
    // empty table under the new version.
    _version = version;
    _table.clear();
    const auto& namespaces = config->getNamespaces();
    if (!namespaces) {
        return;
    }
    for (const auto& received : *namespaces) {
        if (!received) {
            continue;
        }
        const auto& name = received->getName();
        const auto& uri = received->getUri();
        // The URI reaches the log only through maskUrlUserInfo, here and in the skip warning
        // below.
        KLOG(INFO) << "Register namespace: " << (name ? *name : "<null>")
                   << ", uri = " << (uri ? maskUrlUserInfo(*uri) : "<null>")
                   << ", mode = " << static_cast<int>(received->getMode());
        // The table is keyed by name, so a description without one cannot be stored.
        if (!name) {
            KLOG(WARNING) << "Skip namespace without a name, uri = "
                          << (uri ? maskUrlUserInfo(*uri) : "<null>");
            continue;
        }
        Entry entry;
        // Every field below is read from this copy, never from the received message.
        entry.info = copyNamespace(received);
        entry.mode = static_cast<int>(entry.info->getMode());
        entry.valid = entry.info->getAttrFlag6();
        entry.uri = entry.info->getUri();
        entry.accessKey = entry.info->getAccessKey();
        entry.accessSecret = entry.info->getAccessSecret();
        // Encoded while the exclusive lock is held, so no reader can see the entry before its data
        // exists.
        entry.data = copyNamespace(entry.info)->encode();
        // A name that appears twice keeps the later description: for [A(uri1), A(uri2)] the table
        // holds A with uri2.
        _table[*name] = std::move(entry);
    }
}

std::shared_ptr<ConfigurationInfoProto> KestrunConfiguration::encode() const {
    auto config = std::make_shared<ConfigurationInfoProto>();
    // The descriptions are added without copying, so the message points at the same wrappers that
    // getNamespaceInfo hands out.
    std::shared_lock guard(_lock);
    config->setVersion(_version);
    auto namespaces = std::make_shared<std::vector<NamespaceInfoPtr>>();
    namespaces->reserve(_table.size());
    // std::map walks its keys in ascending order, which gives the order of the list.
    for (const auto& [name, entry] : _table) {
        namespaces->push_back(entry.info);
    }
    config->setNamespaces(namespaces);
    return config;
}

const KestrunConfiguration::Entry* KestrunConfiguration::findLocked(const Text& name) const {
    // Callers must hold _lock, shared or exclusive; a null name gives null instead of a lookup.
    if (!name) {
        return nullptr;
    }
    auto it = _table.find(*name);
    return it == _table.end() ? nullptr : &it->second;
}

KestrunConfiguration::NamespaceInfoPtr KestrunConfiguration::getNamespaceInfo(
    const Text& name) const {
    std::shared_lock guard(_lock);
    const Entry* entry = findLocked(name);
    return entry ? entry->info : nullptr;
}

bool KestrunConfiguration::isValidNamespace(const Text& name) const {
    std::shared_lock guard(_lock);
    return findLocked(name) != nullptr;
}

int KestrunConfiguration::getNamespaceMode(const Text& name) const {
    std::shared_lock guard(_lock);
    const Entry* entry = findLocked(name);
    // A missing name gives NamespaceMode::Unknown rather than an error.
    return entry ? entry->mode : static_cast<int>(kestrun::protocol::type::NamespaceMode::Unknown);
}

KestrunConfiguration::Text KestrunConfiguration::getNamespaceUri(const Text& name) const {
    std::shared_lock guard(_lock);
    const Entry* entry = findLocked(name);
    return entry ? entry->uri : nullptr;
}

KestrunConfiguration::Text KestrunConfiguration::getAccessKey(const Text& name) const {
    std::shared_lock guard(_lock);
    const Entry* entry = findLocked(name);
    return entry ? entry->accessKey : nullptr;
}

KestrunConfiguration::Text KestrunConfiguration::getAccessSecret(const Text& name) const {
    std::shared_lock guard(_lock);
    const Entry* entry = findLocked(name);
    return entry ? entry->accessSecret : nullptr;
}

KestrunConfiguration::Text KestrunConfiguration::getNamespaceInfoData(const Text& name) {
    std::shared_lock guard(_lock);
    const Entry* entry = findLocked(name);
    // These bytes were made during decode; nothing is encoded on this path.
    return entry ? entry->data : nullptr;
}

KestrunConfiguration::NamespaceInfoList KestrunConfiguration::getNamespaces() const {
    // The list is allocated before the lock is taken, so the lock covers only the walk of the
    // table.
    auto list = std::make_shared<std::vector<NamespaceInfoPtr>>();
    std::shared_lock guard(_lock);
    list->reserve(_table.size());
    for (const auto& [name, entry] : _table) {
        list->push_back(entry.info);
    }
    return list;
}

KestrunConfiguration::NamespaceInfoList KestrunConfiguration::getValidNamespaces() const {
    auto list = std::make_shared<std::vector<NamespaceInfoPtr>>();
    std::shared_lock guard(_lock);
    for (const auto& [name, entry] : _table) {
        // valid holds AttrFlag6 as read at decode; entries default to true only before that
        // assignment.
        if (entry.valid) {
            list->push_back(entry.info);
        }
    }
    return list;
}
