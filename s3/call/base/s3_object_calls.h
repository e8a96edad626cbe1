#pragma once

// Base calls on single objects: head, ranged get, put, server-side copy and delete, and the
// multi-object delete. Each follows S3BaseCall: construct from the options, set the request,
// execute once, read the response after code 0.

#include <memory>

#include "s3/call/base/s3_call_base.h"
#include "s3/model/base/s3_object_operations.h"
#include "s3/model/s3_delete_objects.h"

// A missing key answers 404 with a message that begins "NoSuchKey. The specified key does not
// exist." and keeps the client's own text after it.
class S3HeadObjectCall : public S3BaseCall<S3HeadObjectRequest, S3HeadObjectResponse> {
  public:
    explicit S3HeadObjectCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "HEAD") {}
    std::shared_ptr<S3Status> execute();
};

// A body whose length differs from the announced Content-Length fails with 23000.
class S3GetObjectCall : public S3BaseCall<S3GetObjectRequest, S3GetObjectResponse> {
  public:
    explicit S3GetObjectCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "GET") {}
    std::shared_ptr<S3Status> execute();
};

class S3PutObjectCall : public S3BaseCall<S3PutObjectRequest, S3PutObjectResponse> {
  public:
    explicit S3PutObjectCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "PUT") {}
    std::shared_ptr<S3Status> execute();
};

// The region is the source bucket's.
class S3CopyObjectCall : public S3BaseCall<S3CopyObjectRequest, S3CopyObjectResponse> {
  public:
    explicit S3CopyObjectCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "PUT") {}
    std::shared_ptr<S3Status> execute();
};

class S3DeleteObjectCall : public S3BaseCall<S3DeleteObjectRequest, S3DeleteObjectResponse> {
  public:
    explicit S3DeleteObjectCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "DELETE") {}
    std::shared_ptr<S3Status> execute();
};

// One multi-object delete of at most 1000 keys. Keys that the store reports as not deleted
// inside a successful reply fail the call (25201): they are never reported as deleted.
class S3DeleteObjectsCall : public S3BaseCall<S3DeleteObjectsRequest, S3DeleteObjectsResponse> {
  public:
    explicit S3DeleteObjectsCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3BaseCall(options, "DELETE_OBJS") {}
    std::shared_ptr<S3Status> execute();
};
