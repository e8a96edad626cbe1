/*
 * Declares the records used by the internal calls that run one directory operation over many keys:
 * status lookups, directory listings with a delimiter and common prefixes, create and delete of
 * directories and files, directory copy and rename. Several records mirror an outer record from
 * qor_dir_records.h field for field. The archive, unarchive and restore responses derive from the
 * outer responses unchanged.
 */
#pragma once

// The inner request and response records of the internal calls that run one directory
// operation over many keys. Plain field bags, filled through the calls' setters.

#include "qor/model/qor_dir_records.h"
#include "qor/model/qor_record_fields.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

class QorGetFileStatusInnerRequest {
    QOR_LOCATION_FIELDS
    QOR_FLAG_FIELD(Versions, versions_, false)
    QOR_FLAG_FIELD(LsExtended, lsExtended_, false)
};
// Holds the same status fields as the outer response, through QorFileStatusFields.
class QorGetFileStatusInnerResponse : public QorFileStatusFields {};

// Unlike QorListPathRequest, this takes a delimiter, and its response returns common prefixes
// alongside the objects.
class QorListDirInnerRequest {
    QOR_LOCATION_FIELDS
    QOR_STRING_FIELD(Marker, marker_)
    QOR_STRING_FIELD(Delimiter, delimiter_)
    QOR_VALUE_FIELD(int32_t, MaxKeys, maxKeys_, 100)
    QOR_FLAG_FIELD(Versions, versions_, false)
};
class QorListDirInnerResponse {
  public:
    const std::shared_ptr<ObjectSummaryList>& getObjectList() const { return objects_; }
    const StringPtrListPtr& getCommonPrefix() const { return prefixes_; }

  private:
    // Both lists exist from construction, so an empty listing reads as empty lists, not null
    // pointers.
    std::shared_ptr<ObjectSummaryList> objects_ = std::make_shared<ObjectSummaryList>();
    StringPtrListPtr prefixes_ = std::make_shared<StringPtrList>();
};

class QorCreateDirInnerRequest {
    QOR_LOCATION_FIELDS
};
class QorCreateDirInnerResponse {
    QOR_STRING_FIELD(Etag, etag_)
};

class QorDeleteDirInnerRequest {
    QOR_LOCATION_FIELDS
    QOR_FLAG_FIELD(DeleteWithVersions, deleteWithVersions_, false)
};
class QorDeleteDirInnerResponse {
    QOR_STRING_FIELD(Etag, etag_)
};

// objects_ stays null until setObjects runs, unlike the response lists. getObjects hands back the
// same shared list, not a copy of its entries.
class QorDeleteFilesInnerRequest {
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(Bucket, bucket_)

  public:
    void setObjects(const std::shared_ptr<ObjectSummaryList>& v) { objects_ = v; }
    std::shared_ptr<ObjectSummaryList> getObjects() const { return objects_; }

  private:
    std::shared_ptr<ObjectSummaryList> objects_;
    QOR_FLAG_FIELD(DeleteVersions, deleteVersions_, false)
};
class QorDeleteFilesInnerResponse {
    QOR_STRING_FIELD(Etag, etag_)
};

// Same fields and defaults as QorDeletePathRequest.
class QorDeletePathInnerRequest {
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(Bucket, bucket_)
    QOR_STRING_FIELD(Path, path_)
    QOR_FLAG_FIELD(IgnoreHidden, ignoreHidden_, false)
    QOR_FLAG_FIELD(DeleteWithVersions, deleteWithVersions_, false)
    QOR_FLAG_FIELD(Recursive, recursive_, false)
};
class QorDeletePathInnerResponse {
    QOR_STRING_FIELD(Etag, etag_)
};

class QorCopyDirInnerRequest {
  public:
    // setSrcPath and getSrcDir use the same field, as do setDstPath and getDstDir. Both fields
    // start as empty strings, not null.
    void setSrcPath(const StringPtr& v) { srcDir_ = v; }
    const StringPtr& getSrcDir() const { return srcDir_; }
    void setDstPath(const StringPtr& v) { dstDir_ = v; }
    const StringPtr& getDstDir() const { return dstDir_; }

  private:
    StringPtr srcDir_ = std::make_shared<std::string>();
    StringPtr dstDir_ = std::make_shared<std::string>();
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(Bucket, bucket_)
    QOR_VALUE_FIELD(int32_t, BatchSize, batchSize_, 0)
};
class QorCopyDirInnerResponse {
  public:
    std::shared_ptr<StringPtrPairMap> getCopyResultList() const { return results_; }

  private:
    // Allocated at construction and filled through the pointer that getCopyResultList returns.
    std::shared_ptr<StringPtrPairMap> results_ = std::make_shared<StringPtrPairMap>();
};

// Mirrors QorRenamePathRequest, but without the atomic, hidden-entry, append-name and lock fields;
// it adds a forbid-overwrite flag that starts off.
class QorRenamePathInnerRequest {
    QOR_STRING_FIELD(Endpoint, endpoint_)
    QOR_STRING_FIELD(SrcBucket, srcBucket_)
    QOR_STRING_FIELD(DstBucket, dstBucket_)
    QOR_STRING_FIELD(SrcPath, srcPath_)
    QOR_STRING_FIELD(DstPath, dstPath_)
    QOR_VALUE_FIELD(int32_t, BatchSize, batchSize_, 0)
    QOR_FLAG_FIELD(PrefixLink, prefixLink_, false)
    QOR_FLAG_FIELD(QorForbidOverwrite, forbidOverwrite_, false)
};

// The archive, unarchive and restore records start with null strings: their compose calls
// always fill them.
class QorArchiveDirInnerRequest {
    QOR_NULL_STRING_FIELD(Path, path_)
    QOR_NULL_STRING_FIELD(Endpoint, endpoint_)
    QOR_NULL_STRING_FIELD(Bucket, bucket_)
    QOR_NULL_STRING_FIELD(StorageClass, storageClass_)
};
// Has the same four fields as the archive record, storage class included.
class QorUnarchiveDirInnerRequest : public QorArchiveDirInnerRequest {};
// Like the archive record, but without a storage class.
class QorRestoreDirInnerRequest {
    QOR_NULL_STRING_FIELD(Path, path_)
    QOR_NULL_STRING_FIELD(Endpoint, endpoint_)
    QOR_NULL_STRING_FIELD(Bucket, bucket_)
};
// The inner responses add nothing to the outer ones: they have the same result and skip lists.
class QorArchiveDirInnerResponse : public QorArchiveDirResponse {};
class QorUnarchiveDirInnerResponse : public QorUnarchiveDirResponse {};
class QorRestoreDirInnerResponse : public QorRestoreDirResponse {};
