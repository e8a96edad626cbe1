#pragma once

// Records shared by the S3 SDK's exchanges and listings:
//  - S3Status: the outcome of one S3 exchange (code 0 success, otherwise an HTTP status of a
//    failed reply or a code of the shared error table, with the error text);
//  - S3ObjectSummary: one object, version or delete marker of a listing;
//  - S3PartInfo: one uploaded part of a multipart upload;
//  - S3ListUploadInfo: one open multipart upload.
// Records are filled and read by one thread at a time; setters keep the caller's shared string.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

struct S3Status {
    int32_t code = 0;
    StringPtr message;   // null while nothing failed
    int64_t length = 0;  // bytes of an object read (filled by the get response's own status)
};

class S3ObjectSummary {
  public:
    void setKey(const StringPtr& key) { key_ = key; }
    void setKey(const char* key) { key_ = std::make_shared<std::string>(key); }
    const StringPtr& getKey() const { return key_; }
    void setEtag(const StringPtr& etag) { etag_ = etag; }
    void setEtag(const char* etag) { etag_ = std::make_shared<std::string>(etag); }
    const StringPtr& getEtag() const { return etag_; }
    void setStorageClass(const StringPtr& storageClass) { storageClass_ = storageClass; }
    void setStorageClass(const char* storageClass) {
        storageClass_ = std::make_shared<std::string>(storageClass);
    }
    const StringPtr& getStorageClass() const { return storageClass_; }
    void setVersionId(const StringPtr& versionId) { versionId_ = versionId; }
    const StringPtr& getVersionId() const { return versionId_; }
    void setSize(int64_t size) { size_ = size; }
    int64_t getSize() const { return size_; }
    void setLastModified(int64_t ms) { lastModified_ = ms; }
    int64_t getLastModified() const { return lastModified_; }
    void setIsLatest(bool latest) { isLatest_ = latest; }
    bool isLatest() const { return isLatest_; }
    void setIsDeleteMarker(bool marker) { isDeleteMarker_ = marker; }
    bool isDeleteMarker() const { return isDeleteMarker_; }

    // A directory marker: a non-empty key ending in "/" with size 0.
    bool isDir() const { return key_ && !key_->empty() && size_ == 0 && key_->back() == '/'; }

  private:
    StringPtr key_ = std::make_shared<std::string>();
    StringPtr etag_ = std::make_shared<std::string>();
    StringPtr storageClass_;
    StringPtr versionId_;
    int64_t size_ = 0;
    int64_t lastModified_ = 0;  // milliseconds since the epoch (UTC)
    bool isLatest_ = true;
    bool isDeleteMarker_ = false;
};

class S3PartInfo {
  public:
    virtual ~S3PartInfo() = default;
    void setPartNum(int partNum) { partNum_ = partNum; }
    int getPartNum() const { return partNum_; }
    void setPartSize(int64_t size) { partSize_ = size; }
    int64_t getPartSize() const { return partSize_; }
    void setPartEtag(const StringPtr& etag) { partEtag_ = etag; }
    const StringPtr& getPartEtag() const { return partEtag_; }

  private:
    int partNum_ = 0;
    int64_t partSize_ = 0;
    StringPtr partEtag_;
};

class S3ListUploadInfo {
  public:
    virtual ~S3ListUploadInfo() = default;
    void setUploadId(const StringPtr& uploadId) { uploadId_ = uploadId; }
    const StringPtr& getUploadId() const { return uploadId_; }
    void setKey(const StringPtr& key) { key_ = key; }
    const StringPtr& getKey() const { return key_; }

  private:
    StringPtr uploadId_;
    StringPtr key_;
};
