/*
 * Declares one request class and one response class per operation, all built on the shared HTTP
 * request and response bases. A caller fills a request through setters, most of which forward the
 * key and bucket to the base, which builds the address from its own bucket and key. Other
 * parameters sit in the subclass's private fields, which the base cannot read, so only the
 * subclass's own prepareRequest can turn them into request data; most of these bodies are empty
 * inline, and copy, multi-delete and prefix link declare theirs. Responses are filled from the
 * reply headers by parseXml, or from the body for get, copy and multi-delete, and are then read
 * through getters that share the stored pointers.
 */
#pragma once

// Requests and responses of the single-object operations of the object-store HTTP API: read
// (whole or a byte range), head, short metadata, upload, copy, delete, multi-delete, restore of
// an archived object and prefix link. Each request only fixes its method, query, headers and
// body; the base signs and addresses it. Each response reads its reply headers or body.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

// ---- read, head and metadata ----

class QorGetObjectRequest : public QorAbstractHttpRequest {
  public:
    explicit QorGetObjectRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    // Inclusive range; a last byte of -1 reads to the end of the object.
    void setRange(int64_t first, int64_t last);
    // Returns the stored bounds as a pair; before any setRange both are 0.
    std::pair<int64_t, int64_t> getRange() const { return {first_, last_}; }
    // Empty, so nothing is added at this level when the request is prepared; anything the setters
    // record has to be in the base's headers or query already to reach the wire.
    void prepareRequest() {}

  private:
    std::string label_;
    int64_t first_ = 0;
    int64_t last_ = 0;
};

// Filled in two steps, parseXml for the headers and parseBody for the data; pointer fields start
// null and the size 0 until those steps fill them.
class QorGetObjectResponse : public QorAbstractHttpResponse {
  public:
    // Despite its name, this reads the reply's header map, not an XML body.
    void parseXml(QorHeaderMap& headers);
    // Keeps the body buffer (no copy) when its length matches a positive Content-Length; else
    // status 23000.
    void parseBody(const std::shared_ptr<rpc::IOBuf>& body);
    StringPtr getEtag() const { return etag_; }
    StringPtr getVersionId() const { return versionId_; }
    int64_t getSize() const { return size_; }
    // Shares the buffer that parseBody kept; null when parseBody was not called or refused the
    // body.
    std::shared_ptr<rpc::IOBuf> getObjectData() const { return objectData_; }

  private:
    StringPtr etag_;
    int64_t size_ = 0;
    StringPtr versionId_;
    std::shared_ptr<rpc::IOBuf> objectData_;
};

class QorHeadObjectRequest : public QorAbstractHttpRequest {
  public:
    explicit QorHeadObjectRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    void setVersionId(const StringPtr& versionId);
    void prepareRequest() {}

  private:
    std::string label_;
};

// Header-only response: every field is set by parseXml, and until then the pointer fields are null
// and the numbers 0.
class QorHeadObjectResponse : public QorAbstractHttpResponse {
  public:
    void parseXml(QorHeaderMap& headers);
    int64_t getSize() const { return size_; }
    int64_t getModifyTime() const { return modifyTime_; }
    int getRestoreStatus() const { return restoreStatus_; }
    // restoreStatus_ 0 means no restore has started, 1 restoring and 2 completed; any other
    // nonzero value counts as started yet matches neither of the two tests below.
    bool isRestoreStarted() const { return restoreStatus_ != 0; }
    bool isRestoring() const { return restoreStatus_ == 1; }
    bool isRestoreCompleted() const { return restoreStatus_ == 2; }
    bool isArchive() const;
    bool isColdArchive() const;
    StringPtr getEtag() const { return etag_; }
    StringPtr getStorageClass() const { return storageClass_; }
    StringPtr getChecksumCrc32() const { return checksumCrc32_; }
    StringPtr getChecksumCrc64() const { return checksumCrc64_; }
    StringPtr getNextPosition() const { return nextPosition_; }
    // Returned by const reference, unlike the getters above, so the reference is valid only while
    // this response lives and shows any later setVersionId.
    const StringPtr& getVersionId() const { return versionId_; }
    const StringPtr& getExpires() const { return expires_; }
    // The version id and the expiry can be replaced by the caller after parsing; whichever call
    // comes last wins.
    void setVersionId(const StringPtr& v) { versionId_ = v; }
    void setExpires(const StringPtr& v) { expires_ = v; }

  private:
    int64_t modifyTime_ = 0;
    int64_t size_ = 0;
    int restoreStatus_ = 0;
    StringPtr etag_;
    StringPtr storageClass_;
    StringPtr nextPosition_;
    StringPtr checksumCrc32_;
    StringPtr checksumCrc64_;
    StringPtr versionId_;
    StringPtr expires_;
};

class QorGetObjectMetaRequest : public QorAbstractHttpRequest {
  public:
    explicit QorGetObjectMetaRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    void setVersionId(const StringPtr& versionId);
    void prepareRequest() {}

  private:
    std::string label_;
    StringPtr objectMetaName_;
};

class QorGetObjectMetaResponse : public QorAbstractHttpResponse {
  public:
    void parseXml(QorHeaderMap& headers);
    StringPtr getEtag() const { return etag_; }
    StringPtr getVersionId() const { return versionId_; }
    StringPtr getStorageClass() const { return storageClass_; }
    int64_t getSize() const { return size_; }
    int64_t getModifyTime() const { return modifyTime_; }

  private:
    StringPtr etag_;
    StringPtr versionId_;
    int64_t modifyTime_ = 0;
    int64_t size_ = 0;
    StringPtr storageClass_;
};

// ---- upload, copy and delete ----

class QorPutObjectRequest : public QorAbstractHttpRequest {
  public:
    explicit QorPutObjectRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    void setChecksum(const StringPtr& checksum);
    StringPtr getChecksum() const { return checksum_; }
    void setStorageClass(const StringPtr& storageClass);
    StringPtr getStorageClass() const { return storageClass_; }
    void prepareRequest() {}

  private:
    std::string label_;
    StringPtr expectName_;
    StringPtr contentType_;
    StringPtr checksum_;
    StringPtr storageClass_;
};

// The ETag and version id start null and stay so for headers parseXml does not fill; both are
// returned by const reference.
class QorPutObjectResponse : public QorAbstractHttpResponse {
  public:
    void parseXml(QorHeaderMap& headers);
    const StringPtr& getEtag() const { return etag_; }
    const StringPtr& getVersionId() const { return versionId_; }

  private:
    StringPtr etag_;
    StringPtr versionId_;
};

class QorCopyObjectRequest : public QorAbstractHttpRequest {
  public:
    explicit QorCopyObjectRequest(std::string label);
    virtual ~QorCopyObjectRequest() = default;
    // The destination is the base's bucket and key, so the request is addressed for where the copy
    // lands; the source lives only in srcBucket_ and srcObject_, out of the base's reach.
    void setDstBucket(const StringPtr& b) { setBucket(b); }
    StringPtr getDstBucket() const { return getBucket(); }
    void setDstObject(const StringPtr& k) { setObject(k); }
    StringPtr getDstObject() const { return getObject(); }
    void setSrcBucket(const StringPtr& b) { srcBucket_ = b; }
    StringPtr getSrcBucket() const { return srcBucket_; }
    void setSrcObject(const StringPtr& k) { srcObject_ = k; }
    StringPtr getSrcObject() const { return srcObject_; }
    void setStorageClass(const StringPtr& storageClass);
    // Off by default; the base cannot read it, so only this class's prepareRequest can put it into
    // the request.
    void setQorForbidOverwrite(bool on) { forbidOverwrite_ = on; }
    bool isQorForbidOverwrite() const { return forbidOverwrite_; }
    void setVersionId(const StringPtr& versionId);
    const StringPtr& getVersionId() const { return versionId_; }
    // Declared out of line, unlike most requests here, because this request carries state of its
    // own that the base cannot read.
    void prepareRequest();

  private:
    StringPtr copySourceName_;
    StringPtr forbidOverwriteName_;
    StringPtr srcBucket_;
    StringPtr srcObject_;
    std::string label_;
    StringPtr versionId_;
    bool forbidOverwrite_ = false;
};

// The sizes and times start at 0 and the pointers null; checkBody can turn a success status into a
// failure after parseXml has filled them.
class QorCopyObjectResponse : public QorAbstractHttpResponse {
  public:
    void parseXml(QorHeaderMap& headers);
    // A success reply that is no copy result (a body other than a CopyObjectResult document, or
    // no ETag in the header or the body): the status becomes a failure.
    void checkBody(const std::string& body);
    int64_t getSize() const { return size_; }
    int64_t getLastModified() const { return lastModified_; }
    const StringPtr& getEtag() const { return etag_; }
    const StringPtr& getChecksumCrc32() const { return checksumCrc32_; }
    const StringPtr& getChecksumCrc64() const { return checksumCrc64_; }
    const StringPtr& getVersionId() const { return versionId_; }

  private:
    int64_t size_ = 0;
    StringPtr etag_;
    StringPtr checksumCrc32_;
    StringPtr checksumCrc64_;
    int64_t lastModified_ = 0;
    StringPtr versionId_;
};

class QorDeleteObjectRequest : public QorAbstractHttpRequest {
  public:
    explicit QorDeleteObjectRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    void setVersionId(const StringPtr& versionId);
    void prepareRequest() {}

  private:
    std::string label_;
};

// deleteMarker_ is false until parseXml sets it.
class QorDeleteObjectResponse : public QorAbstractHttpResponse {
  public:
    void parseXml(QorHeaderMap& headers);
    bool getDeleteMarker() const { return deleteMarker_; }
    StringPtr getVersionId() const { return versionId_; }

  private:
    bool deleteMarker_ = false;
    StringPtr versionId_;
};

// Deletes the keys in objects_ in one call; quiet_ and deleteVersions_ shape the request only
// through prepareRequest, since the base cannot read them.
class QorDeleteMultipleObjectsRequest : public QorAbstractHttpRequest {
  public:
    explicit QorDeleteMultipleObjectsRequest(std::string label);
    // Shares the caller's list; objects_ is null until this is called.
    void setObjects(const std::shared_ptr<ObjectSummaryList>& objects) { objects_ = objects; }
    const std::shared_ptr<ObjectSummaryList>& getObjects() const { return objects_; }
    void setQuiet(bool on) { quiet_ = on; }
    bool isQuiet() const { return quiet_; }
    void setDeleteVersions(bool on) { deleteVersions_ = on; }
    bool isDeleteVersions() const { return deleteVersions_; }
    void prepareRequest();

  private:
    StringPtr deleteName_;
    StringPtr contentType_;
    std::shared_ptr<ObjectSummaryList> objects_;
    // Off by default.
    bool deleteVersions_ = false;
    std::string label_;
    // Quiet by default, unlike the other flags here.
    bool quiet_ = true;
};

// One key the store could not delete, from an "Error" entry of a multi-delete reply.
struct QorDeleteError {
    StringPtr key;
    StringPtr versionId;
    StringPtr code;
    StringPtr message;
};

class QorDeleteMultipleObjectsResponse : public QorAbstractHttpResponse {
  public:
    QorDeleteMultipleObjectsResponse();
    // Appends the Deleted entries and the per-key Error entries. A body that is not XML, or an
    // error document, makes the status a failure: nothing may pass as deleted unread.
    void parseXml(std::string& body);
    const std::shared_ptr<QorDeleteResultList>& getDeleteResults() const { return deleteResults_; }
    const std::vector<QorDeleteError>& getDeleteErrors() const { return deleteErrors_; }
    void clearResults();
    // After keys were sent again: their deletions join the results, and the errors become those
    // of the retry.
    void takeRetryOutcome(const QorDeleteMultipleObjectsResponse& retry);

  private:
    std::shared_ptr<QorDeleteResultList> deleteResults_;
    std::vector<QorDeleteError> deleteErrors_;
};

// ---- restore and prefix link ----

class QorRestoreObjectRequest : public QorAbstractHttpRequest {
  public:
    explicit QorRestoreObjectRequest(std::string label);
    void setObject(const StringPtr& key) { QorAbstractHttpRequest::setObject(key); }
    StringPtr getObject() const { return QorAbstractHttpRequest::getObject(); }
    void prepareRequest() {}

  private:
    std::string label_;
    StringPtr restoreName_;
};

class QorRestoreObjectResponse : public QorAbstractHttpResponse {
  public:
    // Reads nothing from the headers; this response holds no fields beyond its base.
    void parseXml(QorHeaderMap&) {}
};

class QorPrefixLinkRequest : public QorAbstractHttpRequest {
  public:
    explicit QorPrefixLinkRequest(std::string label);
    virtual ~QorPrefixLinkRequest() = default;
    // Source and destination bucket are one base field: the last call of either setter decides
    // what both getters return and which bucket the base addresses.
    void setSrcBucket(const StringPtr& b) { setBucket(b); }
    void setDstBucket(const StringPtr& b) { setBucket(b); }
    StringPtr getSrcBucket() const { return getBucket(); }
    StringPtr getDstBucket() const { return getBucket(); }
    void setDstObject(const StringPtr& k) { setObject(k); }
    StringPtr getDstObject() const { return getObject(); }
    // Only the source key is kept apart; the destination key is the base's object.
    void setSrcObject(const StringPtr& k) { srcObject_ = k; }
    StringPtr getSrcObject() const { return srcObject_; }
    // Declared out of line because srcObject_ is out of the base's reach.
    void prepareRequest();

  private:
    StringPtr symlinkName_;
    StringPtr targetName_;
    StringPtr srcObject_;
    std::string label_;
};

class QorPrefixLinkResponse : public QorAbstractHttpResponse {
  public:
    // Like the restore response, this reads nothing from the headers.
    void parseXml(QorHeaderMap&) {}
};
