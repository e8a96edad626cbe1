/*
 * Decides which backend serves a mount path. backendKindOf sorts a URI by its prefix, and
 * backendUriOf returns a path that already names HDFS or an object store as it is. Otherwise it
 * returns the URI that the runtime's namespace manager records for the namespace. With
 * requireCacheMode that namespace must also be in mode 0, and the warning names the mode found
 * instead.
 */
#include "csdk/backend_uri.h"

#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

namespace {

// Names for the warning in backendUriOf; a code not listed gives null, and the caller then prints
// "mode <number>".
const char* modeName(int mode) {
    switch (mode) {
        case 0:
            return "CACHE_MODE";
        case 1:
            return "BLOCK_MODE";
        case 2:
            return "Unknown";
        case 3:
            return "STREAM_CACHE_MODE";
        default:
            return nullptr;
    }
}

}  // namespace

std::string textOrNull(const std::shared_ptr<std::string>& text) {
    return text ? *text : std::string("<null>");
}

BackendKind backendKindOf(const std::shared_ptr<std::string>& uri) {
    if (!uri) return BackendKind::kNone;
    if (KestrunUtil::isHdfsPath(uri)) return BackendKind::kHdfs;
    if (KestrunUtil::isObjectPath(uri)) return BackendKind::kObjectStore;
    return BackendKind::kNone;
}

std::shared_ptr<std::string> backendUriOf(const std::shared_ptr<LibclientMain>& main,
                                          const std::shared_ptr<std::string>& path,
                                          const std::shared_ptr<std::string>& nsName,
                                          bool requireCacheMode) {
    // A path that already names a backend returns at once, so neither main nor the namespace
    // manager is consulted for it, even when main is null.
    if (backendKindOf(path) != BackendKind::kNone) return path;
    auto manager = main ? main->getNamespaceManager() : nullptr;
    auto info =
        manager ? manager->getNamespaceInfo(nsName, std::shared_ptr<std::string>()) : nullptr;
    if (!info) {
        if (requireCacheMode) {
            KLOG(WARNING) << "Failed to find namespace " << textOrNull(nsName);
        } else {
            KLOG(WARNING) << "Failed to find namespace info for " << textOrNull(nsName);
        }
        return nullptr;
    }
    if (requireCacheMode) {
        const int mode = static_cast<int>(info->getMode());
        // Only mode 0 passes: mode 3 logs "Namespace <ns> is STREAM_CACHE_MODE" and returns null,
        // while mode 7 logs "Namespace <ns> is mode 7".
        if (mode != 0) {
            const char* name = modeName(mode);
            KLOG(WARNING) << "Namespace " << textOrNull(nsName) << " is "
                          << (name ? std::string(name) : "mode " + std::to_string(mode));
            return nullptr;
        }
    }
    return info->getUri();
}
