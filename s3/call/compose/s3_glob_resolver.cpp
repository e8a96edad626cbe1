#include "s3/call/compose/s3_glob_resolver.h"

#include <fnmatch.h>
#include <gflags/gflags.h>

#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "s3/call/base/s3_call_base.h"
#include "s3/call/compose/s3_list_path_call.h"
#include "s3/call/internal/s3_file_status_call.h"

namespace s3call {

bool hasWildcard(const std::string& component) {
    return component.find_first_of("*?[") != std::string::npos;
}

bool globMatch(const std::string& pattern, const std::string& name) {
    // FNM_PATHNAME stops a wildcard from matching "/". The names passed in from resolveGlob are
    // the last key component, so they hold no "/".
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

StringPtrListPtr resolveGlob(const std::shared_ptr<S3RequestOptions>& options,
                             const StringPtr& bucket, const StringPtr& path, bool ignoreHidden) {
    const auto components = KestrunUtil::getComponents(KestrunUtil::pathToS3Path(path));
    // Each prefix is a key without trailing "/" ("" for the bucket root).
    std::vector<std::string> prefixes{""};
    bool lastWasGlob = false;
    for (const auto& comp : *components) {
        // Null or empty components add no level.
        if (!comp || comp->empty()) continue;
        std::vector<std::string> next;
        if (!hasWildcard(*comp)) {
            for (const auto& p : prefixes) next.push_back(p.empty() ? *comp : p + "/" + *comp);
            prefixes = std::move(next);
            lastWasGlob = false;
            continue;
        }
        for (const auto& p : prefixes) {
            S3ListPathCall list(options);
            list.request->setBucket(bucket);
            // The root is listed with an empty path, and any other prefix is listed as "p/".
            list.request->setPath(std::make_shared<std::string>(p.empty() ? "" : p + "/"));
            list.request->setSummary(false);
            list.request->setRecursive(false);
            auto status = list.execute();
            if (status->code == 25002) continue;  // nothing under this prefix
            if (status->code != 0) {
                KLOG(WARNING) << "Failed to resolve " << text(path) << " in bucket "
                              << text(bucket);
                return nullptr;
            }
            for (const auto& entry : *list.response->getObjectList()) {
                std::string key = text(entry->getKey());
                while (!key.empty() && key.back() == '/') key.pop_back();
                if (key == p) continue;  // the prefix is a file: nothing lies under it
                const size_t slash = key.rfind('/');
                const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
                KVLOG(3) << "Resolved info " << key;
                if (ignoreHidden && !name.empty() && (name[0] == '_' || name[0] == '.')) {
                    KVLOG(3) << "listGlobComponents would ignore : " << text(path) << " " << key;
                    continue;
                }
                if (globMatch(*comp, name)) next.push_back(key);
            }
        }
        prefixes = std::move(next);
        lastWasGlob = true;
    }
    auto result = std::make_shared<StringPtrList>();
    for (const auto& p : prefixes) {
        // An empty prefix is the root, which is left when the path has no usable components; it is
        // never returned.
        if (p.empty()) continue;
        // A path with no wildcard at all also takes this check, so it returns its one key only if
        // the lookup finds it.
        if (!lastWasGlob) {
            // Literal components after a wildcard name keys that may not exist.
            S3GetFileStatusInternalCall lookup(options);
            lookup.setBucket(bucket);
            lookup.setPath(std::make_shared<std::string>(p));
            auto status = lookup.execute();
            if (status->code == 25002) continue;
            if (status->code != 0) {
                KLOG(WARNING) << "Failed to resolve " << text(path) << " in bucket "
                              << text(bucket);
                return nullptr;
            }
        }
        result->push_back(std::make_shared<std::string>(p));
    }
    KVLOG(3) << "Resolved path size " << result->size() << " for " << text(path);
    return result;
}

}  // namespace s3call
