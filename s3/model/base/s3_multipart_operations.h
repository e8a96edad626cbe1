#pragma once

// Requests and responses of a multipart upload: create, upload part, upload part copy,
// complete, abort, and the listing of unfinished uploads.
//
// Calling order: construct; base setters; setObject; the operation's setters; prepareRequest
// once; send; on status code 0 parseXml (the body text, or the reply header map for upload part).
//
// A 200 reply of upload part copy or complete that carries an <Error> document fails the base
// status (25201): the store may report such a failure after it sent the status. A listing reply
// that does not parse fails it too (25201), so that a caller never takes it for an empty last
// page. A copy source too long to encode whole is refused (23000).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "s3/common/s3_utils.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"

class S3CreateMultipartUploadRequest : public S3AbstractHttpRequest {
  public:
    explicit S3CreateMultipartUploadRequest(const std::string& label);
    // Sets "x-amz-storage-class" when non-empty.
    void setStorageClass(const StringPtr& storageClass);
    const StringPtr& getStorageClass() const { return storageClass_; }
    // Sets "x-amz-meta-hash-crc32ecma" to the value, whatever it is.
    void setCheckSum(const StringPtr& checksum);
    void prepareRequest() {}

  private:
    std::string label_;
    std::string uploadsKey_ = "uploads";
    StringPtr storageClass_ = std::make_shared<std::string>();
};

class S3CreateMultipartUploadResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(std::string& body);
    const StringPtr& getBucket() const { return bucket_; }
    const StringPtr& getObject() const { return object_; }
    const StringPtr& getUploadId() const { return uploadId_; }

  private:
    StringPtr bucket_ = std::make_shared<std::string>();
    StringPtr object_ = std::make_shared<std::string>();
    StringPtr uploadId_ = std::make_shared<std::string>();
};

class S3UploadPartRequest : public S3AbstractHttpRequest {
  public:
    explicit S3UploadPartRequest(const std::string& label);
    void setUploadId(const StringPtr& uploadId);
    void setPartNum(int partNum);
    const StringPtr& getUploadId() const { return uploadId_; }
    int getPartNum() const { return partNum_; }
    void prepareRequest() {}

  private:
    std::string uploadIdKey_ = "uploadId";
    std::string partNumberKey_ = "partNumber";
    int partNum_ = 0;
    StringPtr uploadId_ = std::make_shared<std::string>();
    std::string label_;
};

class S3UploadPartResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(HeaderMap& headers);
    const StringPtr& getEtag() const { return etag_; }

  private:
    StringPtr etag_ = std::make_shared<std::string>();
};

class S3UploadPartCopyRequest : public S3AbstractHttpRequest {
  public:
    explicit S3UploadPartCopyRequest(const std::string& label);
    void setUploadId(const StringPtr& uploadId);
    void setPartNum(int partNum);
    // Sets "x-amz-copy-source-range: bytes=<first>-<last>" at once; last is inclusive.
    void setRange(int64_t first, int64_t last);
    void setSrcBucket(const StringPtr& bucket) { srcBucket_ = bucket; }
    void setSrcObject(const StringPtr& object) { srcObject_ = object; }
    const StringPtr& getSrcBucket() const { return srcBucket_; }
    const StringPtr& getSrcObject() const { return srcObject_; }
    std::pair<int64_t, int64_t> getRange() const { return {rangeFirst_, rangeLast_}; }
    int getPartNum() const { return partNum_; }
    const StringPtr& getUploadId() const { return uploadId_; }
    // Sets "x-amz-copy-source", or refuses the request when the source key is too long.
    void prepareRequest();

  private:
    std::string copySourceKey_ = "x-amz-copy-source";
    std::string copySourceRangeKey_ = "x-amz-copy-source-range";
    std::string uploadIdKey_ = "uploadId";
    std::string partNumberKey_ = "partNumber";
    StringPtr srcBucket_ = std::make_shared<std::string>();
    StringPtr srcObject_ = std::make_shared<std::string>();
    int64_t rangeFirst_ = 0;
    int64_t rangeLast_ = 0;
    int partNum_ = 0;
    StringPtr uploadId_ = std::make_shared<std::string>();
    std::string label_;
};

class S3UploadPartCopyResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(std::string& body);
    const StringPtr& getEtag() const { return etag_; }
    const StringPtr& getLastModifyTime() const { return lastModifyTime_; }

  private:
    StringPtr etag_ = std::make_shared<std::string>();
    StringPtr lastModifyTime_ = std::make_shared<std::string>();
};

class S3CompleteMultipartUploadRequest : public S3AbstractHttpRequest {
  public:
    explicit S3CompleteMultipartUploadRequest(const std::string& label);
    void setUploadId(const StringPtr& uploadId) { uploadId_ = uploadId; }
    const StringPtr& getUploadId() const { return uploadId_; }
    // The parts in the order the store wants them (ascending part numbers); kept, not copied.
    void setParts(const S3PartInfoListPtr& parts) { parts_ = parts; }
    // Places "uploadId" and builds the CompleteMultipartUpload body.
    void prepareRequest();

  private:
    std::string label_;
    std::string uploadIdKey_ = "uploadId";
    StringPtr uploadId_ = std::make_shared<std::string>();
    S3PartInfoListPtr parts_;
};

class S3CompleteMultipartUploadResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(std::string& body);
    const StringPtr& getLocation() const { return location_; }
    const StringPtr& getBucket() const { return bucket_; }
    const StringPtr& getObject() const { return object_; }
    const StringPtr& getEtag() const { return etag_; }

  private:
    StringPtr location_ = std::make_shared<std::string>();
    StringPtr bucket_ = std::make_shared<std::string>();
    StringPtr object_ = std::make_shared<std::string>();
    StringPtr etag_ = std::make_shared<std::string>();
};

class S3AbortMultipartUploadRequest : public S3AbstractHttpRequest {
  public:
    explicit S3AbortMultipartUploadRequest(const std::string& label);
    void setUploadId(const StringPtr& uploadId);
    const StringPtr& getUploadId() const { return uploadId_; }
    void prepareRequest();

  private:
    std::string label_;
    std::string uploadIdKey_ = "uploadId";
    StringPtr uploadId_ = std::make_shared<std::string>();
};

class S3AbortMultipartUploadResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(HeaderMap& /*headers*/) {}
};

class S3ListMultipartUploadsRequest : public S3AbstractHttpRequest {
  public:
    explicit S3ListMultipartUploadsRequest(const std::string& label);
    void setPrefix(const StringPtr& prefix);
    void setKeyMarker(const StringPtr& marker);
    void setUploadIdMarker(const StringPtr& marker);
    void setDelimiter(const StringPtr& delimiter);
    void setMaxUploads(int maxUploads);
    const StringPtr& getPrefix() const { return prefix_; }
    const StringPtr& getKeyMarker() const { return keyMarker_; }
    const StringPtr& getUploadIdMarker() const { return uploadIdMarker_; }
    const StringPtr& getDelimiter() const { return delimiter_; }
    int getMaxUploads() const { return maxUploads_; }
    void prepareRequest() {}

  private:
    std::string prefixKey_ = "prefix";
    std::string keyMarkerKey_ = "key-marker";
    std::string maxUploadsKey_ = "max-uploads";
    std::string uploadIdMarkerKey_ = "upload-id-marker";
    std::string uploadsKey_ = "uploads";
    std::string delimiterKey_ = "delimiter";
    std::string label_;
    StringPtr prefix_ = std::make_shared<std::string>();
    StringPtr keyMarker_ = std::make_shared<std::string>();
    StringPtr uploadIdMarker_ = std::make_shared<std::string>();
    StringPtr delimiter_ = std::make_shared<std::string>();
    int maxUploads_ = 1000;
};

class S3ListMultipartUploadsResponse : public S3AbstractHttpResponse {
  public:
    void parseXml(std::string& body);
    std::vector<S3ListUploadInfo> getUploadList() const { return uploads_; }
    const StringPtr& getNextKeyMarker() const { return nextKeyMarker_; }
    const StringPtr& getNextUploadIdMarker() const { return nextUploadIdMarker_; }
    bool isTruncated() const { return truncated_; }

    // Key and upload-id markers of the next page: the store's next markers, or, when it sent
    // none, the key and upload id of the page's last upload.
    std::pair<StringPtr, StringPtr> nextPageMarkers() const;
    // True when the next markers differ from the previous ones and name a key; a listing whose
    // markers stand still must stop.
    static bool markersAdvance(const std::pair<StringPtr, StringPtr>& previous,
                               const std::pair<StringPtr, StringPtr>& next);

  private:
    std::vector<S3ListUploadInfo> uploads_;
    StringPtr nextKeyMarker_ = std::make_shared<std::string>();
    StringPtr nextUploadIdMarker_ = std::make_shared<std::string>();
    bool truncated_ = false;
};
