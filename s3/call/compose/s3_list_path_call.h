#pragma once

// Directory listings in the shape of file entries.
//  - S3ListDirCall: one directory prefix, one level (subdirectories become entries whose key
//    ends in "/" with size 0) or the whole subtree.
//  - S3ListPathCall: any path. A file gives a one-entry list; a directory the listing of its
//    contents without its own marker, subdirectory entries completed by a HEAD of their marker
//    unless the summary flag is set.

#include "s3/call/internal/s3_internal_call.h"

class S3ListDirCall : public S3InnerCall<S3ListDirRequest, S3ListDirResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    std::shared_ptr<S3Status> execute();
};

class S3ListPathCall : public S3InnerCall<S3ListPathRequest, S3ListPathResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    std::shared_ptr<S3Status> execute();
};
