/*
 * Turns a bucket prefix into a list of file-like entries. S3ListDirCall runs one internal listing
 * and appends both the objects and the common prefixes to its response. The delimiter is "/" for a
 * single level and empty for the whole subtree. S3ListPathCall first asks the file-status lookup
 * what the path is, and answers a file with one entry built from that status. For a directory it
 * runs an S3ListDirCall, drops the directory's own marker and, unless summary is set, completes
 * subdirectory entries with a HEAD of their key.
 */
#include "s3/call/compose/s3_list_path_call.h"

#include <gflags/gflags.h>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/internal/s3_file_status_call.h"

using s3call::text;

std::shared_ptr<S3Status> S3ListDirCall::execute() {
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    const bool recursive = request->isRecursive();
    KLOG(INFO) << "List objects with prefix " << text(path) << " in bucket " << text(bucket)
               << " recursive " << (recursive ? 1 : 0);
    KestrunTime watch;
    S3ListDirInternalCall list(options);
    list.setBucket(bucket);
    list.setPath(path);
    list.setVersions(request->isVersions());
    list.setMaxKeys(request->getMaxKeys());
    list.setMarker(request->getMarker());
    // An empty delimiter makes the store return every key under the prefix. "/" folds deeper keys
    // into common prefixes: with prefix "a/", the key "a/b/c" comes back as the prefix "a/b/".
    list.setDelimiter(std::make_shared<std::string>(recursive ? "" : "/"));
    auto status = list.execute();
    if (status->code != 0) {
        KLOG(WARNING) << "Failed list objects with prefix " << text(path) << " in bucket "
                      << text(bucket);
        return status;
    }
    // Results are appended, so entries already in the response stay ahead of these. A common
    // prefix becomes an entry that carries only its key.
    auto& out = *response->getObjectList();
    for (const auto& o : *list.getResponse()->getObjectList()) out.push_back(o);
    for (const auto& p : *list.getResponse()->getCommonPrefix()) {
        auto entry = std::make_shared<S3ObjectSummary>();
        entry->setKey(p);
        out.push_back(entry);
    }
    KLOG(INFO) << "Successfully list objects with prefix " << text(path) << " in bucket "
               << text(bucket) << " recursive " << (recursive ? 1 : 0) << " result " << out.size()
               << " dur " << watch.elapsed2();
    return s3call::okStatus();
}

std::shared_ptr<S3Status> S3ListPathCall::execute() {
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    const bool recursive = request->isRecursive();
    const bool summary = request->isSummary();
    KVLOG(3) << "List s3 path " << text(path) << " recursive " << (recursive ? 1 : 0) << " summary "
             << (summary ? 1 : 0);
    // The lookup decides file versus directory. Any failure, including the not-found code 25002,
    // is returned unchanged and leaves the response empty.
    const StringPtr legal = KestrunUtil::pathToLegalPath(path);
    S3GetFileStatusInternalCall lookup(options);
    lookup.setBucket(bucket);
    lookup.setPath(legal);
    lookup.setVersions(request->isVersions());
    auto status = lookup.execute();
    if (status->code != 0) return status;
    const auto& found = *lookup.getResponse();
    auto& out = *response->getObjectList();
    // A file answers with exactly one entry filled from the status lookup, and the lookup's
    // successful status is returned.
    if (!found.getIsFolder()) {
        auto entry = std::make_shared<S3ObjectSummary>();
        entry->setKey(found.getName());
        entry->setSize(found.getSize());
        entry->setEtag(found.getEtag());
        entry->setVersionId(found.getVersionId());
        entry->setLastModified(found.getModifyTime());
        out.push_back(entry);
        return status;
    }
    KestrunTime watch;
    StringPtr dirKey = KestrunUtil::maybeAddTrailingSlash(legal);
    // The bucket root becomes the empty prefix, so the listing covers the whole bucket instead of
    // keys under "/".
    if (*dirKey == "/") dirKey = std::make_shared<std::string>();
    // No marker is forwarded, so this listing always starts at the prefix's first key. maxKeys
    // only sizes each page, because the internal listing reads every page.
    S3ListDirCall list(options);
    list.request->setBucket(bucket);
    list.request->setPath(dirKey);
    list.request->setRecursive(recursive);
    list.request->setVersions(request->isVersions());
    list.request->setMaxKeys(request->getMaxKeys());
    auto listed = list.execute();
    if (listed->code != 0) {
        KLOG(WARNING) << "Failed list objects with prefix " << text(path) << " in bucket "
                      << text(bucket);
        return listed;
    }
    for (const auto& entry : *list.response->getObjectList()) {
        const StringPtr& key = entry->getKey();
        KVLOG(3) << text(key) << " isDir " << (entry->isDir() ? 1 : 0) << " s3Key " << text(path);
        // A key equal to dirKey is the directory's own marker object, for example "a/b/" when
        // listing that directory, and it is not reported as its own child.
        if (key && *key == *dirKey) {
            KVLOG(3) << "Skip s3 key itself " << text(path);
            continue;
        }
        // Only entries that isDir() reports are probed. With summary set, they keep the key-only
        // shape the listing gave them.
        if (!summary && entry->isDir()) {
            S3HeadObjectCall head(options);
            head.request->setBucket(bucket);
            head.request->setObject(key);
            // Any failure other than the tolerated 404 ends the whole call, and entries pushed for
            // earlier keys stay in the response.
            auto headStatus = head.execute();
            if (headStatus->code == 0) {
                entry->setEtag(head.response->getEtag());
                entry->setStorageClass(head.response->getStorageClass());
                entry->setLastModified(head.response->getModifyTime());
            } else if (headStatus->code != 404 &&
                       (!headStatus->message ||
                        headStatus->message->find("404 Not Found") == std::string::npos)) {
                // A 404 is a directory without a marker; stores spell the reason differently.
                return headStatus;
            }
        }
        out.push_back(entry);
    }
    KLOG(INFO) << "Successfully list objects with prefix " << text(path) << " in bucket "
               << text(bucket) << " recursive " << (recursive ? 1 : 0) << " result " << out.size()
               << " dur " << watch.elapsed2();
    return s3call::okStatus();
}
