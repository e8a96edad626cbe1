/*
 * Runs a path deletion for the storage backends. A path with no '*' goes to one
 * QorDeletePathInternalCall with the request's recursive and with-versions flags. A glob path is
 * first resolved through qor::resolveGlob; if that fails, the call returns kSourceNotResolved and
 * deletes nothing. Otherwise each match except the glob's parent gets its own internal delete in a
 * TBB task group. The tasks record their failures into one shared map, which is drained into a
 * single status after all of them finish.
 */
#include "qor/call/compose/qor_delete_path_call.h"

#include <tbb/task_group.h>

#include "common/error_msg.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "qor/call/compose/qor_glob.h"
#include "qor/call/internal/qor_delete_calls.h"

using qor::show;

namespace {
// Source tag for this call's log lines, also passed to resolveGlob for its own logging.
constexpr const char* kDeletePathSource = "call/compose/QorDeletePathCall";
}  // namespace

StringPtrListPtr QorDeletePathCall::resolveGlobPath(const StringPtr& path, bool ignoreHidden) {
    auto out = std::make_shared<StringPtrList>();
    auto status = qor::resolveGlob(options_, request->getBucket(), path, ignoreHidden,
                                   kDeletePathSource, *out);
    // The resolution status is dropped here; callers see only null, and execute turns that into
    // kSourceNotResolved.
    if (status->code != 0) return nullptr;
    return out;
}

QorStatusPtr QorDeletePathCall::execute() {
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    const bool recursive = request->isRecursive();
    const bool ignoreHidden = request->isIgnoreHidden();
    const bool withVersions = request->isDeleteWithVersions();
    QOR_VLOG(kDeletePathSource, 2)
        << "Delete path " << show(path) << " from bucket " << show(bucket) << " recursive "
        << qor::flagText(recursive) << " ignoreHidden " << qor::flagText(ignoreHidden)
        << " withVersions " << qor::flagText(withVersions);
    KestrunTime watch;
    QorStatusPtr result;
    if (!qor::isGlob(path)) {
        QorDeletePathInternalCall call(options_);
        call.setBucket(bucket);
        call.setPath(path);
        call.setDeleteWithVersions(withVersions);
        call.setRecursive(recursive);
        result = call.execute();
    } else {
        // The parent is used to skip a match that names the glob's own parent directory, with or
        // without a trailing slash, so that directory is never deleted as a match.
        const StringPtr parent = KestrunUtil::getParent(path);
        auto resolved = resolveGlobPath(path, ignoreHidden);
        if (!resolved) {
            result = qor::makeStatus(ErrorCode::kSourceNotResolved,
                                     "Failed to resolve path " + show(path));
            QOR_VLOG(kDeletePathSource, 1)
                << "Failed to delete path when resolve " << show(path) << " from bucket "
                << show(bucket) << ", errorCode: " << result->code
                << ", errorMessage: " << show(result->message);
            return result;
        }
        auto failures = std::make_shared<QorFailureMap>();
        // A local copy of the options lets each task capture the shared_ptrs by value, so every
        // task holds its own references to the options, bucket, match and failure map.
        const auto options = options_;
        tbb::task_group group;
        for (const auto& match : *resolved) {
            QOR_VLOG(kDeletePathSource, 4) << "Resolved path " << *match << " parent " << *parent;
            if (*match == *parent || *match == *parent + "/") continue;
            group.run([options, bucket, match, recursive, withVersions, failures] {
                QorDeletePathInternalCall call(options);
                call.setBucket(bucket);
                call.setPath(match);
                call.setRecursive(recursive);
                call.setDeleteWithVersions(withVersions);
                auto status = call.execute();
                if (status->code != 0) {
                    QOR_VLOG(kDeletePathSource, 1) << "Failed to remove resolved path " << *match;
                    qor::recordFailure(*failures, *status);
                }
            });
        }
        // The wait must come before draining, or failures recorded by tasks still running would be
        // missed.
        group.wait();
        result = qor::drainFailures(*failures);
        // A null result from drainFailures becomes an ok status, which also covers a glob with no
        // matches: nothing is deleted and the call succeeds.
        if (!result) result = qor::okStatus();
    }
    if (result->code != 0) {
        QOR_VLOG(kDeletePathSource, 1)
            << "Failed to delete path " << show(path) << " from bucket " << show(bucket)
            << ", errorCode: " << result->code << ", errorMessage: " << show(result->message);
    } else {
        QOR_VLOG(kDeletePathSource, 4)
            << "Successfully delete path " << show(path) << " recursive "
            << qor::flagText(recursive) << " ignoreHidden " << qor::flagText(ignoreHidden)
            << " dur " << watch.elapsed2();
    }
    return result;
}
