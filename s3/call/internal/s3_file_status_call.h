#pragma once

// What one path of a bucket is: the root, a file (an object under exactly the key), a directory
// with a marker (the key followed by "/"), an implicit directory (some key begins with the key
// followed by "/"), or nothing (25002). An object under the key wins over a directory of the
// same name, a marker over keys below the prefix; "a/bc" never makes "a/b" a directory.

#include "s3/call/internal/s3_internal_call.h"

class S3GetFileStatusInternalCall
    : public S3InnerCall<S3GetFileStatusInnerRequest, S3GetFileStatusInnerResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setVersions(bool v) { request->setVersions(v); }
    void setLsExtended(bool v) { request->setLsExtended(v); }
    std::shared_ptr<S3Status> execute();
};

// Everything under one directory prefix (empty, or ending in "/"), page after page: the
// summaries and the common prefixes of every page. Delimiter "/" lists one level, empty the
// subtree; with versions every version and delete marker of the subtree.
class S3ListDirInternalCall : public S3InnerCall<S3ListDirInnerRequest, S3ListDirInnerResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setMarker(const StringPtr& v) { request->setMarker(v); }
    void setDelimiter(const StringPtr& v) { request->setDelimiter(v); }
    void setMaxKeys(int v) { request->setMaxKeys(v); }
    void setVersions(bool v) { request->setVersions(v); }
    std::shared_ptr<S3Status> execute();
};
