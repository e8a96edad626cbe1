/*
 * Checks paths received from a storage service before they are opened, and formats possibly
 * missing strings for log lines.
 */
#include "cache-provider/dist/replica/replica_paths.h"

#include <sys/stat.h>

#include <cstring>

namespace dist_replica {

bool isTrustedNodePath(const StringPtr& path) {
    if (!path || path->empty() || (*path)[0] != '/') return false;
    if (path->find('\0') != std::string::npos) return false;
    size_t start = 1;
    // Splits the path at each '/' after the leading one. Because the loop also runs when start
    // equals the size, a trailing slash yields an empty part, and empty parts pass the check;
    // "/a/../b" fails on "..".
    while (start <= path->size()) {
        size_t end = path->find('/', start);
        if (end == std::string::npos) end = path->size();
        const std::string part = path->substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool isReadableContainer(const StringPtr& path) {
    if (!isTrustedNodePath(path)) return false;
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

const char* orNull(const StringPtr& text) { return text ? text->c_str() : "<null>"; }

}  // namespace dist_replica
