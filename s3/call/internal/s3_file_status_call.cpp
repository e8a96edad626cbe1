/*
 * Answers what a path in the bucket is, and lists a directory prefix, using only HEAD and list
 * requests. S3GetFileStatusInternalCall tries, in order, a HEAD of the key as a file, a HEAD of
 * the key plus "/" as a directory marker, and a listing under that prefix. The first hit fills the
 * response and ends the search, and 25002 means all three found nothing. S3ListDirInternalCall
 * reads every page of a prefix listing, plain or with versions, into the response's object and
 * common-prefix lists. It reports 25002 for an empty non-root prefix.
 */
#include "s3/call/internal/s3_file_status_call.h"

#include <gflags/gflags.h>

#include <set>

#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "s3/call/base/s3_list_calls.h"
#include "s3/call/base/s3_object_calls.h"

using s3call::text;

namespace {}  // namespace

std::shared_ptr<S3Status> S3GetFileStatusInternalCall::execute() {
    const StringPtr path = request->getPath();
    const StringPtr bucket = request->getBucket();
    // Null, empty and "/" are the bucket root, reported as a folder without any request. Its name
    // is the path as given, possibly null.
    if (!path || path->empty() || *path == "/") {
        response->setName(path);
        response->setIsFolder(true);
        return s3call::okStatus();
    }
    const StringPtr key = KestrunUtil::pathToS3Path(path);
    // A key that already ends in "/" can only be a directory, so the file HEAD is skipped.
    if (!KestrunUtil::hasTrailingSlash(key)) {
        S3HeadObjectCall head(options);
        head.request->setBucket(bucket);
        head.request->setObject(key);
        auto status = head.execute();
        if (status->code == 0) {
            const auto& r = *head.response;
            response->setName(key);
            response->setIsFolder(false);
            // A missing etag or storage class is stored as an empty string. Storage class is
            // filled only when the extended flag is set.
            response->setEtag(r.getEtag() ? r.getEtag() : S(""));
            response->setModifyTime(r.getModifyTime());
            if (request->isLsExtended()) {
                response->setStorageClass(r.getStorageClass() ? r.getStorageClass() : S(""));
            }
            response->setSize(r.getSize());
            return status;
        }
        // Only a failure that storeAnswered accepts lets the search go on to the directory checks.
        // Any other failure is returned as is.
        if (!s3call::storeAnswered(*status)) return status;
    }
    const StringPtr dirKey = KestrunUtil::maybeAddTrailingSlash(key);
    {
        S3HeadObjectCall head(options);
        head.request->setBucket(bucket);
        head.request->setObject(dirKey);
        auto status = head.execute();
        if (status->code == 0) {
            // A marker hit names the directory with its trailing slash and carries the marker's
            // modify time. The listing branch below sets neither.
            response->setModifyTime(head.response->getModifyTime());
            response->setName(dirKey);
            response->setIsFolder(true);
            return status;
        }
        if (!s3call::storeAnswered(*status)) return status;
    }
    StringPtr marker = S("");
    StringPtr keyMarker = S("");
    StringPtr versionIdMarker = S("");
    // Without versions, the first page asks for a single key, which is enough to show the prefix
    // is in use. Later pages ask for 100.
    for (int page = 1;; ++page) {
        bool truncated = false;
        if (request->isVersions()) {
            S3ListObjectVersionsCall list(options);
            list.request->setBucket(bucket);
            list.request->setPrefix(dirKey);
            list.request->setKeyMarker(keyMarker);
            list.request->setVersionIdMarker(versionIdMarker);
            auto status = list.execute();
            if (status->code != 0) {
                KLOG(WARNING) << "Failed to list objects with prefix " << *dirKey << " in bucket "
                              << text(bucket);
                return status;
            }
            // With versions, any entry the version listing returns is enough to report a folder
            // named by the key without its slash.
            if (list.response->getSize() > 0) {
                KVLOG(3) << "Find path " << *dirKey << " in bucket " << text(bucket);
                response->setName(key);
                response->setIsFolder(true);
                return status;
            }
            truncated = list.response->getIsTruncated();
            StringPtr nextKey = list.response->getNextKeyMarker();
            StringPtr nextVersion = list.response->getNextVersionIdMarker();
            // The stall check returns instead of requesting the same page forever. The loop
            // otherwise ends only when a page is not truncated.
            if (truncated && *nextKey == *keyMarker && *nextVersion == *versionIdMarker) {
                return s3call::stalledListing(bucket, dirKey, keyMarker);
            }
            keyMarker = nextKey;
            versionIdMarker = nextVersion;
        } else {
            S3ListObjectsCall list(options);
            list.request->setBucket(bucket);
            list.request->setPrefix(dirKey);
            list.request->setMaxKeys(page == 1 ? 1 : 100);
            list.request->setMarker(marker);
            auto status = list.execute();
            if (status->code != 0) {
                KLOG(WARNING) << "Failed to list objects with prefix " << *key << " in bucket "
                              << text(bucket);
                return status;
            }
            if (list.response->getSize() > 0) {
                KVLOG(3) << "Find path " << *key << " in bucket " << text(bucket);
                response->setName(key);
                response->setIsFolder(true);
                return status;
            }
            truncated = list.response->getIsTruncated();
            StringPtr next = list.response->nextPageMarker();
            if (truncated && !s3call::markerMoves(marker, next)) {
                return s3call::stalledListing(bucket, dirKey, marker);
            }
            marker = next;
        }
        if (!truncated) break;
    }
    // 25002 is the not-found code that renameGlobChecker tests for to tell absence from failure.
    return s3call::makeStatus(25002, "File not found: " + *key + " in bucket " + text(bucket));
}

std::shared_ptr<S3Status> S3ListDirInternalCall::execute() {
    const StringPtr path = request->getPath() ? request->getPath() : S("");
    const StringPtr bucket = request->getBucket();
    // Only an empty prefix or one ending in "/" is accepted. So "a/b" is refused with -1 before
    // listing, instead of also matching "a/bc".
    if (!path->empty() && path->back() != '/') {
        return s3call::makeStatus(-1, "directory path should endswith /");
    }
    auto& objects = *response->getObjectList();
    auto& prefixes = *response->getCommonPrefix();
    // A null or empty request marker starts at the first key. A non-empty one resumes after it, in
    // the plain listing only.
    StringPtr marker =
        request->getMarker() && !request->getMarker()->empty() ? request->getMarker() : S("");
    StringPtr keyMarker = S("");
    StringPtr versionIdMarker = S("");
    // With no delimiter, every key below the prefix is returned and no common prefixes are; "/"
    // stops at one level.
    StringPtr delimiter = request->getDelimiter() ? request->getDelimiter() : S("");
    std::set<std::string> seenPrefixes;
    // append runs once per page. Objects are added in page order, and each common prefix is kept
    // only the first time it is seen.
    auto append = [&](const S3ObjectSummaryListPtr& objs, const StringPtrListPtr& prefs) {
        if (!objs->empty()) {
            KVLOG(3) << "Find path " << *path << " in bucket " << text(bucket);
            objects.insert(objects.end(), objs->begin(), objs->end());
        }
        if (!prefs->empty()) {
            KVLOG(3) << "Find path " << *path << " in bucket " << text(bucket);
            // Some stores repeat a common prefix on every page that reaches into it.
            for (const auto& p : *prefs) {
                if (p && seenPrefixes.insert(*p).second) prefixes.push_back(p);
            }
        }
    };
    bool truncated = true;
    while (truncated) {
        // The version branch sends no delimiter, marker or maxKeys, so it always lists every
        // version under the prefix from the start.
        if (request->isVersions()) {
            S3ListObjectVersionsCall list(options);
            list.request->setBucket(bucket);
            list.request->setPrefix(path);
            list.request->setKeyMarker(keyMarker);
            list.request->setVersionIdMarker(versionIdMarker);
            auto status = list.execute();
            if (status->code != 0) return status;
            truncated = list.response->getIsTruncated();
            StringPtr nextKey = list.response->getNextKeyMarker();
            StringPtr nextVersion = list.response->getNextVersionIdMarker();
            append(list.response->getObjectList(), list.response->getCommonPrefix());
            // A truncated page whose markers do not move would be read again without end.
            if (truncated && *nextKey == *keyMarker && *nextVersion == *versionIdMarker) {
                return s3call::stalledListing(bucket, path, keyMarker);
            }
            keyMarker = nextKey;
            versionIdMarker = nextVersion;
        } else {
            S3ListObjectsCall list(options);
            list.request->setBucket(bucket);
            list.request->setPrefix(path);
            list.request->setDelimter(delimiter);
            list.request->setMarker(marker);
            // maxKeys sizes each request only. The loop reads every page until the store stops
            // truncating, so the result can hold more than maxKeys entries.
            list.request->setMaxKeys(request->getMaxKeys());
            auto status = list.execute();
            if (status->code != 0) {
                KLOG(WARNING) << "Failed to list objects with prefix " << *path << " in bucket "
                              << text(bucket);
                return status;
            }
            truncated = list.response->getIsTruncated();
            append(list.response->getObjectList(), list.response->getCommonPrefix());
            // Stores send NextMarker only for delimited listings; then the page's last key.
            StringPtr next = list.response->nextPageMarker();
            if (truncated && !s3call::markerMoves(marker, next)) {
                return s3call::stalledListing(bucket, path, marker);
            }
            marker = next;
        }
    }
    // An empty result is not-found only for a non-empty prefix. An empty bucket root lists as
    // success with no entries.
    if (objects.empty() && prefixes.empty() && !path->empty()) {
        return s3call::makeStatus(25002, "File not found: " + *path + " in bucket " + text(bucket));
    }
    return s3call::okStatus();
}
