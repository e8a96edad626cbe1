#pragma once

// What the cache-mode handler asks of a request path's name before it reaches the store: its
// object key, and the names the store cannot hold or would misread.

#include <string>

#include "fuse/fuse_path.h"
#include "fuse/fuse_util.h"

// The result code of a status or delete of a path the store does not hold.
inline constexpr int kNotFoundCode = 25002;

// The last component of a path or URI (one trailing "/" ignored).
inline std::string lastComponent(std::string s) {
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The object key of a path: what follows its first component (the bucket or namespace).
inline std::string keyOf(const FusePath& fp) {
    const size_t slash = fp.path->find('/', 1);
    return slash == std::string::npos ? std::string() : fp.path->substr(slash + 1);
}

// Whether the key of the path is too long for the store as a file and as a directory (whose key
// carries a trailing "/"; the status of a path asks for both).
inline bool keyTooLong(const FusePath& fp) { return keyOf(fp).size() + 1 > kStoreKeyMaxBytes; }

// Whether a name made at the path is refused for its length: a last component longer than the
// mount advertises, or a key too long for the store.
inline bool nameTooLong(const FusePath& fp) {
    return lastComponent(*fp.path).size() > kFuseNameMax || keyTooLong(fp);
}

// The store takes "*" in the key of a delete or rename as a wildcard: such keys are neither
// removed nor renamed, so that the objects it would match stay.
inline bool holdsStar(const FusePath& fp) { return keyOf(fp).find('*') != std::string::npos; }
