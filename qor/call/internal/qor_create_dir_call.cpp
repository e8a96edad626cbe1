/*
 * Creates a directory and any missing ancestors as empty marker objects ending in "/". execute
 * turns the path into absolute components and looks them up deepest first with
 * QorGetFileStatusInternalCall, which tells it how far up the creation must start. It then writes
 * the markers with PutObjectCall from that level down to the directory itself.
 */
#include "qor/call/internal/qor_create_dir_call.h"

#include "common/error_msg.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "qor/call/internal/qor_file_status_call.h"
#include "qor/call/qor_object_calls.h"

namespace {
constexpr const char* kCreateDirSource = "call/internal/QorCreateDirInternalCall";
}  // namespace

QorStatusPtr QorCreateDirInternalCall::execute() {
    const StringPtr path = request->getPath();
    const StringPtr bucket = request->getBucket();
    QOR_VLOG(kCreateDirSource, 98) << "Create qor directory " << qor::show(path);
    KestrunTime watch;
    std::string key = qor::text(path);
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    while (!key.empty() && key.back() == '/') key.pop_back();
    // The directory and its ancestors as absolute paths, deepest first, "/" excluded.
    StringPtrList components;
    // Leading and trailing slashes are stripped first (example: "/a/b/" becomes "a/b"). An empty
    // result, the root, leaves no components, so nothing is looked up or written and the call
    // succeeds.
    if (!key.empty()) {
        StringPtr current = qor::newText("/" + key);
        while (*current != "/") {
            components.push_back(current);
            current = KestrunUtil::getParent(current);
        }
    }
    size_t start = components.empty() ? 0 : components.size() - 1;
    // A not-found level moves start up to that level and the search goes on. A lookup error or a
    // file ends the call before anything is written, and an existing folder ends the search.
    for (size_t i = 0; i < components.size(); ++i) {
        QorGetFileStatusInternalCall lookup(options_);
        lookup.setBucket(bucket);
        lookup.setPath(KestrunUtil::pathToLegalPath(components[i]));
        auto status = lookup.execute();
        if (status->code == ErrorCode::kFileNotFound) {
            start = i;
            continue;
        }
        if (status->code != 0) {
            QOR_VLOG(kCreateDirSource, 0)
                << "Failed to look up " << *components[i] << " while creating " << qor::show(path)
                << ", error code: " << status->code;
            return status;
        }
        if (!lookup.getResponse()->getIsFolder()) {
            QOR_VLOG(kCreateDirSource, 0)
                << "Cannot make directory for path " << *components[i] << " since it is a file";
            return qor::makeStatus(ErrorCode::kFileExistsAsFile,
                                   "File already exists: " + *components[i]);
        }
        if (lookup.getResponse()->getModifyTime() == -1) start = i;
        break;
    }
    // Counts n down from start to 0, so markers are written from the highest level down to the
    // directory itself.
    for (size_t n = components.empty() ? 0 : start + 1; n-- > 0;) {
        const StringPtr marker =
            KestrunUtil::maybeAddTrailingSlash(KestrunUtil::pathToQorPath(components[n]));
        PutObjectCall put(options_);
        put.getRequest()->setBucket(bucket);
        put.getRequest()->setObject(marker);
        auto status = put.execute();
        if (status->code != 0) {
            QOR_VLOG(kCreateDirSource, 0)
                << "Failed to put directory " << *marker << ", error code: " << status->code
                << ", error message: " << qor::show(status->message);
            // A failed ancestor marker is only logged; only a failure on the directory's own
            // marker fails the call.
            if (n == 0) return status;
        }
    }
    QOR_VLOG(kCreateDirSource, 98)
        << "Successfully create qor directory " << qor::show(path) << " time " << watch.elapsed2();
    return qor::okStatus();
}
