/*
 * Glob support for path calls. isGlob flags any path containing '*', and globMatch matches one
 * name against a pattern in which '*' stands for any run of characters and everything else is
 * literal. resolveGlob accepts a '*' only in the last path component. It lists the directory
 * formed by the earlier components without recursion and appends to the caller's list every listed
 * key whose last name matches. Errors come back as a status.
 */
#include "qor/call/compose/qor_glob.h"

#include "common/error_msg.h"
#include "common/kestrun_util.h"
#include "qor/call/compose/qor_path_calls.h"

namespace qor {

// A null path counts as not a glob.
bool isGlob(const StringPtr& path) { return path && path->find('*') != std::string::npos; }

// Example "a*c" against "abbc": 'a' matches; '*' sets star=1 and resume=1; 'c' fails on each 'b',
// so n moves to 2 and then 3; 'c' matches and the pattern ends exactly, so the result is true.
bool globMatch(const std::string& pattern, const std::string& name) {
    // Greedy matching with one backtrack point: the last "*" seen.
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

QorStatusPtr resolveGlob(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                         const StringPtr& path, bool ignoreHidden, const char* source,
                         StringPtrList& out) {
    const auto components = KestrunUtil::getComponents(KestrunUtil::pathToQorPath(path));
    std::string prefix;
    for (size_t i = 0; i < components->size(); ++i) {
        const std::string& comp = *components->at(i);
        // Each component without '*' is added to prefix with a trailing '/', building the
        // directory to list.
        if (comp.find('*') == std::string::npos) {
            prefix += comp + "/";
            continue;
        }
        // A '*' anywhere other than the last component fails with kSourceNotResolved before
        // anything is listed.
        if (i + 1 != components->size()) {
            QOR_VLOG(source, 1) << "Failed to resolve " << show(path) << " in bucket "
                                << show(bucket) << ", errorMessage: glob before the last component";
            return makeStatus(ErrorCode::kSourceNotResolved,
                              "Glob is only supported in the last path component: " + text(path));
        }
        QorListPathCall list(options);
        list.getRequest()->setBucket(bucket);
        list.getRequest()->setPath(newText(prefix));
        list.getRequest()->setSummary(false);
        list.getRequest()->setRecursive(false);
        auto status = list.execute();
        if (status->code != 0) {
            QOR_VLOG(source, 1) << "Failed to resolve " << show(path) << " in bucket "
                                << show(bucket) << ", errorMessage: " << show(status->message);
            return status;
        }
        // self is the listed directory without its trailing slash; it is empty when the glob is
        // the first component, so the bucket root is listed.
        const std::string self = prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1);
        for (const auto& entry : *list.getResponse()->getObjectList()) {
            std::string key = text(entry->getKey());
            while (!key.empty() && key.back() == '/') key.pop_back();
            // A prefix that names a file lists that file: nothing lies under it.
            if (key.empty() || key == self) continue;
            const size_t slash = key.rfind('/');
            const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
            QOR_VLOG(source, 4) << "Resolved info " << key;
            // name is never empty here, because key is non-empty and has no trailing slash.
            if (ignoreHidden && (name[0] == '_' || name[0] == '.')) {
                QOR_VLOG(source, 4)
                    << "listGlobComponents would ignore : " << show(path) << " " << key;
                continue;
            }
            // The full key is stored, not just the matched name.
            if (globMatch(comp, name)) out.push_back(newText(key));
        }
    }
    QOR_VLOG(source, 4) << "Resolved path size " << out.size() << " for " << show(path);
    return okStatus();
}

}  // namespace qor
