/*
 * Declares the records of the directory operations. Archive, unarchive and restore take a location
 * and report a result list and a skip list. Create and delete return an ETag, status lookups
 * return file status fields, and listings return object summaries. Rename takes source and target
 * plus an optional shared lock. QorFileStatusFields is the status payload, reused as the whole of
 * QorGetFileStatusResponse.
 */
#pragma once

// The request and response records of the directory operations the storage backends run on
// the object store (archive, unarchive, restore, create, status, listings, delete, rename).
// Plain field bags: filled before a call runs, read after it returns.

#include <vector>

#include "qor/model/qor_record_fields.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

// This is only a declaration: the rename request holds the lock through a shared_ptr, which needs
// no complete type here.
class ClientGuardLock;

// Adds a storage class to the location fields; the unarchive request has the same shape.
class QorArchiveDirRequest {
    QOR_LOCATION_FIELDS
    QOR_STRING_FIELD(StorageClass, storageClass_)
};
class QorUnarchiveDirRequest {
    QOR_LOCATION_FIELDS
    QOR_STRING_FIELD(StorageClass, storageClass_)
};
class QorRestoreDirRequest {
    QOR_LOCATION_FIELDS
};
// Archive, unarchive and restore responses share one shape: a result list and a skip list, each a
// StringPtrList.
class QorArchiveDirResponse {
    QOR_LIST_FIELD(StringPtrList, ArchiveResultList, results_)
    QOR_LIST_FIELD(StringPtrList, SkipResultList, skipped_)
};
class QorUnarchiveDirResponse {
    QOR_LIST_FIELD(StringPtrList, UnarchiveResultList, results_)
    QOR_LIST_FIELD(StringPtrList, SkipResultList, skipped_)
};
class QorRestoreDirResponse {
    QOR_LIST_FIELD(StringPtrList, RestoreResultList, results_)
    QOR_LIST_FIELD(StringPtrList, SkipResultList, skipped_)
};

class QorCreateDirRequest {
    QOR_LOCATION_FIELDS
};
class QorCreateDirResponse {
    QOR_STRING_FIELD(Etag, etag_)
};

// Takes a single path instead of the location fields, and all three flags start off.
class QorDeletePathRequest {
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(Bucket, bucket_)
    QOR_STRING_FIELD(Path, path_)
    QOR_FLAG_FIELD(IgnoreHidden, ignoreHidden_, false)
    QOR_FLAG_FIELD(DeleteWithVersions, deleteWithVersions_, false)
    QOR_FLAG_FIELD(Recursive, recursive_, false)
};
class QorDeletePathResponse {
    QOR_STRING_FIELD(Etag, etag_)
};

class QorGetFileStatusRequest {
    QOR_LOCATION_FIELDS
    QOR_FLAG_FIELD(Versions, versions_, false)
    QOR_FLAG_FIELD(LsExtended, lsExtended_, false)
};

// What a status lookup found; shared by the compose and the internal call.
class QorFileStatusFields {
  public:
    // isFolder_ is a plain flag set directly rather than through the field macros, and it starts
    // false.
    void setIsFolder(bool v) { isFolder_ = v; }
    bool getIsFolder() const { return isFolder_; }
    QOR_STRING_FIELD(Name, name_)
    QOR_STRING_FIELD(Etag, etag_)
    QOR_STRING_FIELD(VersionId, versionId_)
    QOR_VALUE_FIELD(int64_t, ModifyTime, modifyTime_, -1)
    QOR_VALUE_FIELD(int64_t, Size, size_, -1)
    QOR_STRING_FIELD(StorageClass, storageClass_)
    QOR_STRING_FIELD(RequestId, requestId_)
    QOR_VALUE_FIELD(int32_t, RestoreStatus, restoreStatus_, 0)

  private:
    bool isFolder_ = false;
};
// Adds nothing: the status response is exactly the shared status fields.
class QorGetFileStatusResponse : public QorFileStatusFields {};

class QorListAllMultipartUploadsRequest {
    QOR_STRING_FIELD(Bucket, bucket_)
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(Prefix, prefix_)
};
class QorListAllMultipartUploadsResponse {
  public:
    // Both the setter and the getter copy the whole vector.
    void setUploadList(const std::vector<QorListUploadInfo>& list) { uploads_ = list; }
    std::vector<QorListUploadInfo> getUploadList() const { return uploads_; }

  private:
    std::vector<QorListUploadInfo> uploads_;
};

class QorListPathRequest {
    QOR_LOCATION_FIELDS
    QOR_STRING_FIELD(Marker, marker_)
    QOR_FLAG_FIELD(Versions, versions_, false)
    QOR_FLAG_FIELD(Recursive, recursive_, false)
    QOR_FLAG_FIELD(Summary, summary_, false)
    QOR_VALUE_FIELD(int32_t, MaxKeys, maxKeys_, 100)
};
// Has the same fields as QorListPathRequest; the directory listing adds none.
class QorListDirRequest : public QorListPathRequest {};
class QorListPathResponse {
  public:
    const std::shared_ptr<ObjectSummaryList>& getObjectList() const { return objects_; }

  private:
    // Allocated at construction and has no setter. The list can be filled through the pointer that
    // getObjectList returns, which is never null.
    std::shared_ptr<ObjectSummaryList> objects_ = std::make_shared<ObjectSummaryList>();
};
class QorListDirResponse : public QorListPathResponse {};

class QorRenamePathRequest {
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(SrcBucket, srcBucket_)
    QOR_STRING_FIELD(DstBucket, dstBucket_)
    QOR_STRING_FIELD(SrcPath, srcPath_)
    QOR_STRING_FIELD(DstPath, dstPath_)
    QOR_FLAG_FIELD(Atomic, atomic_, false)
    QOR_FLAG_FIELD(IgnoreHidden, ignoreHidden_, false)
    QOR_FLAG_FIELD(AppendName, appendName_, false)

  public:
    // The lock is shared: the request keeps it alive for as long as it holds the pointer.
    void setRenameLock(const std::shared_ptr<ClientGuardLock>& v) { renameLock_ = v; }
    const std::shared_ptr<ClientGuardLock>& getRenameLock() const { return renameLock_; }

  private:
    std::shared_ptr<ClientGuardLock> renameLock_;
    // The batch size starts at 0.
    QOR_VALUE_FIELD(int32_t, BatchSize, batchSize_, 0)
    QOR_FLAG_FIELD(PrefixLink, prefixLink_, false)
};
