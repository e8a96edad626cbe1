#pragma once

// QorRenamePathInternalCall: moves one file or one directory tree from the source bucket to the
// destination bucket (unset or empty: the source bucket). The source must exist; the
// destination is checked first:
//  - an existing file is refused (25015; 25026 when it is the source itself);
//  - an existing directory receives the source under its own name (refused with 25015 when
//    that name is taken, 25025 when the directory is the source or already holds it);
//  - a missing destination needs an existing directory as parent (25012 when missing, 25013
//    when a file);
//  - a directory is never moved into its own subtree of the same bucket (25010);
//  - a directory is never prefix-linked across buckets (25202, before anything is written);
//  - only "not found" (25002) counts as absent: any other lookup failure fails the rename, so
//    nothing is overwritten on a transient error.
// Then it copies (one object, or the directory copy) and, only after the whole copy succeeded,
// writes the marker of the source's parent (which must outlive its last child) and deletes
// exactly the copied source keys; a failed copy leaves the source whole. With the
// prefix-link flag a directory is linked by one request instead.

#include "qor/call/internal/qor_internal_call.h"

class QorRenamePathInternalCall : public QorInnerCall<QorRenamePathInnerRequest, QorStatus> {
  public:
    explicit QorRenamePathInternalCall(const std::shared_ptr<QorRequestOptions>& options);
    QorStatusPtr execute();

    QorStatusPtr renameSrcPathChecker(const StringPtr& src);
    QorStatusPtr renameDstPathChecker(const StringPtr& src, StringPtr& dst);
    QorStatusPtr copyFile(const StringPtr& src, const StringPtr& dst);
    QorStatusPtr copyDir(const StringPtr& srcDir, const StringPtr& dstDir,
                         std::shared_ptr<StringPtrPairMap>& pairs);
    QorStatusPtr prefixLink(const StringPtr& srcDir, const StringPtr& dstDir);
    QorStatusPtr cleanSrc(const std::shared_ptr<StringPtrPairMap>& pairs);
    // Writes the marker of the source's parent, so that the parent outlives its last child.
    QorStatusPtr keepSourceParent(const StringPtr& srcKey);

    bool srcIsDir() const { return srcIsDir_; }

  private:
    StringPtr dstBucket() const;
    bool sameBucket() const;

    qor::QorPrefixLinkOptions prefixes_;
    bool srcIsDir_ = false;
};

namespace qor {
// The object key of a path: no leading "/", no trailing "/" ("" for the bucket root).
StringPtr pathKey(const StringPtr& path);
}  // namespace qor
