#pragma once

// Requests and responses of the operations on one object and of the bucket-location query:
// get (whole or a byte range), head, put, copy, delete, get bucket location.
//
// Calling order: construct; base setters; setObject (or the copy's destination and source
// setters); the operation's setters; prepareRequest once; send; on status code 0 parseXml (the
// reply header map; the body text for the bucket location), and for get then parseBody, after
// which the base status is tested again.
//
// Replies that look like a success but are not are turned into failures of the base status:
// a get whose body length differs from its Content-Length (23000), and a copy whose 200 reply
// carries an <Error> document (25201). A copy source too long to encode whole is refused
// (23000) instead of being cut short.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"

namespace rpc {
class IOBuf;
}

class S3GetObjectRequest : public S3AbstractHttpRequest {
  public:
    explicit S3GetObjectRequest(const std::string& label);
    // Sets "Range: bytes=<first>-<last>" at once; last is inclusive. Nothing is checked.
    void setRange(int64_t first, int64_t last);
    std::pair<int64_t, int64_t> getRange() const { return {rangeFirst_, rangeLast_}; }
    void prepareRequest() {}

  private:
    std::string label_;
    int64_t rangeFirst_ = 0;
    int64_t rangeLast_ = 0;
};

class S3GetObjectResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(HeaderMap& headers);
    // Keeps the body as object data when it has the announced length; otherwise fails the base
    // status with 23000.
    void parseBody(const std::shared_ptr<rpc::IOBuf>& body);
    // The response's own status; its length is the byte count of a successful read.
    const std::shared_ptr<S3Status>& getS3Status() const { return s3Status_; }
    const StringPtr& getEtag() const { return etag_; }
    int64_t getSize() const { return size_; }
    const StringPtr& getVersionId() const { return versionId_; }
    const std::shared_ptr<rpc::IOBuf>& getObjectData() const { return objectData_; }

  private:
    std::shared_ptr<S3Status> s3Status_ = std::make_shared<S3Status>();
    StringPtr etag_;
    int64_t size_ = 0;
    StringPtr versionId_;
    std::shared_ptr<rpc::IOBuf> objectData_;
};

class S3HeadObjectRequest : public S3AbstractHttpRequest {
  public:
    explicit S3HeadObjectRequest(const std::string& label);
    void prepareRequest() {}

  private:
    std::string label_;
};

class S3HeadObjectResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(HeaderMap& headers);
    int64_t getModifyTime() const { return modifyTime_; }
    int64_t getSize() const { return size_; }
    bool isRestoring() const { return (restoreState_ & 1) != 0; }
    bool isRestoreCompleted() const { return (restoreState_ & 2) != 0; }
    bool isRestoreStarted() const { return restoreState_ != 0; }
    const StringPtr& getEtag() const { return etag_; }
    const StringPtr& getChecksumCrc32() const { return checksumCrc32_; }
    const StringPtr& getStorageClass() const { return storageClass_; }
    // The storage class is exactly "GLACIER".
    bool isArchive() const;

  private:
    int64_t modifyTime_ = 0;
    int64_t size_ = 0;
    int32_t restoreState_ = 0;
    StringPtr etag_;
    StringPtr checksumCrc32_;
    StringPtr storageClass_;
};

class S3PutObjectRequest : public S3AbstractHttpRequest {
  public:
    explicit S3PutObjectRequest(const std::string& label);
    // Each sets its header only when given a non-empty value.
    void setChecksum(const StringPtr& checksum);
    void setStorageClass(const StringPtr& storageClass);
    const StringPtr& getChecksum() const { return checksum_; }
    const StringPtr& getStorageClass() const { return storageClass_; }
    void prepareRequest() {}

  private:
    std::string label_;
    std::string contentType_ = "application/octet-stream";
    StringPtr checksum_ = std::make_shared<std::string>();
    StringPtr storageClass_ = std::make_shared<std::string>();
};

class S3PutObjectResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(HeaderMap& headers);
    const StringPtr& getEtag() const { return etag_; }

  private:
    StringPtr etag_;
};

class S3CopyObjectRequest : public S3AbstractHttpRequest {
  public:
    explicit S3CopyObjectRequest(const std::string& label);
    virtual ~S3CopyObjectRequest() = default;
    void setDstBucket(const StringPtr& bucket) { setBucket(bucket); }
    const StringPtr& getDstBucket() const { return getBucket(); }
    void setDstObject(const StringPtr& object) { setObject(object); }
    const StringPtr& getDstObject() const { return getObject(); }
    void setSrcBucket(const StringPtr& bucket) { srcBucket_ = bucket; }
    const StringPtr& getSrcBucket() const { return srcBucket_; }
    void setSrcObject(const StringPtr& object) { srcObject_ = object; }
    const StringPtr& getSrcObject() const { return srcObject_; }
    void setStorageClass(const StringPtr& storageClass);
    const StringPtr& getStorageClass() const { return storageClass_; }
    // Sets "x-amz-copy-source: /<bucket>/<encoded key>", or refuses the request when the key
    // is longer than 1024 characters.
    void prepareRequest();

  private:
    std::string copySourceHeader_ = "x-amz-copy-source";
    StringPtr srcBucket_ = std::make_shared<std::string>();
    StringPtr srcObject_ = std::make_shared<std::string>();
    StringPtr storageClass_ = std::make_shared<std::string>();
    std::string label_;
};

class S3CopyObjectResponse : public S3AbstractHttpResponse {
  public:
    // Reads the reply headers; a reply body holding an <Error> document fails the base status.
    void parseXml(HeaderMap& headers);
    int64_t getSize() const { return size_; }
    const StringPtr& getEtag() const { return etag_; }
    const StringPtr& getChecksumCrc32() const { return checksumCrc32_; }

  private:
    int64_t size_ = 0;
    StringPtr etag_;
    StringPtr checksumCrc32_;
};

class S3DeleteObjectRequest : public S3AbstractHttpRequest {
  public:
    explicit S3DeleteObjectRequest(const std::string& label);
    // Places query "versionId" when non-empty.
    void setVersionId(const StringPtr& versionId);
    void prepareRequest() {}

  private:
    std::string label_;
};

class S3DeleteObjectResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(HeaderMap& headers);
    bool getDeleteMarker() const { return deleteMarker_; }
    const StringPtr& getVersionId() const { return versionId_; }

  private:
    bool deleteMarker_ = false;
    StringPtr versionId_;
};

class S3GetBucketLocationRequest : public S3AbstractHttpRequest {
  public:
    explicit S3GetBucketLocationRequest(const std::string& label);
    void prepareRequest() {}

  private:
    std::string label_;
    std::string locationKey_ = "location";
};

class S3GetBucketLocationResponse : public S3AbstractHttpResponse {
  public:
    // The text of the root element; an empty one means the store's default region, us-east-1.
    void parseXml(std::string& body);
    const StringPtr& getLocation() const { return location_; }

  private:
    StringPtr location_ = std::make_shared<std::string>();
};
