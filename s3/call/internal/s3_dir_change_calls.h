#pragma once

// Directory changes of an S3 bucket:
//  - S3CreateDirInternalCall: a recursive mkdir; writes the marker of the directory and of every
//    ancestor without one, top down; refuses (25000) when a level is a file.
//  - S3DeletePathInternalCall: deletes a file, or a directory with everything below it (only
//    when empty without the recursive flag, 25009); never the bucket root (25008). The parent's
//    marker is written first so that the parent outlives its last child. With versions, a file
//    loses every version and delete marker of its exact key.
//  - S3DeleteDirInternalCall: deletes everything under a prefix ending in "/", in batches.
//  - S3DeleteFilesInternalCall: the multi-object delete of a list, 1000 keys per request, larger
//    lists as parallel chunks; every chunk is attempted.

#include "s3/call/internal/s3_internal_call.h"

class S3CreateDirInternalCall
    : public S3InnerCall<S3CreateDirInnerRequest, S3CreateDirInnerResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    std::shared_ptr<S3Status> execute();
};

class S3DeletePathInternalCall
    : public S3InnerCall<S3DeletePathInnerRequest, S3DeletePathInnerResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setIgnoreHidden(bool v) { request->setIgnoreHidden(v); }
    void setDeleteWithVersions(bool v) { request->setDeleteWithVersions(v); }
    void setRecursive(bool v) { request->setRecursive(v); }
    std::shared_ptr<S3Status> execute();

  private:
    std::shared_ptr<S3Status> deleteFileVersions(const StringPtr& bucket, const StringPtr& key);
};

class S3DeleteDirInternalCall
    : public S3InnerCall<S3DeleteDirInnerRequest, S3DeleteDirInnerResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setDeleteWithVersions(bool v) { request->setDeleteWithVersions(v); }
    std::shared_ptr<S3Status> execute();

    // Pages gathered before the first batch delete; after it, every page is deleted at once.
    static constexpr int kPagesBeforeFirstDelete = 100;

  private:
    std::shared_ptr<S3Status> deleteFiles(S3ObjectSummaryListPtr& batch);
};

class S3DeleteFilesInternalCall
    : public S3InnerCall<S3DeleteFilesInnerRequest, S3DeleteFilesInnerResponse> {
  public:
    static constexpr size_t kChunk = 1000;

    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setObjects(const S3ObjectSummaryListPtr& v) { request->setObjects(v); }
    void setDeleteVersions(bool v) { request->setDeleteVersions(v); }
    std::shared_ptr<S3Status> execute();
};
