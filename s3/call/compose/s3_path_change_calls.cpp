/*
 * Applies remove and rename to a path that may contain a wildcard. Without one, each call hands
 * the path straight to its internal counterpart. With one, s3call::resolveGlob expands the pattern
 * in the bucket, and the pattern's parent directory is skipped among the matches. Matches are
 * deleted as a parallel task group whose failures collect in a shared S3TaskFailures. Renames run
 * in order and stop at the first failed match. renameGlobChecker decides and may rewrite each
 * match's destination, so it must run before the rename it guards.
 */
#include "s3/call/compose/s3_path_change_calls.h"

#include <gflags/gflags.h>
#include <tbb/task_group.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "s3/call/compose/s3_glob_resolver.h"
#include "s3/call/internal/s3_dir_change_calls.h"
#include "s3/call/internal/s3_file_status_call.h"
#include "s3/call/internal/s3_rename_calls.h"

using s3call::text;

namespace {
// A null path counts as having no wildcard and so takes the direct route.
bool hasWildcard(const StringPtr& path) { return path && s3call::hasWildcard(*path); }

}  // namespace

std::shared_ptr<S3Status> S3DeletePathCall::execute() {
    const StringPtr bucket = request->getBucket();
    const bool recursive = request->isRecursive();
    const bool ignoreHidden = request->isIgnoreHidden();
    const bool withVersions = request->isDeleteWithVersions();
    const StringPtr path = request->getPath();
    KVLOG(3) << "Remove s3 path " << text(path) << " recursive " << (recursive ? 1 : 0)
             << " ignoreHidden " << (ignoreHidden ? 1 : 0);
    KestrunTime watch;
    // Starts as success, so a wildcard that resolves to no match reports success without deleting
    // anything.
    std::shared_ptr<S3Status> result = s3call::okStatus();
    if (!hasWildcard(path)) {
        S3DeletePathInternalCall call(options);
        call.setBucket(bucket);
        call.setPath(path);
        call.setDeleteWithVersions(withVersions);
        call.setRecursive(recursive);
        result = call.execute();
    } else {
        const StringPtr parent = KestrunUtil::getParent(path);
        auto resolved = s3call::resolveGlob(options, bucket, path, ignoreHidden);
        if (!resolved) {
            KLOG(WARNING) << "Failed to resolve path " << text(path);
            return s3call::makeStatus(25027, "Failed to resolve path " + text(path));
        }
        auto failures = std::make_shared<S3TaskFailures>();
        tbb::task_group group;
        for (const auto& key : *resolved) {
            KVLOG(3) << "Resolved path " << *key << " parent " << *parent;
            // The pattern's parent can appear among the matches, with or without a trailing slash,
            // such as "/a" for "/a/b*". Deleting it would take the whole directory that holds the
            // pattern.
            if (*key == *parent || *key == *parent + "/") continue;
            // The task captures what it needs by value, including the shared failure collector.
            // options is reached through this, which stays alive because group.wait() runs before
            // execute returns.
            group.run([this, bucket, key, recursive, withVersions, failures] {
                S3DeletePathInternalCall call(options);
                call.setBucket(bucket);
                call.setPath(key);
                call.setRecursive(recursive);
                call.setDeleteWithVersions(withVersions);
                auto status = call.execute();
                if (status->code != 0) {
                    KLOG(WARNING) << "Failed to remove resolved path " << *key;
                    failures->record(status);
                }
            });
        }
        group.wait();
        // A non-null joined() replaces the success status only when some task recorded a failure;
        // every match has been attempted by then.
        if (auto joined = failures->joined()) result = joined;
    }
    if (result->code != 0) {
        KLOG(WARNING) << "Failed to delete path " << text(path);
    } else {
        KVLOG(3) << "Successfully remove s3 path " << text(path) << " recursive "
                 << (recursive ? 1 : 0) << " ignoreHidden " << (ignoreHidden ? 1 : 0) << " time "
                 << watch.elapsed2();
    }
    return result;
}

std::string S3RenamePathCall::generateUuid(int length) {
    const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    // The length is clamped to at least 0, and substr stops at the end of the 36-character UUID
    // text. So generateUuid(8) yields 9 characters, and generateUuid(100) yields the underscore
    // plus the whole UUID.
    return "_" + id.substr(0, static_cast<size_t>(std::max(0, length)));
}

// Succeeds only when the destination may be written. dst is an in-out argument: it is made legal
// and, when it names an existing directory, extended by the source's last path section, and the
// caller renames to that value.
std::shared_ptr<S3Status> S3RenamePathCall::renameGlobChecker(const StringPtr& bucket,
                                                              const StringPtr& src, StringPtr& dst,
                                                              bool /*appendName*/) {
    KVLOG(3) << "Rename checker " << text(src) << " to " << text(dst);
    S3GetFileStatusInternalCall lookup(options);
    lookup.setBucket(bucket);
    lookup.setPath(dst);
    auto status = lookup.execute();
    // Legalised after the lookup, so the lookup sees the path as given while the caller receives
    // the legal form.
    dst = KestrunUtil::pathToLegalPath(dst);
    if (status->code == 0) {
        if (lookup.getResponse()->getIsFolder()) {
            // Moving into a directory: if dst "/x" is a folder and src's last section is "f", dst
            // becomes "/x/f". At the root the base is empty, so no double slash appears.
            const std::string base = *dst == "/" ? "" : *dst + "/";
            dst = S(base + *s3call::lastSection(src));
            S3GetFileStatusInternalCall again(options);
            again.setBucket(bucket);
            again.setPath(dst);
            auto found = again.execute();
            // Only the not-found code 25002 frees the inner name. An existing entry there falls
            // through to the 25015 below.
            if (found->code == 25002) return s3call::okStatus();
            if (found->code != 0) return found;  // unknown: never risk an overwrite
        }
        KVLOG(3) << "File " << *dst << " already exist as file";
        return s3call::makeStatus(25015, "File " + *dst + " exist as file");
    }
    // Not found: the write still needs an existing parent directory. A missing parent gives 25012,
    // and a file in the parent's place gives 25013.
    if (status->code != 25002) return status;
    const StringPtr parent = KestrunUtil::getParent(dst);
    S3GetFileStatusInternalCall up(options);
    up.setBucket(bucket);
    up.setPath(parent);
    auto found = up.execute();
    if (found->code != 0) {
        return s3call::makeStatus(25012, "Dst parent " + text(parent) + " not found");
    }
    if (!up.getResponse()->getIsFolder()) {
        return s3call::makeStatus(25013, "Dst parent " + text(parent) + " exist as file");
    }
    return s3call::okStatus();
}

std::shared_ptr<S3Status> S3RenamePathCall::execute() {
    const StringPtr srcBucket = request->getSrcBucket();
    // The destination bucket is honoured; unset, the rename stays in the source bucket.
    const StringPtr dstBucket = request->getDstBucket() && !request->getDstBucket()->empty()
                                    ? request->getDstBucket()
                                    : srcBucket;
    const StringPtr srcPath = request->getSrcPath();
    // A plain source goes directly to the internal rename with the destination as given. The
    // checker and the suffix rounds apply only to wildcard matches.
    if (!hasWildcard(srcPath)) {
        S3RenamePathInternalCall call(options);
        call.request->setSrcBucket(srcBucket);
        call.request->setDstBucket(dstBucket);
        call.request->setSrcPath(srcPath);
        call.request->setDstPath(request->getDstPath());
        return call.execute();
    }
    auto matches = s3call::resolveGlob(options, srcBucket, srcPath, request->isIgnoreHidden());
    if (!matches) {
        KLOG(WARNING) << "Failed resolve path " << text(srcPath);
        return s3call::makeStatus(25027, "Failed to resolve path " + text(srcPath));
    }
    const StringPtr parent = KestrunUtil::getParent(srcPath);
    for (const auto& match : *matches) {
        if (*match == *parent || *match == *parent + "/") {
            KVLOG(3) << "Skip " << *match << " src " << *parent;
            continue;
        }
        KVLOG(3) << "Rename nonglob path " << *match;
        // dst is rebuilt from the request for every match, because the checker may have extended
        // or suffixed the previous one.
        StringPtr dst = KestrunUtil::pathToLegalPath(request->getDstPath());
        auto status = renameGlobChecker(dstBucket, match, dst, request->isAppendName());
        // With appendName, each 25015 appends another suffix to the current dst and checks again,
        // so suffixes pile up. Rounds 0 to 15 try 16 suffixes, and round 16 leaves the loop with
        // the last 25015 still in status.
        for (int round = 0; request->isAppendName() && status->code == 25015; ++round) {
            if (round == kMaxSuffixRounds) break;
            dst = S(*dst + generateUuid(8));
            status = renameGlobChecker(dstBucket, match, dst, true);
        }
        if (status->code != 0) {
            KLOG(WARNING) << "Failed rename check " << *match << " to " << *dst << ", ret "
                          << status->code;
            return status;
        }
        KVLOG(3) << "S3RenameTask " << *match << " to " << *dst;
        // The match is looked up again right before the rename, so a match gone since resolution
        // ends the call with its lookup status.
        S3GetFileStatusInternalCall lookup(options);
        lookup.setBucket(srcBucket);
        lookup.setPath(match);
        status = lookup.execute();
        if (status->code != 0) return status;
        S3RenamePathInternalCall call(options);
        call.request->setSrcBucket(srcBucket);
        call.request->setDstBucket(dstBucket);
        call.request->setSrcPath(match);
        call.request->setDstPath(dst);
        // Renames are sequential: a failure returns at once, and matches already renamed stay
        // renamed.
        status = call.execute();
        if (status->code != 0) {
            KLOG(WARNING) << "Failed rename " << *match << " to " << *dst << ", ret "
                          << status->code;
            return status;
        }
    }
    return s3call::okStatus();
}
