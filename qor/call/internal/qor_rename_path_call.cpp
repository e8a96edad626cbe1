/*
 * Renames a file or a directory in a bucket by copying it and then deleting the source. The source
 * lookup decides srcIsDir_. The destination check may then rewrite the destination into
 * "<dst>/<name>" when it is an existing directory. A file is copied as one object; a directory is
 * copied through the copy-dir call, or linked as a prefix when the request asks for it. A marker
 * for the source's parent is written before the source keys are deleted. Source lookups and
 * deletes go through the source prefix options, destination lookups through the destination ones,
 * and copies through the plain options.
 */
#include "qor/call/internal/qor_rename_path_call.h"

#include "common/error_msg.h"
#include "common/kestrun_util.h"
#include "qor/call/internal/qor_copy_dir_call.h"
#include "qor/call/internal/qor_delete_calls.h"
#include "qor/call/internal/qor_file_status_call.h"
#include "qor/call/qor_list_calls.h"

namespace {
constexpr const char* kRenamePathSource = "call/internal/QorRenamePathInternalCall";

// The failed lookup status with its code and message replaced.
QorStatusPtr refuse(QorStatusPtr status, int code, const std::string& message) {
    // A successful lookup status is never changed; a new one is made for it, while a failed one is
    // overwritten in place.
    if (!status || status->code == 0) status = std::make_shared<QorStatus>();
    status->code = code;
    status->message = qor::newText(message);
    return status;
}

// The name a source takes inside a destination directory: its last component, or the whole
// key for an entry directly under the bucket root.
std::string entryName(const std::string& key) {
    // Example: "a/b/c" gives "c"; "c" with no slash gives "c".
    const size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}
}  // namespace

namespace qor {
StringPtr pathKey(const StringPtr& path) {
    return KestrunUtil::pathToLegalPath(KestrunUtil::pathToQorPath(path));
}
}  // namespace qor

QorRenamePathInternalCall::QorRenamePathInternalCall(
    const std::shared_ptr<QorRequestOptions>& options)
    : QorInnerCall(options), prefixes_(options) {}

bool QorRenamePathInternalCall::sameBucket() const {
    // Null and empty bucket names compare equal here.
    return qor::text(request->getSrcBucket()) == qor::text(dstBucket());
}

StringPtr QorRenamePathInternalCall::dstBucket() const {
    const StringPtr& named = request->getDstBucket();
    // A null or empty destination bucket means the source bucket.
    return named && !named->empty() ? named : request->getSrcBucket();
}

QorStatusPtr QorRenamePathInternalCall::execute() {
    const StringPtr src = request->getSrcPath();
    StringPtr dst = request->getDstPath();
    auto status = renameSrcPathChecker(src);
    // Lookup failures, including not found, end the rename; srcIsDir_ is only set on success.
    if (status->code != 0) return status;
    if (srcIsDir_ && request->isPrefixLink() && !sameBucket()) {
        // A prefix link names one bucket only; refused before anything is written.
        return qor::makeStatus(ErrorCode::kOperationNotSupportedByStore,
                               "A prefix-link rename cannot move " + qor::text(src) +
                                   " from bucket " + qor::text(request->getSrcBucket()) +
                                   " to bucket " + qor::text(dstBucket()));
    }
    // The string dst points at may be rewritten to the path inside an existing destination
    // directory.
    status = renameDstPathChecker(src, dst);
    if (status->code != 0) return status;
    auto pairs = std::make_shared<StringPtrPairMap>();
    const StringPtr srcKey = qor::pathKey(src);
    const StringPtr dstKey = qor::pathKey(dst);
    if (!srcIsDir_) {
        status = copyFile(srcKey, dstKey);
        if (status->code != 0) return status;
        // Pairs map source key to copy; only the source side is used later, for deletion.
        pairs->emplace(srcKey, dstKey);
        // The parent marker is written before the delete, so the parent directory still exists
        // after its last key goes.
        status = keepSourceParent(srcKey);
        if (status->code != 0) return status;
        return cleanSrc(pairs);
    }
    const StringPtr srcDir = KestrunUtil::maybeAddTrailingSlash(srcKey);
    const StringPtr dstDir = KestrunUtil::maybeAddTrailingSlash(dstKey);
    // A prefix link neither writes a parent marker nor deletes anything in this call.
    if (request->isPrefixLink()) return prefixLink(srcDir, dstDir);
    status = copyDir(srcDir, dstDir, pairs);
    if (status->code != 0) return status;
    status = keepSourceParent(srcKey);
    if (status->code != 0) return status;
    return cleanSrc(pairs);
}

QorStatusPtr QorRenamePathInternalCall::renameSrcPathChecker(const StringPtr& src) {
    QorGetFileStatusInternalCall lookup(prefixes_.source);
    lookup.setBucket(request->getSrcBucket());
    lookup.setPath(src);
    auto status = lookup.execute();
    if (status->code == 0) srcIsDir_ = lookup.getResponse()->getIsFolder();
    return status;
}

QorStatusPtr QorRenamePathInternalCall::renameDstPathChecker(const StringPtr& src, StringPtr& dst) {
    const StringPtr bucket = dstBucket();
    // Source and destination can only coincide, or nest, inside one bucket.
    const bool oneBucket = sameBucket();
    // With isDir null, only the lookup's outcome matters.
    auto look = [&](const StringPtr& path, bool* isDir) {
        QorGetFileStatusInternalCall lookup(prefixes_.destination);
        lookup.setBucket(bucket);
        lookup.setPath(path);
        auto status = lookup.execute();
        if (status->code == 0 && isDir) *isDir = lookup.getResponse()->getIsFolder();
        return status;
    };
    const std::string srcText = qor::text(src);
    const std::string srcKey = qor::text(qor::pathKey(src));
    bool dstIsDir = false;
    auto found = look(dst, &dstIsDir);
    // An existing destination file is always refused; it is the same error only when it is the
    // source itself in one bucket.
    if (found->code == 0 && !dstIsDir) {
        if (oneBucket && *qor::pathKey(dst) == srcKey) {
            QOR_VLOG(kRenamePathSource, 98) << "Src " << srcText << " equals " << qor::show(dst);
            return refuse(found, ErrorCode::kRenameOntoSourceFile,
                          "File " + qor::text(dst) + " equals src file " + srcText);
        }
        QOR_VLOG(kRenamePathSource, 0) << "File " << qor::show(dst) << " already exist as file";
        return refuse(found, ErrorCode::kDstExistsAsFile,
                      "File " + qor::text(dst) + " exist as file");
    }
    if (found->code == 0) {
        if (oneBucket && *qor::pathKey(dst) == srcKey) {
            QOR_VLOG(kRenamePathSource, 98)
                << "Src " << srcText << " equals as directory " << qor::show(dst);
            return refuse(found, ErrorCode::kRenameOntoSourceDirectory,
                          "File " + qor::text(dst) + " and " + srcText + " equals as directory");
        }
        const std::string name = entryName(srcKey);
        std::string base = qor::text(dst);
        while (!base.empty() && base.back() == '/') base.pop_back();
        *dst = base + "/" + name;
        // Example: source "a/b" renamed to directory "a" becomes "a/b", the source itself, and is
        // refused.
        if (oneBucket && *qor::pathKey(dst) == srcKey) {
            QOR_VLOG(kRenamePathSource, 98)
                << "Src " << srcText << " equals " << *dst << " due to append " << name;
            return refuse(found, ErrorCode::kRenameOntoSourceDirectory,
                          "File " + *dst + " and " + srcText + " equals as directory ");
        }
        auto inside = look(dst, nullptr);
        if (inside->code == 0) {
            return refuse(inside, ErrorCode::kDstExistsAsFile, "File/Dir " + *dst + " exist. ");
        }
        // A lookup that neither finds nor rules out the new path passes its failure on.
        if (inside->code != ErrorCode::kFileNotFound) return inside;
    } else if (found->code == ErrorCode::kFileNotFound) {
        const StringPtr parent = KestrunUtil::getParent(dst);
        bool parentIsDir = false;
        auto up = look(parent, &parentIsDir);
        // The parent must exist and be a directory; a failed lookup other than not found is
        // returned as is.
        if (up->code == 0 && !parentIsDir) {
            return refuse(up, ErrorCode::kParentOfDestinationExistsAsFile,
                          "Dst parent " + *parent + " exist as file");
        }
        if (up->code == ErrorCode::kFileNotFound) {
            return refuse(up, ErrorCode::kParentOfDestinationNotFound,
                          "Dst parent " + *parent + " not found");
        }
        if (up->code != 0) return up;
    } else {
        // Not knowing whether the destination exists is not the same as its absence.
        return found;
    }
    // A directory never moves below itself (the bucket root holds every key).
    const std::string dstKey = qor::text(qor::pathKey(dst));
    // Example: source "a" and destination "a/c" match the prefix "a/", but "ab/c" does not; a
    // source at the bucket root blocks every destination in its bucket.
    if (oneBucket && srcIsDir_ && (srcKey.empty() || dstKey.rfind(srcKey + "/", 0) == 0)) {
        return qor::makeStatus(
            ErrorCode::kDestinationIsChildOfSource,
            "Destination " + qor::text(dst) + " is inside source directory " + srcText);
    }
    return qor::okStatus();
}

QorStatusPtr QorRenamePathInternalCall::copyFile(const StringPtr& src, const StringPtr& dst) {
    // The forbid-overwrite flag of the request goes to the copy.
    return qor::copyObject(options_, request->getSrcBucket(), src, dstBucket(), dst,
                           request->isQorForbidOverwrite());
}

QorStatusPtr QorRenamePathInternalCall::copyDir(const StringPtr& srcDir, const StringPtr& dstDir,
                                                std::shared_ptr<StringPtrPairMap>& pairs) {
    QorCopyDirInternalCall copy(options_);
    copy.setBucket(request->getSrcBucket());
    copy.setDstBucket(dstBucket());
    copy.setBatchSize(request->getBatchSize());
    copy.setSrcPath(srcDir);
    copy.setDstPath(dstDir);
    auto status = copy.execute();
    // Pairs are replaced only on success, so a failed copy deletes nothing.
    if (status->code == 0) pairs = copy.getResponse()->getCopyResultList();
    return status;
}

QorStatusPtr QorRenamePathInternalCall::prefixLink(const StringPtr& srcDir,
                                                   const StringPtr& dstDir) {
    PrefixLinkCall link(options_);
    link.getRequest()->setSrcObject(srcDir);
    link.getRequest()->setDstObject(dstDir);
    link.getRequest()->setSrcBucket(request->getSrcBucket());
    // Both buckets are the source bucket; execute has already refused a prefix link across
    // buckets.
    link.getRequest()->setDstBucket(request->getSrcBucket());
    return link.execute();
}

QorStatusPtr QorRenamePathInternalCall::keepSourceParent(const StringPtr& srcKey) {
    const StringPtr parentKey = KestrunUtil::maybeAddTrailingSlash(
        KestrunUtil::pathToQorPath(KestrunUtil::getParent(srcKey)));
    // An empty parent key, the bucket root, needs no marker.
    if (parentKey->empty()) return qor::okStatus();
    PutObjectCall put(prefixes_.source);
    put.getRequest()->setBucket(request->getSrcBucket());
    put.getRequest()->setObject(parentKey);
    auto status = put.execute();
    if (status->code != 0) {
        QOR_VLOG(kRenamePathSource, 0)
            << "Failed to create parent " << *parentKey << " of " << qor::show(srcKey);
    }
    return status;
}

QorStatusPtr QorRenamePathInternalCall::cleanSrc(const std::shared_ptr<StringPtrPairMap>& pairs) {
    auto objects = std::make_shared<ObjectSummaryList>();
    // Only the source keys are deleted; the copies stay.
    for (const auto& entry : *pairs) {
        auto o = std::make_shared<ObjectSummary>();
        o->setKey(entry.first);
        objects->push_back(o);
    }
    QorDeleteFilesInternalCall del(prefixes_.source);
    del.setBucket(request->getSrcBucket());
    del.setObjects(objects);
    return del.execute();
}
