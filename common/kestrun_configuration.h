#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/string_ptr.h"

namespace kestrun::protocol::type {
class NamespaceInfoProto;
class ConfigurationInfoProto;
}  // namespace kestrun::protocol::type

// The client's copy of the namespace table that one namespace service pushes: a version and, by
// name, each namespace's description. decode() replaces the whole content; every other operation
// reads it. Any thread may call any operation; descriptions handed out stay valid after the
// table is replaced.
class KestrunConfiguration {
  public:
    using NamespaceInfoPtr = std::shared_ptr<kestrun::protocol::type::NamespaceInfoProto>;
    using NamespaceInfoList = std::shared_ptr<std::vector<NamespaceInfoPtr>>;
    using Text = StringPtr;

    KestrunConfiguration() = default;
    KestrunConfiguration(const KestrunConfiguration&) = delete;
    KestrunConfiguration& operator=(const KestrunConfiguration&) = delete;

    // -1 until the first configuration arrives.
    int32_t getVersion() const;
    // Replaces version and namespaces with those of the message (a null message changes
    // nothing). Every message is applied, an older version too: a namespace service that
    // restarts may count its versions from the start again.
    void decode(const std::shared_ptr<kestrun::protocol::type::ConfigurationInfoProto>& config);
    // A new message holding the version and the table's descriptions (shared, not copied).
    std::shared_ptr<kestrun::protocol::type::ConfigurationInfoProto> encode() const;

    NamespaceInfoPtr getNamespaceInfo(const Text& name) const;
    // True when the name is in the table, whatever its valid flag.
    bool isValidNamespace(const Text& name) const;
    // The namespace's mode; 2 (Unknown) when the name is not in the table.
    int getNamespaceMode(const Text& name) const;
    Text getNamespaceUri(const Text& name) const;
    Text getAccessKey(const Text& name) const;
    Text getAccessSecret(const Text& name) const;
    // The serialized description of the name, or null.
    Text getNamespaceInfoData(const Text& name);
    // Every description, in ascending name order; never null.
    NamespaceInfoList getNamespaces() const;
    // The descriptions whose valid flag is true, in ascending name order; never null.
    NamespaceInfoList getValidNamespaces() const;

  private:
    // A description with the fields that lookups answer, read once when it is stored. The
    // description's own getters may fill caches of the wrapper, so readers that share the lock
    // answer from these copies instead of calling them.
    struct Entry {
        NamespaceInfoPtr info;
        int mode = 0;
        bool valid = true;
        Text uri;
        Text accessKey;
        Text accessSecret;
        // The serialized description, made from a private copy: encoding fills the wrapper's
        // kept buffer and caches, so the shared description itself is never encoded.
        Text data;
    };

    const Entry* findLocked(const Text& name) const;

    int32_t _version = -1;
    mutable std::shared_mutex _lock;
    std::map<std::string, Entry> _table;
};
