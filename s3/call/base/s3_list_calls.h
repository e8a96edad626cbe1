#pragma once

// One page of a plain listing (ListObjects) or of a versions listing (ListObjectVersions).
// No paging here: callers page with the markers of the response.

#include <memory>

#include "s3/call/base/s3_call_base.h"
#include "s3/model/base/s3_list_operations.h"

class S3ListObjectsCall : public S3BaseCall<S3ListObjectsRequest, S3ListObjectsResponse> {
  public:
    explicit S3ListObjectsCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "LIST") {}
    std::shared_ptr<S3Status> execute();
};

class S3ListObjectVersionsCall
    : public S3BaseCall<S3ListObjectVersionsRequest, S3ListObjectVersionsResponse> {
  public:
    explicit S3ListObjectVersionsCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "LIST") {}
    std::shared_ptr<S3Status> execute();
};
