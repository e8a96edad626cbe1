#pragma once

// A storage URI kept split into what the client's path logic needs: scheme, authority, path, the
// path's components, and an internal path that folds scheme and authority into one first
// component, so that paths of different stores live in one tree ("qor://bkt.ep/a/b" has the
// internal path "/qor-bkt/a/b"). Copies share the texts.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

class KestrunUrl;

class ResolvedPathInfo {
  public:
    // Longest last component of a valid record.
    static constexpr size_t kMaxComponentLength = 999;

    explicit ResolvedPathInfo(const std::string& uri);

    bool isValid() const { return valid; }
    // True when the path is exactly "/".
    bool isRoot() const;
    // The components of the path: "/" gives none; empty components are kept.
    StringPtrListPtr splitPath() const;
    void makeInternalPath();
    // The last component, or a new empty text when there is none.
    StringPtr getLastComponent() const;
    // The record `levels` levels up; stops at the root.
    ResolvedPathInfo getAncestor(int32_t levels) const;
    ResolvedPathInfo getParent() const;
    ResolvedPathInfo getRoot() const;
    // The URI rebuilt from its parts.
    StringPtr toString() const;

    std::shared_ptr<KestrunUrl> url;
    StringPtr uri;
    StringPtr scheme;
    StringPtr authority;
    StringPtr path;
    StringPtr internalPath;
    bool valid = true;
    StringPtrListPtr components;
    StringPtrListPtr internalComponents;

  private:
    ResolvedPathInfo() = default;
};

// Storage-partition type numbers: the last decimal digit is the type.
class StoragePartitionUtil {
  public:
    // 9 for a negative number, else its last decimal digit.
    static int32_t getStoragePartitionType(int32_t type);
    // True for types 1 and 2 (by the last digit); false for a negative number.
    static bool supportShortCircuit(int32_t type);
};
