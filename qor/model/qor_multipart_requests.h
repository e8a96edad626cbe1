/*
 * Declares the multipart upload calls as pairs. Each request carries the object key, upload id,
 * part number, source or part list to the HTTP layer, and each response holds what the reply
 * returned. Requests with an empty prepareRequest have everything set by the constructor and
 * setters. For copying a part, completing and aborting, prepareRequest reads stored fields, so it
 * must run after the setters. The upload id travels from the initiate response into each part,
 * complete and abort request, and the adopt methods let a caller fill a response from state found
 * in the store instead of from a reply.
 */
#pragma once

// Requests and responses of multipart uploads: start, send a part, copy a part from an object,
// list the uploads in progress, complete and abort.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

class QorInitiateMultipartUploadRequest : public QorAbstractHttpRequest {
  public:
    explicit QorInitiateMultipartUploadRequest(std::string label);
    // Forwards to the base request, which holds the object key for every request here.
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    // Each of these writes its header at once, with the value as given.
    void setCheckSum(const StringPtr& v) { setHeader(qor::CHECKSUM_CRC32_KEY, v); }
    void setStorageClass(const StringPtr& v) { setHeader(qor::STORAGE_CLASS_KEY, v); }
    void setEncodingType(const StringPtr& v) { setHeader(qor::ENCODING_TYPE, v); }
    // Nothing to finish: the method and the "uploads" parameter are set in the constructor.
    void prepareRequest() {}

  private:
    std::string label_;
    StringPtr uploadsName_;
};

class QorInitiateMultipartUploadResponse : public QorAbstractHttpResponse {
  public:
    // A reply without an upload id (not XML, an error document, no UploadId) is a failure: no
    // later part could be sent under it.
    void parseXml(std::string& body);
    StringPtr getBucket() const { return bucket_; }
    StringPtr getObject() const { return object_; }
    StringPtr getUploadId() const { return uploadId_; }
    // The upload an earlier attempt of the same request started, found by listing.
    void adoptUploadId(const StringPtr& bucket, const StringPtr& key, const StringPtr& id) {
        // The pointers are stored as given, unlike adoptResult, which replaces a null version id.
        bucket_ = bucket;
        object_ = key;
        uploadId_ = id;
    }

  private:
    // Non-null empty defaults let callers dereference the getters even when parsing failed or
    // never ran.
    StringPtr bucket_ = std::make_shared<std::string>();
    StringPtr object_ = std::make_shared<std::string>();
    StringPtr uploadId_ = std::make_shared<std::string>();
};

class QorUploadPartRequest : public QorAbstractHttpRequest {
  public:
    explicit QorUploadPartRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    // Sets the uploadId query parameter at once, from a copy of the id.
    void setUploadId(const StringPtr& id);
    StringPtr getUploadId() const { return uploadId_; }
    void setPartNum(int32_t n);
    int32_t getPartNum() const { return partNum_; }
    void setEncodingType(const StringPtr& v) { setHeader(qor::ENCODING_TYPE, v); }
    void prepareRequest() {}

  private:
    StringPtr uploadIdName_;
    StringPtr partNumberName_;
    // Zero until setPartNum; no partNumber parameter is sent before then.
    int32_t partNum_ = 0;
    StringPtr uploadId_;
    std::string label_;
};

class QorUploadPartResponse : public QorAbstractHttpResponse {
  public:
    // Reads only the reply headers; the part's ETag is the only result kept.
    void parseXml(QorHeaderMap& headers);
    StringPtr getEtag() const { return etag_; }

  private:
    StringPtr etag_ = std::make_shared<std::string>();
};

class QorUploadPartCopyRequest : public QorAbstractHttpRequest {
  public:
    explicit QorUploadPartCopyRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    // The source setters only store; prepareRequest combines them into the copy-source header.
    void setSrcBucket(const StringPtr& v) { srcBucket_ = v; }
    StringPtr getSrcBucket() const { return srcBucket_; }
    void setSrcObject(const StringPtr& v) { srcObject_ = v; }
    StringPtr getSrcObject() const { return srcObject_; }
    void setVersionId(const StringPtr& v) { versionId_ = v; }
    StringPtr getVersionId() const { return versionId_; }
    void setUploadId(const StringPtr& id);
    StringPtr getUploadId() const { return uploadId_; }
    void setPartNumber(int32_t n);
    int32_t getPartNumber() const { return partNumber_; }
    // Sets the copy-source-range header at once; getRange returns {0, 0} until it is called.
    void setRange(int64_t first, int64_t last);
    std::pair<int64_t, int64_t> getRange() const { return {first_, last_}; }
    // Conditional headers on the source object, each set at once with the value as given.
    void setMatch(const StringPtr& v) { setHeader(ifMatchName_, v); }
    void setNoneMatch(const StringPtr& v) { setHeader(ifNoneMatchName_, v); }
    void setUnmodifiedSince(const StringPtr& v) { setHeader(ifUnmodifiedSinceName_, v); }
    void setModifiedSince(const StringPtr& v) { setHeader(ifModifiedSinceName_, v); }
    // Must run after the source bucket, object and version id are set.
    void prepareRequest();

  private:
    StringPtr copySourceName_;
    StringPtr copySourceRangeName_;
    StringPtr uploadIdName_;
    StringPtr partNumberName_;
    StringPtr ifMatchName_;
    StringPtr ifNoneMatchName_;
    StringPtr ifUnmodifiedSinceName_;
    StringPtr ifModifiedSinceName_;
    StringPtr srcBucket_;
    StringPtr srcObject_;
    // Kept only for getRange; the header is what is sent.
    int64_t first_ = 0;
    int64_t last_ = 0;
    int32_t partNumber_ = 0;
    StringPtr uploadId_;
    std::string label_;
    StringPtr versionId_;
};

class QorUploadPartCopyResponse : public QorAbstractHttpResponse {
  public:
    // An error document or a reply without ETag is a failure.
    void parseXml(std::string& body);
    StringPtr getEtag() const { return etag_; }
    int64_t getLastModifyTime() const { return lastModifyTime_; }

  private:
    StringPtr etag_ = std::make_shared<std::string>();
    // Zero until a parsed reply sets it from LastModified.
    int64_t lastModifyTime_ = 0;
};

class QorListMultipartUploadsRequest : public QorAbstractHttpRequest {
  public:
    explicit QorListMultipartUploadsRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    void setPrefix(const StringPtr& v);
    void setDelimiter(const StringPtr& v);
    // Each marker setter keeps the caller's pointer in its field and sends a non-null copy as the
    // query parameter.
    void setKeyMarker(const StringPtr& v);
    void setUploadIdMarker(const StringPtr& v);
    StringPtr getPrefix() const { return prefix_; }
    StringPtr getDelimiter() const { return delimiter_; }
    StringPtr getKeyMarker() const { return keyMarker_; }
    StringPtr getUploadIdMarker() const { return uploadIdMarker_; }
    // Without this call no max-uploads parameter is sent, and the field's 1000 is only what the
    // getter reports.
    void setMaxUploads(int32_t n);
    int32_t getMaxUploads() const { return maxUploads_; }
    void prepareRequest() {}

  private:
    StringPtr prefixName_;
    StringPtr keyMarkerName_;
    StringPtr maxUploadsName_;
    StringPtr uploadIdMarkerName_;
    StringPtr uploadsName_;
    StringPtr delimiterName_;
    std::string label_;
    StringPtr prefix_;
    StringPtr keyMarker_;
    StringPtr uploadIdMarker_;
    StringPtr delimiter_;
    int32_t maxUploads_ = 1000;
};

class QorListMultipartUploadsResponse : public QorAbstractHttpResponse {
  public:
    // An unparsable page or an error document is a failure, not an empty page. A truncated page
    // without next markers continues after its last upload, or fails when it listed none.
    void parseXml(std::string& body);
    // Returns a copy of the whole accumulated list.
    std::vector<QorListUploadInfo> getUploadList() const { return uploadList_; }
    const StringPtrListPtr& getCommonPrefix() const { return commonPrefix_; }
    const StringPtr& getBucket() const { return bucket_; }
    const StringPtr& getDelimiter() const { return delimiter_; }
    const StringPtr& getPrefix() const { return prefix_; }
    const StringPtr& getEncodingType() const { return encodingType_; }
    const StringPtr& getKeyMarker() const { return keyMarker_; }
    const StringPtr& getUploadIdMarker() const { return uploadIdMarker_; }
    StringPtr getNextKeyMarker() const { return nextKeyMarker_; }
    StringPtr getNextUploadIdMarker() const { return nextUploadIdMarker_; }
    int64_t getMaxUploads() const { return maxUploads_; }
    bool isTruncated() const { return truncated_; }

  private:
    // Appended to by every parseXml call and never cleared, so parsing several pages into one
    // response gathers all their uploads.
    std::vector<QorListUploadInfo> uploadList_;
    // Getters hand out these pointers directly, so the defaults keep them non-null before any page
    // is parsed.
    StringPtrListPtr commonPrefix_ = std::make_shared<StringPtrList>();
    StringPtr bucket_ = std::make_shared<std::string>();
    StringPtr keyMarker_ = std::make_shared<std::string>();
    StringPtr uploadIdMarker_ = std::make_shared<std::string>();
    StringPtr nextKeyMarker_ = std::make_shared<std::string>();
    StringPtr nextUploadIdMarker_ = std::make_shared<std::string>();
    StringPtr delimiter_ = std::make_shared<std::string>();
    StringPtr prefix_ = std::make_shared<std::string>();
    int64_t maxUploads_ = 0;
    bool truncated_ = false;
    StringPtr encodingType_ = std::make_shared<std::string>();
};

class QorCompleteMultipartUploadRequest : public QorAbstractHttpRequest {
  public:
    explicit QorCompleteMultipartUploadRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    // A null id is replaced by an empty string, so prepareRequest always has a value to send.
    void setUploadId(const StringPtr& id) { uploadId_ = id ? id : std::make_shared<std::string>(); }
    StringPtr getUploadId() const { return uploadId_; }
    // Shares the caller's list, which is read only when prepareRequest builds the body, so changes
    // made before then are sent.
    void setParts(const std::shared_ptr<QorPartInfoList>& parts) { parts_ = parts; }
    const std::shared_ptr<QorPartInfoList>& getParts() const { return parts_; }
    void prepareRequest();

  private:
    std::string label_;
    StringPtr uploadIdName_;
    StringPtr uploadId_;
    std::shared_ptr<QorPartInfoList> parts_;
};

class QorCompleteMultipartUploadResponse : public QorAbstractHttpResponse {
  public:
    // Reads the version id from the reply headers; the body overload fills bucket, key, ETag and
    // location.
    void parseXml(QorHeaderMap& headers);
    // A success reply whose body is an error document, or not XML, is a failure: the object
    // may not have been assembled.
    void parseXml(std::string& body);
    const StringPtr& getLocation() const { return location_; }
    const StringPtr& getBucket() const { return bucket_; }
    const StringPtr& getObject() const { return object_; }
    const StringPtr& getEtag() const { return etag_; }
    const StringPtr& getVersionId() const { return versionId_; }
    // The object an earlier attempt of the same request assembled, read back from the store.
    void adoptResult(const StringPtr& bucket, const StringPtr& key, const StringPtr& etag,
                     const StringPtr& versionId) {
        bucket_ = bucket;
        object_ = key;
        etag_ = etag;
        // Only the version id is defaulted; a null bucket, key or ETag is kept as null.
        versionId_ = versionId ? versionId : std::make_shared<std::string>();
    }

  private:
    // Location is set only from a reply body; adoptResult leaves it unchanged.
    StringPtr location_ = std::make_shared<std::string>();
    StringPtr bucket_ = std::make_shared<std::string>();
    StringPtr object_ = std::make_shared<std::string>();
    StringPtr etag_ = std::make_shared<std::string>();
    StringPtr versionId_ = std::make_shared<std::string>();
};

class QorAbortMultipartUploadRequest : public QorAbstractHttpRequest {
  public:
    explicit QorAbortMultipartUploadRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    // Stores the id; prepareRequest puts it in the query.
    void setUploadId(const StringPtr& id);
    StringPtr getUploadId() const { return uploadId_; }
    void prepareRequest();

  private:
    std::string label_;
    StringPtr uploadIdName_;
    StringPtr uploadId_;
};

class QorAbortMultipartUploadResponse : public QorAbstractHttpResponse {
  public:
    // A successful abort reply carries nothing this response keeps.
    void parseXml(QorHeaderMap&) {}
};

// The ETag a store gives an object assembled from these parts: the MD5 of the parts' binary
// MD5s, in hex, then "-" and the number of parts. Empty when a part's ETag is not an MD5.
StringPtr qorMultipartEtag(const QorPartInfoList& parts);
