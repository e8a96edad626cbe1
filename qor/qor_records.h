/*
 * Plain value holders with getters and setters, and no behaviour beyond a few derived checks on
 * ObjectSummary. String fields are shared StringPtr handles, so a StringPtr setter stores the
 * caller's pointer and both sides see later changes to that string. The const char* overloads
 * instead build a fresh string. Some classes start their strings as empty strings and others as
 * null, so callers need null checks only on the latter. QorPartInfo, QorListUploadInfo,
 * QorBatchCopySummary and QorFlushPart have virtual destructors, so deleting a derived object
 * through one of them is well defined.
 */
#pragma once

// The small records object-store requests take and responses return: listed objects, uploaded
// parts, upload results, open uploads, multi-delete and batch-copy entries, flushed partitions.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

class KestrunUrl;

// Values are fixed at 0, 1 and 2; ObjectSummary starts at RESTORE_NOT_STARTED, and its three
// restore checks read only this one field.
enum QorRestoreStatus { RESTORE_NOT_STARTED = 0, RESTORE_IN_PROGRESS = 1, RESTORE_COMPLETED = 2 };

// One listed object or object version; key and etag start as empty strings, and the other strings
// start as null.
class ObjectSummary {
  public:
    const StringPtr& getKey() const { return key_; }
    void setKey(const StringPtr& v) { key_ = v; }
    // Copies the characters into a new string, so later changes to the caller's buffer do not
    // reach the key.
    void setKey(const char* v) { key_ = std::make_shared<std::string>(v); }
    const StringPtr& getEtag() const { return etag_; }
    void setEtag(const StringPtr& v) { etag_ = v; }
    void setEtag(const char* v) { etag_ = std::make_shared<std::string>(v); }
    const StringPtr& getStorageClass() const { return storageClass_; }
    void setStorageClass(const StringPtr& v) { storageClass_ = v; }
    void setStorageClass(const char* v) { storageClass_ = std::make_shared<std::string>(v); }
    const StringPtr& getVersionId() const { return versionId_; }
    void setVersionId(const StringPtr& v) { versionId_ = v; }
    QorRestoreStatus getRestoreStatus() const { return restoreStatus_; }
    void setRestoreStatus(QorRestoreStatus v) { restoreStatus_ = v; }
    int64_t getSize() const { return size_; }
    void setSize(int64_t v) { size_ = v; }
    int64_t getLastModified() const { return lastModified_; }
    void setLastModified(int64_t v) { lastModified_ = v; }
    bool isLatest() const { return isLatest_; }
    void setIsLatest(bool v) { isLatest_ = v; }
    bool isDeleteMarker() const { return isDeleteMarker_; }
    void setIsDeleteMarker(bool v) { isDeleteMarker_ = v; }
    const StringPtr& getType() const { return type_; }
    void setType(const StringPtr& v) { type_ = v; }
    const StringPtr& getOwnerId() const { return ownerId_; }
    void setOwnerId(const StringPtr& v) { ownerId_ = v; }
    const StringPtr& getOwnerDisplayName() const { return ownerDisplayName_; }
    void setOwnerDisplayName(const StringPtr& v) { ownerDisplayName_ = v; }

    // A directory marker: a non-empty key ending in "/" with size 0.
    bool isDir() const { return key_ && !key_->empty() && size_ == 0 && key_->back() == '/'; }
    // True for both RESTORE_IN_PROGRESS and RESTORE_COMPLETED, while isRestoring and
    // isRestoreCompleted each pick out one of them.
    bool isRestoreStarted() const { return restoreStatus_ != RESTORE_NOT_STARTED; }
    bool isRestoring() const { return restoreStatus_ == RESTORE_IN_PROGRESS; }
    bool isRestoreCompleted() const { return restoreStatus_ == RESTORE_COMPLETED; }

  private:
    StringPtr key_ = std::make_shared<std::string>();
    StringPtr etag_ = std::make_shared<std::string>();
    StringPtr storageClass_;
    StringPtr versionId_;
    QorRestoreStatus restoreStatus_ = RESTORE_NOT_STARTED;
    int64_t size_ = 0;
    int64_t lastModified_ = 0;
    // Defaults to true, so a summary whose source never sets it reads as the latest version.
    bool isLatest_ = true;
    bool isDeleteMarker_ = false;
    StringPtr type_;
    StringPtr ownerId_;
    StringPtr ownerDisplayName_;
};

// One part of a multipart upload: its number, size and etag, which stay zero or null until set.
class QorPartInfo {
  public:
    virtual ~QorPartInfo() = default;
    int32_t getPartNum() const { return partNum_; }
    void setPartNum(int32_t v) { partNum_ = v; }
    int64_t getPartSize() const { return partSize_; }
    void setPartSize(int64_t v) { partSize_ = v; }
    // Returns the pointer by value, so the caller keeps the etag alive even if the part is later
    // given another one.
    StringPtr getPartEtag() const { return partEtag_; }
    void setPartEtag(const StringPtr& v) { partEtag_ = v; }

  private:
    int32_t partNum_ = 0;
    int64_t partSize_ = 0;
    StringPtr partEtag_;
};

class QorPutResult {
  public:
    const StringPtr& getEtag() const { return etag_; }
    void setEtag(const StringPtr& v) { etag_ = v; }
    const StringPtr& getVersionId() const { return versionId_; }
    void setVersionId(const StringPtr& v) { versionId_ = v; }

  private:
    StringPtr etag_;
    StringPtr versionId_;
};

class QorListUploadInfo {
  public:
    virtual ~QorListUploadInfo() = default;
    // These three getters return by value, unlike getStorageClass, which returns a reference into
    // the record.
    StringPtr getUploadId() const { return uploadId_; }
    void setUploadId(const StringPtr& v) { uploadId_ = v; }
    StringPtr getKey() const { return key_; }
    void setKey(const StringPtr& v) { key_ = v; }
    StringPtr getInitiated() const { return initiated_; }
    void setInitiated(const StringPtr& v) { initiated_ = v; }
    const StringPtr& getStorageClass() const { return storageClass_; }
    void setStorageClass(const StringPtr& v) { storageClass_ = v; }

  private:
    StringPtr uploadId_;
    StringPtr key_;
    StringPtr initiated_;
    StringPtr storageClass_;
};

// One entry of a multi-delete result; deleteMarker_ starts false and the version id starts null.
class QorDeleteResult {
  public:
    const StringPtr& getKey() const { return key_; }
    void setKey(const StringPtr& v) { key_ = v; }
    const StringPtr& getDeleteMarkerVersionId() const { return deleteMarkerVersionId_; }
    void setDeleteMarkerVersionId(const StringPtr& v) { deleteMarkerVersionId_ = v; }
    bool isDeleteMarker() const { return deleteMarker_; }
    void setDeleteMarker(bool v) { deleteMarker_ = v; }

  private:
    StringPtr key_;
    StringPtr deleteMarkerVersionId_;
    bool deleteMarker_ = false;
};

// One source-to-target copy outcome; all four strings start empty, so the getters never yield null
// unless a setter is passed null.
class QorBatchCopySummary {
  public:
    virtual ~QorBatchCopySummary() = default;
    const StringPtr& getSourceKey() const { return sourceKey_; }
    void setSourceKey(const StringPtr& v) { sourceKey_ = v; }
    const StringPtr& getTargetKey() const { return targetKey_; }
    void setTargetKey(const StringPtr& v) { targetKey_ = v; }
    const StringPtr& getEtag() const { return etag_; }
    void setETag(const StringPtr& v) { etag_ = v; }
    const StringPtr& getErrorStatus() const { return errorStatus_; }
    void setErrorStatus(const StringPtr& v) { errorStatus_ = v; }

  private:
    StringPtr sourceKey_ = std::make_shared<std::string>();
    StringPtr targetKey_ = std::make_shared<std::string>();
    StringPtr etag_ = std::make_shared<std::string>();
    StringPtr errorStatus_ = std::make_shared<std::string>();
};

// Ties a part number and a partition number to that partition's size and location; the location
// pointer starts null.
class QorFlushPart {
  public:
    virtual ~QorFlushPart() = default;
    int32_t getPartNum() const { return partNum_; }
    void setPartNum(int32_t v) { partNum_ = v; }
    int32_t getPartitionNum() const { return partitionNum_; }
    void setPartitionNum(int32_t v) { partitionNum_ = v; }
    int64_t getPartitionSize() const { return partitionSize_; }
    void setPartitionSize(int64_t v) { partitionSize_ = v; }
    std::shared_ptr<KestrunUrl> getPartPartitionPath() const { return partPartitionPath_; }
    void setPartPartitionPath(const std::shared_ptr<KestrunUrl>& v) { partPartitionPath_ = v; }

  private:
    int32_t partNum_ = 0;
    int32_t partitionNum_ = 0;
    int64_t partitionSize_ = 0;
    std::shared_ptr<KestrunUrl> partPartitionPath_;
};
