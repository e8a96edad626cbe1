/*
 * Implements directory changes on a bucket that holds only keys, using marker objects whose keys
 * end in "/". Creation walks the path from its deepest level upward with the file-status lookup to
 * find the first existing level, then writes markers downward. Path deletion looks the path up,
 * refuses a non-empty directory without the recursive flag and refuses the root, and keeps the
 * parent's marker. It then hands a directory to S3DeleteDirInternalCall, which pages through the
 * prefix and passes batches to S3DeleteFilesInternalCall. A file is deleted directly or, with
 * versions, through deleteFileVersions.
 */
#include "s3/call/internal/s3_dir_change_calls.h"

#include <gflags/gflags.h>
#include <tbb/task_group.h>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "s3/call/base/s3_list_calls.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/internal/s3_file_status_call.h"

using s3call::text;

namespace {

// Children named in the record of a refused non-recursive delete.
constexpr int kShownS3DirChildren = 10;

// The PUT sets only bucket and key. Callers pass marker keys ending in "/".
std::shared_ptr<S3Status> putMarker(const std::shared_ptr<S3RequestOptions>& options,
                                    const StringPtr& bucket, const StringPtr& key) {
    S3PutObjectCall put(options);
    put.request->setBucket(bucket);
    put.request->setObject(key);
    return put.execute();
}

// Null, empty and "/" all name the bucket root.
bool isRoot(const StringPtr& path) { return !path || path->empty() || *path == "/"; }

}  // namespace

std::shared_ptr<S3Status> S3CreateDirInternalCall::execute() {
    // A null path is treated as empty, which creates nothing and succeeds.
    const StringPtr path = request->getPath() ? request->getPath() : S("");
    const StringPtr bucket = request->getBucket();
    KVLOG(3) << "Create s3 directory " << *path;
    KestrunTime watch;
    std::vector<StringPtr> levels;
    // levels runs from deepest to top: "a/b/c" gives "/a/b/c", "/a/b", "/a". The walk stops once
    // the parent is "/".
    if (!path->empty()) {
        StringPtr level = S("/" + *path);
        while (*level != "/") {
            levels.push_back(level);
            level = KestrunUtil::getParent(level);
        }
    }
    // top is the index of the highest level that needs a marker; -1 means none does.
    int top = -1;
    for (size_t i = 0; i < levels.size(); ++i) {
        const StringPtr legal = KestrunUtil::pathToLegalPath(levels[i]);
        S3GetFileStatusInternalCall lookup(options);
        lookup.setBucket(bucket);
        lookup.setPath(legal);
        auto status = lookup.execute();
        // Any failed lookup, not only not-found, marks the level as missing and moves on to its
        // parent.
        if (status->code != 0) {
            top = static_cast<int>(i);
            continue;
        }
        if (!lookup.getResponse()->getIsFolder()) {
            KLOG(WARNING) << "Cannot make directory for path " << *legal << " since it is a file";
            return s3call::makeStatus(25000, "File already exists: " + *legal);
        }
        // An existing folder ends the walk. If its reported modify time is -1, it is counted among
        // the levels to write as well.
        if (lookup.getResponse()->getModifyTime() == -1) top = static_cast<int>(i);
        break;
    }
    // Markers go top down, so each written level already has its parent. With "/a" present and the
    // two lower levels missing, top is 1, and "/a/b" is written before "/a/b/c". A failed PUT
    // returns with the higher levels already written.
    for (int i = top; i >= 0; --i) {
        const StringPtr marker =
            KestrunUtil::maybeAddTrailingSlash(KestrunUtil::pathToS3Path(levels[i]));
        auto status = putMarker(options, bucket, marker);
        if (status->code != 0) {
            KLOG(WARNING) << "Failed to put directory " << *marker;
            return status;
        }
    }
    KVLOG(3) << "Successfully create s3 directory " << *path << " time " << watch.elapsed2();
    return s3call::okStatus();
}

std::shared_ptr<S3Status> S3DeletePathInternalCall::execute() {
    const bool recursive = request->isRecursive();
    const StringPtr bucket = request->getBucket();
    const bool withVersions = request->isDeleteWithVersions();
    // The path is legalised once, and that form is used for the lookup, the root test, the parent
    // and the final delete.
    const StringPtr path = KestrunUtil::pathToLegalPath(request->getPath());

    S3GetFileStatusInternalCall lookup(options);
    lookup.setBucket(bucket);
    lookup.setPath(path);
    lookup.setVersions(withVersions);
    auto status = lookup.execute();
    // Deleting a path that the lookup does not find returns the lookup's failure unchanged.
    if (status->code != 0) return status;
    const bool folder = lookup.getResponse()->getIsFolder();
    const StringPtr dirKey = KestrunUtil::maybeAddTrailingSlash(isRoot(path) ? S("") : path);

    // The emptiness check runs before the root check, so a non-recursive delete of a non-empty
    // root reports 25009, not 25008.
    if (folder && !recursive) {
        S3ListDirInternalCall list(options);
        list.setBucket(bucket);
        list.setPath(dirKey);
        auto listed = list.execute();
        // Nothing below the prefix (not even a marker) is an empty directory.
        if (listed->code != 0 && listed->code != 25002) {
            KLOG(WARNING) << "Failed to list objects with prefix " << *dirKey << " in bucket "
                          << text(bucket);
            return listed;
        }
        std::string children;
        int count = 0;
        for (const auto& o : *list.getResponse()->getObjectList()) {
            if (o->getKey() && *o->getKey() == *dirKey) {
                KLOG(WARNING) << "Skip directory " << *o->getKey();
                continue;
            }
            // The record names a few children only: a directory may hold any number.
            if (++count <= kShownS3DirChildren) children += text(o->getKey()) + ";";
        }
        for (const auto& p : *list.getResponse()->getCommonPrefix()) {
            if (++count <= kShownS3DirChildren) children += text(p) + ";";
        }
        // count keeps going past the limit so the note can say how many were left out: 13 children
        // name 10 and add " (3 more)".
        if (count > kShownS3DirChildren) {
            children += " (" + std::to_string(count - kShownS3DirChildren) + " more)";
        }
        if (count != 0) {
            KLOG(WARNING) << "Path " << *path << " is directory is not empty but recursive is 0"
                          << " children " << children;
            return s3call::makeStatus(25009, "Dir is not empty but recursive is false: " + *path);
        }
    }
    if (isRoot(path)) return s3call::makeStatus(25008, "Cannot delete root directory ");

    const StringPtr parent = KestrunUtil::getParent(path);
    const StringPtr parentKey =
        KestrunUtil::maybeAddTrailingSlash(KestrunUtil::pathToS3Path(parent));
    // The root, whose key is empty or "/", gets no parent marker. A failed marker write stops the
    // delete before anything has been removed.
    if (!parentKey->empty() && *parentKey != "/") {
        auto put = putMarker(options, bucket, parentKey);
        if (put->code != 0) {
            KLOG(WARNING) << "Failed to create parent " << *parent << " of " << *path;
            return put;
        }
    }

    if (folder) {
        auto failures = std::make_shared<S3TaskFailures>();
        tbb::task_group group;
        // The directory delete runs as one task and is awaited at once. The lambda captures locals
        // by reference, and they stay alive until group.wait() returns.
        group.run([&, failures] {
            S3DeleteDirInternalCall dir(options);
            dir.setBucket(bucket);
            dir.setPath(S(*dirKey));
            dir.setDeleteWithVersions(withVersions);
            auto result = dir.execute();
            if (result->code != 0) {
                KLOG(WARNING) << "Failed to delete directory " << *dirKey;
                failures->record(result);
            }
        });
        group.wait();
        if (auto failed = failures->first()) {
            KLOG(WARNING) << "Failed to delete directory " << *dirKey << " in " << text(bucket);
            // The failure is copied into a new status with the same code and message.
            return s3call::makeStatus(failed->code, text(failed->message));
        }
        KLOG(INFO) << "Successful delete directory " << *dirKey << " from bucket " << text(bucket);
        return s3call::okStatus();
    }
    // Versions are handled here only for a file. A directory passes the flag on to
    // S3DeleteDirInternalCall instead.
    if (withVersions) return deleteFileVersions(bucket, path);
    S3DeleteObjectCall del(options);
    del.request->setBucket(bucket);
    del.request->setObject(path);
    return del.execute();
}

// Every version and delete marker of exactly this key (the listing's prefix also matches
// longer keys, which are left alone). A store without versions lists none: then the plain
// delete of the current object.
std::shared_ptr<S3Status> S3DeletePathInternalCall::deleteFileVersions(const StringPtr& bucket,
                                                                       const StringPtr& key) {
    auto versions = std::make_shared<S3ObjectSummaryList>();
    StringPtr keyMarker = S("");
    StringPtr versionMarker = S("");
    // Pages continue while the listing is truncated, each resuming at the key and version markers
    // of the one before.
    for (bool truncated = true; truncated;) {
        S3ListObjectVersionsCall page(options);
        page.request->setBucket(bucket);
        page.request->setPrefix(key);
        page.request->setKeyMarker(keyMarker);
        page.request->setVersionIdMarker(versionMarker);
        auto status = page.execute();
        if (status->code != 0) return status;
        for (const auto& v : *page.response->getObjectList()) {
            if (v->getKey() && *v->getKey() == *key) versions->push_back(v);
        }
        truncated = page.response->getIsTruncated();
        const StringPtr& nextKey = page.response->getNextKeyMarker();
        const StringPtr& nextVersion = page.response->getNextVersionIdMarker();
        // A truncated page that leaves both markers unchanged would be requested again without
        // end, so it ends the call through stalledListing.
        if (truncated && *nextKey == *keyMarker && *nextVersion == *versionMarker) {
            return s3call::stalledListing(bucket, key, keyMarker);
        }
        keyMarker = nextKey;
        versionMarker = nextVersion;
    }
    if (versions->empty()) {
        S3DeleteObjectCall del(options);
        del.request->setBucket(bucket);
        del.request->setObject(key);
        return del.execute();
    }
    // Only the exact-key versions gathered over all pages are deleted, in one
    // S3DeleteFilesInternalCall.
    S3DeleteFilesInternalCall files(options);
    files.setBucket(bucket);
    files.setObjects(versions);
    files.setDeleteVersions(true);
    return files.execute();
}

std::shared_ptr<S3Status> S3DeleteDirInternalCall::execute() {
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath() ? request->getPath() : S("");
    const bool withVersions = request->isDeleteWithVersions();
    KLOG(INFO) << "Delete directory " << *path << " from bucket " << text(bucket);
    // The prefix must end in "/" or be empty for the whole bucket, so a key that merely shares the
    // name ("a/bc" for "a/b") is never listed. Anything else gives -1 before any request.
    if (!path->empty() && path->back() != '/') {
        return s3call::makeStatus(-1, "directory path should endswith /");
    }
    StringPtr marker = S("");
    StringPtr keyMarker = S("");
    StringPtr versionMarker = S("");
    auto batch = std::make_shared<S3ObjectSummaryList>();
    int pages = 0;
    // Version listings set no page size and follow the key and version markers. Plain listings ask
    // for 100 keys a page and follow a single marker.
    for (bool truncated = true; truncated;) {
        bool stalled = false;
        if (withVersions) {
            S3ListObjectVersionsCall page(options);
            page.request->setBucket(bucket);
            page.request->setPrefix(path);
            page.request->setKeyMarker(keyMarker);
            page.request->setVersionIdMarker(versionMarker);
            auto status = page.execute();
            if (status->code != 0) return status;
            truncated = page.response->getIsTruncated();
            const StringPtr& nextKey = page.response->getNextKeyMarker();
            const StringPtr& nextVersion = page.response->getNextVersionIdMarker();
            stalled = *nextKey == *keyMarker && *nextVersion == *versionMarker;
            keyMarker = nextKey;
            versionMarker = nextVersion;
            const auto& entries = *page.response->getObjectList();
            if (entries.empty()) {
                KLOG(INFO) << "List objects in prefix " << *path << " to delete is empty.";
            }
            batch->insert(batch->end(), entries.begin(), entries.end());
        } else {
            S3ListObjectsCall page(options);
            page.request->setBucket(bucket);
            page.request->setPrefix(path);
            page.request->setMarker(marker);
            page.request->setMaxKeys(100);
            auto status = page.execute();
            if (status->code != 0) return status;
            truncated = page.response->getIsTruncated();
            StringPtr next = page.response->nextPageMarker();
            stalled = !s3call::markerMoves(marker, next);
            marker = next;
            const auto& entries = *page.response->getObjectList();
            batch->insert(batch->end(), entries.begin(), entries.end());
        }
        ++pages;
        // A page that does not move: deleting only what was listed would report a partial
        // delete as done.
        if (truncated && stalled) return s3call::stalledListing(bucket, path, marker);
        // Entries pile up for the first 100 pages, then each later truncated page deletes
        // everything gathered. In the plain listing that is up to 10,000 keys at first and up to
        // 100 per page after.
        if (truncated && pages >= kPagesBeforeFirstDelete && !batch->empty()) {
            auto status = deleteFiles(batch);
            if (status->code != 0) {
                KLOG(WARNING) << "Failed to delete directory " << *path << " in " << text(bucket);
                return status;
            }
        }
    }
    // The last page never passes the truncated test above. So what remains is deleted here, which
    // is everything when the prefix needed fewer than 100 pages.
    if (!batch->empty()) {
        auto status = deleteFiles(batch);
        if (status->code != 0) {
            KLOG(WARNING) << "Failed to delete directory " << *path << " in " << text(bucket);
            return status;
        }
    }
    return s3call::okStatus();
}

std::shared_ptr<S3Status> S3DeleteDirInternalCall::deleteFiles(S3ObjectSummaryListPtr& batch) {
    S3DeleteFilesInternalCall files(options);
    files.setBucket(request->getBucket());
    files.setObjects(batch);
    files.setDeleteVersions(request->isDeleteWithVersions());
    auto status = files.execute();
    // The batch is replaced by a fresh empty list whether or not the delete succeeded. The caller
    // passes its pointer by reference, so its next page starts from empty.
    batch = std::make_shared<S3ObjectSummaryList>();
    return status;
}

std::shared_ptr<S3Status> S3DeleteFilesInternalCall::execute() {
    // A null object list is treated as empty, which still goes out as one request below.
    auto objects =
        request->getObjects() ? request->getObjects() : std::make_shared<S3ObjectSummaryList>();
    const StringPtr bucket = request->getBucket();
    const bool versions = request->isDeleteVersions();
    // deleteChunk captures bucket, versions and this by reference. The tasks that copy it all
    // finish before group.wait() returns, while those locals still exist.
    auto deleteChunk = [&](const S3ObjectSummaryListPtr& chunk) {
        S3DeleteObjectsCall call(options);
        call.request->setBucket(bucket);
        call.request->setObjects(chunk);
        call.request->setDeleteVersions(versions);
        return call.execute();
    };
    // Up to kChunk (1000) objects go in a single request on the calling thread.
    if (objects->size() <= kChunk) {
        auto status = deleteChunk(objects);
        if (status->code == 0) KVLOG(3) << "Successful delete Objects from bucket " << text(bucket);
        return status;
    }
    auto failures = std::make_shared<S3TaskFailures>();
    tbb::task_group group;
    // Chunks are consecutive slices of kChunk. 2500 objects give [0,1000), [1000,2000) and
    // [2000,2500), deleted as three parallel tasks.
    for (size_t start = 0; start < objects->size(); start += kChunk) {
        const size_t end = std::min(objects->size(), start + kChunk);
        auto chunk =
            std::make_shared<S3ObjectSummaryList>(objects->begin() + start, objects->begin() + end);
        group.run([deleteChunk, chunk, failures] {
            auto status = deleteChunk(chunk);
            if (status->code != 0) failures->record(status);
        });
    }
    group.wait();
    // Every chunk has run by now. The failure that failures->first() yields becomes the result,
    // and chunks that succeeded stay deleted.
    if (auto failed = failures->first()) {
        KLOG(WARNING) << "Failed to delete files " << text(bucket);
        return s3call::makeStatus(failed->code, text(failed->message));
    }
    return s3call::okStatus();
}
