#pragma once

// Server-side copies and renames:
//  - S3CopyDirInternalCall: copies every object under a source prefix (ending in "/") to the
//    same relative key under a destination prefix, one copy per object, all in parallel. The
//    copy result list maps each source key to its destination key.
//  - S3RenamePathInternalCall: renames a file or a directory. It checks source and destination,
//    copies, and only when every copy succeeded deletes exactly the copied source keys.
//    The destination may lie in another bucket. A directory is never moved into its own
//    subtree (25010), and a destination lookup that fails for any reason but "not found"
//    fails the rename, so that a transient error can never let it overwrite.

#include "s3/call/internal/s3_internal_call.h"

class S3CopyDirInternalCall : public S3InnerCall<S3CopyDirInnerRequest, S3CopyDirInnerResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    // The bucket that receives the copies; unset or empty: the listed bucket.
    void setDstBucket(const StringPtr& v) { dstBucket_ = v; }
    void setSrcPath(const StringPtr& v) { request->setSrcPath(v); }
    void setDstPath(const StringPtr& v) { request->setDstPath(v); }
    void setBatchSize(int v) { request->setBatchSize(v); }
    std::shared_ptr<S3Status> execute();

  private:
    StringPtr dstBucket_;
};

class S3RenamePathInternalCall : public S3InnerCall<S3RenamePathInnerRequest, S3EtagRecord> {
  public:
    using S3InnerCall::S3InnerCall;
    std::shared_ptr<S3Status> execute();

    std::shared_ptr<S3Status> renameSrcPathChecker(const StringPtr& src);
    std::shared_ptr<S3Status> renameDstPathChecker(const StringPtr& src, StringPtr& dst);
    std::shared_ptr<S3Status> copyFile(const StringPtr& src, const StringPtr& dst);
    std::shared_ptr<S3Status> copyDir(const StringPtr& srcDir, const StringPtr& dstDir,
                                      StringPtrMapPtr& moved);
    std::shared_ptr<S3Status> cleanSrc(const StringPtrMapPtr& moved);

  private:
    StringPtr srcBucket() const;
    StringPtr dstBucket() const;

    bool isDir_ = false;
};
