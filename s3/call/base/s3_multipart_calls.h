#pragma once

// The base calls of multipart uploads (create, upload part, upload part copy, complete, list
// one page, abort) and S3ListAllMultipartUploadsCall, which pages through every open upload
// under a prefix.

#include <memory>

#include "s3/call/base/s3_call_base.h"
#include "s3/model/base/s3_multipart_operations.h"
#include "s3/model/s3_dir_records.h"

class S3CreateMultipartUploadCall
    : public S3BaseCall<S3CreateMultipartUploadRequest, S3CreateMultipartUploadResponse> {
  public:
    explicit S3CreateMultipartUploadCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "POST") {}
    std::shared_ptr<S3Status> execute();
};

class S3UploadPartCall : public S3BaseCall<S3UploadPartRequest, S3UploadPartResponse> {
  public:
    explicit S3UploadPartCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "PUT") {}
    std::shared_ptr<S3Status> execute();
};

// The region is the source bucket's.
class S3UploadPartCopyCall : public S3BaseCall<S3UploadPartCopyRequest, S3UploadPartCopyResponse> {
  public:
    explicit S3UploadPartCopyCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "PUT") {}
    std::shared_ptr<S3Status> execute();
};

class S3CompleteMultipartUploadCall
    : public S3BaseCall<S3CompleteMultipartUploadRequest, S3CompleteMultipartUploadResponse> {
  public:
    explicit S3CompleteMultipartUploadCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "POST") {}
    std::shared_ptr<S3Status> execute();
};

class S3ListMultipartUploadsCall
    : public S3BaseCall<S3ListMultipartUploadsRequest, S3ListMultipartUploadsResponse> {
  public:
    explicit S3ListMultipartUploadsCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "LIST") {}
    std::shared_ptr<S3Status> execute();
};

class S3AbortMultipartUploadCall
    : public S3BaseCall<S3AbortMultipartUploadRequest, S3AbortMultipartUploadResponse> {
  public:
    explicit S3AbortMultipartUploadCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "DELETE") {}
    std::shared_ptr<S3Status> execute();
};

// Pages of 1000 uploads until a page is not truncated. A truncated page whose markers do not
// advance ends the listing instead of requesting the same page again.
class S3ListAllMultipartUploadsCall : public S3CallBase {
  public:
    explicit S3ListAllMultipartUploadsCall(const std::shared_ptr<S3RequestOptions>& options);
    std::shared_ptr<S3Status> execute();

    std::shared_ptr<S3ListAllMultipartUploadsRequest> request;
    std::shared_ptr<S3ListAllMultipartUploadsResponse> response;
};
