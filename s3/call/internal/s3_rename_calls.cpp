/*
 * Copies and renames objects on the server side. S3CopyDirInternalCall lists a source prefix page
 * by page, records each source key with its destination key, then runs one copy per pair as
 * parallel tasks and collects their failures. S3RenamePathInternalCall runs its steps in a fixed
 * order: it looks up the source (which sets isDir_), checks the destination (which may rewrite
 * dst), copies a file or a directory, and finally deletes the copied source keys. A failing step
 * returns its status and skips every later step, so nothing is deleted unless all copies
 * succeeded. The map of moved keys carries the work from the copy step to the cleanup step.
 */
#include "s3/call/internal/s3_rename_calls.h"

#include <gflags/gflags.h>
#include <tbb/task_group.h>

#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"
#include "s3/call/base/s3_list_calls.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/internal/s3_dir_change_calls.h"
#include "s3/call/internal/s3_file_status_call.h"

using s3call::text;

namespace {
// Runs one server-side copy of src in srcBucket to dst in dstBucket and returns that call's status
// unchanged.
std::shared_ptr<S3Status> copyObject(const std::shared_ptr<S3RequestOptions>& options,
                                     const StringPtr& srcBucket, const StringPtr& src,
                                     const StringPtr& dstBucket, const StringPtr& dst) {
    S3CopyObjectCall copy(options);
    copy.request->setSrcBucket(srcBucket);
    copy.request->setSrcObject(src);
    copy.request->setDstBucket(dstBucket);
    copy.request->setDstObject(dst);
    return copy.execute();
}

}  // namespace

std::shared_ptr<S3Status> S3CopyDirInternalCall::execute() {
    // A null source or destination directory is treated as the empty prefix, which is the bucket
    // root.
    const StringPtr src = request->getSrcDir() ? request->getSrcDir() : S("");
    const StringPtr dst = request->getDstDir() ? request->getDstDir() : S("");
    const StringPtr bucket = request->getBucket();
    // When dstBucket_ is unset or empty, the copies land in the listed bucket.
    const StringPtr toBucket = !StrUtil::isEmpty(dstBucket_) ? dstBucket_ : bucket;
    // A prefix without a trailing "/" such as "a/b" would also list keys like "a/bc", so both
    // prefixes must be empty or end in "/".
    if (!src->empty() && src->back() != '/') {
        return s3call::makeStatus(-1, "src should endswith /" + *src);
    }
    if (!dst->empty() && dst->back() != '/') return s3call::makeStatus(-1, "dst should endswith /");
    // results is the response's copy result list, which maps each source key to its destination
    // key; order holds the same pairs once each, in listing order, for scheduling.
    auto& results = *response->getCopyResultList();
    std::vector<std::pair<StringPtr, StringPtr>> order;
    StringPtr marker = S("");
    // Lists 100 keys per page; each page starts at the marker taken from the page before it.
    for (bool truncated = true; truncated;) {
        S3ListObjectsCall page(options);
        page.request->setBucket(bucket);
        page.request->setPrefix(src);
        page.request->setMarker(marker);
        page.request->setMaxKeys(100);
        auto status = page.execute();
        if (status->code != 0) {
            KVLOG(3) << "Failed to list path " << *src;
            return status;
        }
        for (const auto& o : *page.response->getObjectList()) {
            const StringPtr key = o->getKey();
            // Replaces the prefix with dst: with src "a/" and dst "b/", key "a/x/y" becomes
            // "b/x/y"; with src "" and dst "b/", key "x" becomes "b/x".
            if (!key || key->size() < src->size()) continue;
            const StringPtr dstKey = S(*dst + key->substr(src->size()));
            KVLOG(3) << "Copy srcFilePath:" << *key << ",last:" << key->substr(src->size())
                     << ",dstPath:" << *dstKey;
            // A key that is already in results, for example one listed again on a later page, is
            // not scheduled a second time.
            if (results.emplace(key, dstKey).second) order.emplace_back(key, dstKey);
        }
        truncated = page.response->getIsTruncated();
        StringPtr next = page.response->nextPageMarker();
        // When markerMoves rejects the next marker on a truncated page, the call stops with the
        // stalledListing status instead of listing again from that marker.
        if (truncated && !s3call::markerMoves(marker, next)) {
            return s3call::stalledListing(bucket, src, marker);
        }
        marker = next;
    }
    // An empty source prefix has nothing to copy and succeeds.
    if (order.empty()) return s3call::okStatus();
    // Every task shares this one collector; record takes its mutex, so tasks can report failures
    // concurrently.
    auto failures = std::make_shared<S3TaskFailures>();
    tbb::task_group group;
    for (const auto& [from, to] : order) {
        // Each task gets its own copy of its pair and of both buckets; this is used only for
        // options, and it stays alive because group.wait() runs before execute returns.
        group.run([this, bucket, toBucket, from = from, to = to, failures] {
            // A key copied onto itself in the same bucket is skipped and counts as success; it
            // stays in results, and cleanSrc keeps it.
            if (*from == *to && *bucket == *toBucket) {
                KVLOG(3) << "Src " << *from << " and " << text(bucket) << " are equals.";
                return;
            }
            auto status = copyObject(options, bucket, from, toBucket, to);
            if (status->code != 0) failures->record(status);
        });
    }
    // Waits for every task, including those that run after a failure, since none is cancelled; the
    // call then reports only the first recorded failure and logs how many there were.
    group.wait();
    if (auto failed = failures->first()) {
        KLOG(WARNING) << "Failed to copy files " << *src << " to " << *dst << " in "
                      << text(toBucket) << ", failures " << failures->size();
        return s3call::makeStatus(failed->code, text(failed->message));
    }
    return s3call::okStatus();
}

StringPtr S3RenamePathInternalCall::srcBucket() const { return request->getSrcBucket(); }

// An empty destination bucket means the rename stays within the source bucket.
StringPtr S3RenamePathInternalCall::dstBucket() const {
    return !StrUtil::isEmpty(request->getDstBucket()) ? request->getDstBucket()
                                                      : request->getSrcBucket();
}

std::shared_ptr<S3Status> S3RenamePathInternalCall::execute() {
    const StringPtr src = request->getSrcPath();
    StringPtr dst = request->getDstPath();
    auto status = renameSrcPathChecker(src);
    if (status->code != 0) return status;
    status = renameDstPathChecker(src, dst);
    if (status->code != 0) return status;
    // Stores the destination as rewritten by the check, for example with the source's last section
    // appended, so that the request holds the final path.
    request->setDstPath(dst);
    auto moved = std::make_shared<StringPtrMap>();
    if (isDir_) {
        // Both prefixes get a trailing slash because the directory copy rejects prefixes that do
        // not end in "/".
        const StringPtr srcDir = KestrunUtil::maybeAddTrailingSlash(src);
        const StringPtr dstDir = KestrunUtil::maybeAddTrailingSlash(dst);
        status = copyDir(srcDir, dstDir, moved);
        if (status->code != 0) return status;
    } else {
        status = copyFile(src, dst);
        if (status->code != 0) return status;
        moved->emplace(src, dst);
    }
    // Reached only after every copy succeeded; the source keys are deleted only at this point.
    return cleanSrc(moved);
}

std::shared_ptr<S3Status> S3RenamePathInternalCall::renameSrcPathChecker(const StringPtr& src) {
    S3GetFileStatusInternalCall lookup(options);
    lookup.setBucket(srcBucket());
    lookup.setPath(src);
    auto status = lookup.execute();
    // isDir_ is set only on success; a failure, including 25002 for a missing source, is returned
    // and ends the rename.
    if (status->code == 0) isDir_ = lookup.getResponse()->getIsFolder();
    return status;
}

std::shared_ptr<S3Status> S3RenamePathInternalCall::renameDstPathChecker(const StringPtr& src,
                                                                         StringPtr& dst) {
    // Decides the destination cases. A destination that is a file fails with 25026 when it is the
    // source itself and with 25015 otherwise. A destination that is a directory gets the source's
    // last section appended. A destination that is not found needs a parent that is a directory,
    // else 25012 or 25013. Any other lookup error is returned.
    const bool sameBucket = text(srcBucket()) == text(dstBucket());
    const std::string srcKey = *KestrunUtil::pathToLegalPath(src);
    S3GetFileStatusInternalCall lookup(options);
    lookup.setBucket(dstBucket());
    lookup.setPath(dst);
    auto status = lookup.execute();
    if (status->code == 0 && !lookup.getResponse()->getIsFolder()) {
        if (sameBucket && text(src) == text(dst)) {
            KVLOG(3) << "Src " << text(src) << " equals " << text(dst);
            return s3call::makeStatus(25026, "File " + text(dst) + " equals src file " + text(src));
        }
        KLOG(WARNING) << "File " << text(dst) << " already exist as file";
        return s3call::makeStatus(25015, "File " + text(dst) + " exist as file");
    }
    if (status->code == 0) {
        if (sameBucket && text(src) == text(dst)) {
            KVLOG(3) << "Src " << text(src) << " equals as directory " << text(dst);
            return s3call::makeStatus(
                25025, "File " + text(dst) + " and " + text(src) + " equals as directory");
        }
        const StringPtr last = s3call::lastSection(src);
        std::string extended = *KestrunUtil::pathToLegalPath(dst);
        // A legal path of "/" is the root, so only the last section remains: with last section
        // "b", dst "/" becomes "b" and dst "c" becomes "c/b".
        if (extended == "/") extended.clear();
        extended = extended.empty() ? *last : extended + "/" + *last;
        dst = S(extended);
        // The appended path can name the source itself, as when the source already sits directly
        // in dst.
        if (sameBucket && srcKey == extended) {
            KVLOG(3) << "Src " << text(src) << " equals " << extended << " due to append " << *last;
            return s3call::makeStatus(
                25025, "File " + extended + "and " + text(src) + " equals as directory ");
        }
        S3GetFileStatusInternalCall again(options);
        again.setBucket(dstBucket());
        again.setPath(dst);
        auto found = again.execute();
        if (found->code == 0) {
            return s3call::makeStatus(25015, "File/Dir " + extended + " exist. ");
        }
        // Only "not found" lets the rename go on; any other error of the second lookup is
        // returned.
        if (found->code != 25002) return found;
    } else if (status->code == 25002) {
        const StringPtr parent = KestrunUtil::getParent(dst);
        S3GetFileStatusInternalCall up(options);
        up.setBucket(dstBucket());
        up.setPath(parent);
        auto found = up.execute();
        if (found->code != 0) {
            return s3call::makeStatus(25012, "Dst parent " + text(parent) + " not found");
        }
        if (!up.getResponse()->getIsFolder()) {
            return s3call::makeStatus(25013, "Dst parent " + text(parent) + " exist as file");
        }
    } else {
        // Not knowing whether the destination exists must not lead to overwriting it.
        return status;
    }
    const std::string dstKey = *KestrunUtil::pathToLegalPath(dst);
    // Compares including the "/": with srcKey "a", dstKey "a/b/a" is rejected with 25010, while
    // "ab/x" passes.
    if (isDir_ && sameBucket && dstKey.compare(0, srcKey.size() + 1, srcKey + "/") == 0) {
        KLOG(WARNING) << "Cannot rename " << srcKey << " into its own subtree " << dstKey;
        return s3call::makeStatus(
            25010, "Cannot rename directory " + srcKey + " into its own subdirectory " + dstKey);
    }
    return s3call::okStatus();
}

std::shared_ptr<S3Status> S3RenamePathInternalCall::copyFile(const StringPtr& src,
                                                             const StringPtr& dst) {
    return copyObject(options, srcBucket(), src, dstBucket(), dst);
}

// moved is replaced by the copy result list only on success; on failure the caller returns before
// any cleanup.
std::shared_ptr<S3Status> S3RenamePathInternalCall::copyDir(const StringPtr& srcDir,
                                                            const StringPtr& dstDir,
                                                            StringPtrMapPtr& moved) {
    S3CopyDirInternalCall copy(options);
    copy.setBucket(srcBucket());
    copy.setDstBucket(dstBucket());
    copy.setSrcPath(srcDir);
    copy.setDstPath(dstDir);
    auto status = copy.execute();
    if (status->code == 0) moved = copy.getResponse()->getCopyResultList();
    return status;
}

// Collects every copied source key except self-copies in the same bucket and deletes them with one
// delete call on the source bucket; an empty list succeeds without a request.
std::shared_ptr<S3Status> S3RenamePathInternalCall::cleanSrc(const StringPtrMapPtr& moved) {
    auto objects = std::make_shared<S3ObjectSummaryList>();
    for (const auto& [from, to] : *moved) {
        // A key copied onto itself is the destination now: it must stay.
        if (*from == *to && text(srcBucket()) == text(dstBucket())) continue;
        auto summary = std::make_shared<S3ObjectSummary>();
        summary->setKey(from);
        objects->push_back(summary);
    }
    if (objects->empty()) return s3call::okStatus();
    S3DeleteFilesInternalCall files(options);
    files.setBucket(srcBucket());
    files.setObjects(objects);
    return files.execute();
}
