/*
 * Declares value records that carry the arguments and results of the S3 directory operations. A
 * small chain of base records (bucket, then path, then paged listing) supplies the shared fields,
 * and each request or response type adds its own flags. Getters hand back the stored pointer
 * itself rather than a copy of the string. No method validates or combines fields: an empty string
 * or a default flag reaches the consumer exactly as stored.
 */
#pragma once

// Plain records of the S3 directory operations: the inputs and outputs of their internal calls
// (Inner records) and of their compose calls. They are never sent or parsed. Every text field
// starts as a fresh empty string; setters keep the caller's pointer. One operation at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"
#include "s3/common/s3_utils.h"
#include "s3/model/s3_records.h"

// The output of the calls whose result is only that they succeeded; no call sets or reads the
// ETag.
class S3EtagRecord {
  public:
    // This returns the stored pointer. It is non-null unless a setter stored null.
    StringPtr getEtag() const { return etag_; }
    void setEtag(const StringPtr& v) { etag_ = v; }

  private:
    StringPtr etag_ = std::make_shared<std::string>();
};

// These six types add no members, so they differ from one another only by type.
class S3CreateDirInnerResponse : public S3EtagRecord {};
class S3DeletePathInnerResponse : public S3EtagRecord {};
class S3DeleteDirInnerResponse : public S3EtagRecord {};
class S3DeleteFilesInnerResponse : public S3EtagRecord {};
class S3CreateDirResponse : public S3EtagRecord {};
class S3DeletePathResponse : public S3EtagRecord {};

// The fields of the records that name a bucket at an endpoint.
class S3BucketRecord {
  public:
    StringPtr getEndpoint() const { return endpoint_; }
    void setEndpoint(const StringPtr& v) { endpoint_ = v; }
    StringPtr getBucket() const { return bucket_; }
    void setBucket(const StringPtr& v) { bucket_ = v; }

  private:
    StringPtr endpoint_ = std::make_shared<std::string>();
    StringPtr bucket_ = std::make_shared<std::string>();
};

// ... and a path in that bucket.
class S3PathRecord : public S3BucketRecord {
  public:
    StringPtr getPath() const { return path_; }
    void setPath(const StringPtr& v) { path_ = v; }

  private:
    StringPtr path_ = std::make_shared<std::string>();
};

// ... listed a page at a time: from the marker on, at most maxKeys (100 unless set) keys, with
// their versions when asked.
class S3ListRecord : public S3PathRecord {
  public:
    // Unlike the bucket and path getters, this returns a reference tied to this record's member.
    const StringPtr& getMarker() const { return marker_; }
    void setMarker(const StringPtr& v) { marker_ = v; }
    int getMaxKeys() const { return maxKeys_; }
    // There is no range check: zero or a negative count is stored as given.
    void setMaxKeys(int v) { maxKeys_ = v; }
    bool isVersions() const { return versions_; }
    void setVersions(bool v) { versions_ = v; }

  private:
    StringPtr marker_ = std::make_shared<std::string>();
    int maxKeys_ = 100;
    bool versions_ = false;
};

// It carries only the inherited endpoint, bucket and path.
class S3CreateDirInnerRequest : public S3PathRecord {};

class S3DeletePathInnerRequest : public S3PathRecord {
  public:
    // All three flags start false, so a default-built request is non-recursive, keeps hidden
    // entries and does not delete versions.
    bool isIgnoreHidden() const { return ignoreHidden_; }
    void setIgnoreHidden(bool v) { ignoreHidden_ = v; }
    bool isDeleteWithVersions() const { return deleteWithVersions_; }
    void setDeleteWithVersions(bool v) { deleteWithVersions_ = v; }
    bool isRecursive() const { return recursive_; }
    void setRecursive(bool v) { recursive_ = v; }

  private:
    bool ignoreHidden_ = false;
    bool deleteWithVersions_ = false;
    bool recursive_ = false;
};

class S3GetFileStatusInnerRequest : public S3PathRecord {
  public:
    bool isVersions() const { return versions_; }
    void setVersions(bool v) { versions_ = v; }
    bool isLsExtended() const { return lsExtended_; }
    void setLsExtended(bool v) { lsExtended_ = v; }

  private:
    bool versions_ = false;
    bool lsExtended_ = false;
};

// An empty delimiter is stored as is; no default value is filled in.
class S3ListDirInnerRequest : public S3ListRecord {
  public:
    const StringPtr& getDelimiter() const { return delimiter_; }
    void setDelimiter(const StringPtr& v) { delimiter_ = v; }

  private:
    StringPtr delimiter_ = std::make_shared<std::string>();
};

// This record stands apart from S3BucketRecord: it has separate source and destination buckets and
// paths, but one endpoint for both.
class S3RenamePathInnerRequest {
  public:
    StringPtr getEndpoint() const { return endpoint_; }
    void setEndpoint(const StringPtr& v) { endpoint_ = v; }
    StringPtr getSrcBucket() const { return srcBucket_; }
    void setSrcBucket(const StringPtr& v) { srcBucket_ = v; }
    StringPtr getDstBucket() const { return dstBucket_; }
    void setDstBucket(const StringPtr& v) { dstBucket_ = v; }
    StringPtr getSrcPath() const { return srcPath_; }
    void setSrcPath(const StringPtr& v) { srcPath_ = v; }
    StringPtr getDstPath() const { return dstPath_; }
    void setDstPath(const StringPtr& v) { dstPath_ = v; }

  private:
    StringPtr endpoint_ = std::make_shared<std::string>();
    StringPtr srcBucket_ = std::make_shared<std::string>();
    StringPtr dstBucket_ = std::make_shared<std::string>();
    StringPtr srcPath_ = std::make_shared<std::string>();
    StringPtr dstPath_ = std::make_shared<std::string>();
};

class S3CopyDirInnerRequest : public S3BucketRecord {
  public:
    StringPtr getSrcDir() const { return srcDir_; }
    // setSrcPath and setDstPath write the fields that getSrcDir and getDstDir read; the setter and
    // getter names differ.
    void setSrcPath(const StringPtr& v) { srcDir_ = v; }
    StringPtr getDstDir() const { return dstDir_; }
    void setDstPath(const StringPtr& v) { dstDir_ = v; }
    int getBatchSize() const { return batchSize_; }
    // There is no check: 0, which is the default, and negative sizes are stored as given.
    void setBatchSize(int v) { batchSize_ = v; }

  private:
    StringPtr srcDir_ = std::make_shared<std::string>();
    StringPtr dstDir_ = std::make_shared<std::string>();
    int batchSize_ = 0;
};

class S3DeleteDirInnerRequest : public S3PathRecord {
  public:
    bool isDeleteWithVersions() const { return deleteWithVersions_; }
    void setDeleteWithVersions(bool v) { deleteWithVersions_ = v; }

  private:
    bool deleteWithVersions_ = false;
};

class S3DeleteFilesInnerRequest : public S3BucketRecord {
  public:
    // Unlike the text fields, objects_ starts null, so this returns null when setObjects was never
    // called.
    S3ObjectSummaryListPtr getObjects() const { return objects_; }
    void setObjects(const S3ObjectSummaryListPtr& v) { objects_ = v; }
    bool isDeleteVersions() const { return deleteVersions_; }
    void setDeleteVersions(bool v) { deleteVersions_ = v; }

  private:
    S3ObjectSummaryListPtr objects_;
    bool deleteVersions_ = false;
};

// This is a standalone record for one file or folder. Its text fields start empty, and its
// modification time and size start at -1, so an unfilled record can be told apart from a zero-byte
// file.
class S3GetFileStatusInnerResponse {
  public:
    bool getIsFolder() const { return isFolder_; }
    void setIsFolder(bool v) { isFolder_ = v; }
    const StringPtr& getName() const { return name_; }
    void setName(const StringPtr& v) { name_ = v; }
    const StringPtr& getEtag() const { return etag_; }
    void setEtag(const StringPtr& v) { etag_ = v; }
    const StringPtr& getVersionId() const { return versionId_; }
    void setVersionId(const StringPtr& v) { versionId_ = v; }
    int64_t getModifyTime() const { return modifyTime_; }
    void setModifyTime(int64_t v) { modifyTime_ = v; }
    // Another name for the modification time.
    int64_t getLastModifyTime() const { return modifyTime_; }
    // This writes the same field as setModifyTime, so whichever of the two is called last wins.
    void setLastModifyTime(int64_t v) { modifyTime_ = v; }
    int64_t getSize() const { return size_; }
    void setSize(int64_t v) { size_ = v; }
    const StringPtr& getStorageClass() const { return storageClass_; }
    void setStorageClass(const StringPtr& v) { storageClass_ = v; }

  private:
    bool isFolder_ = false;
    StringPtr name_ = std::make_shared<std::string>();
    StringPtr etag_ = std::make_shared<std::string>();
    StringPtr versionId_ = std::make_shared<std::string>();
    int64_t modifyTime_ = -1;
    int64_t size_ = -1;
    StringPtr storageClass_ = std::make_shared<std::string>();
};

class S3ListAllMultipartUploadsRequest : public S3BucketRecord {
  public:
    // The prefix starts as an empty string, never null.
    StringPtr getPrefix() const { return prefix_; }
    void setPrefix(const StringPtr& v) { prefix_ = v; }

  private:
    StringPtr prefix_ = std::make_shared<std::string>();
};

// This adds recursive and summary flags, both false by default, to the paged listing fields.
class S3ListDirRequest : public S3ListRecord {
  public:
    bool isRecursive() const { return recursive_; }
    void setRecursive(bool v) { recursive_ = v; }
    bool isSummary() const { return summary_; }
    void setSummary(bool v) { summary_ = v; }

  private:
    bool recursive_ = false;
    bool summary_ = false;
};

// The inner rename's fields, and whether hidden entries are skipped and the source's name is
// appended to the destination.
class S3RenamePathRequest : public S3RenamePathInnerRequest {
  public:
    bool isIgnoreHidden() const { return ignoreHidden_; }
    void setIgnoreHidden(bool v) { ignoreHidden_ = v; }
    // Both flags start false, so by default hidden entries are kept and the name is not appended.
    bool isAppendName() const { return appendName_; }
    void setAppendName(bool v) { appendName_ = v; }

  private:
    bool ignoreHidden_ = false;
    bool appendName_ = false;
};

// There are no setters, so callers fill the lists through the returned pointers: the reference is
// const, but the list it points to is not.
class S3ListDirInnerResponse {
  public:
    const S3ObjectSummaryListPtr& getObjectList() const { return objects_; }
    const StringPtrListPtr& getCommonPrefix() const { return prefixes_; }

  private:
    S3ObjectSummaryListPtr objects_ = std::make_shared<S3ObjectSummaryList>();
    StringPtrListPtr prefixes_ = std::make_shared<StringPtrList>();
};

class S3CopyDirInnerResponse {
  public:
    // Source key to destination key, one entry per copied object; keys compare by text.
    const StringPtrMapPtr& getCopyResultList() const { return results_; }

  private:
    // The map starts empty and non-null, so a copy with no results still returns a usable map.
    StringPtrMapPtr results_ = std::make_shared<StringPtrMap>();
};

class S3ListDirResponse {
  public:
    const S3ObjectSummaryListPtr& getObjectList() const { return objects_; }

  private:
    // The list starts empty and non-null; callers fill it through the pointer that getObjectList
    // returns.
    S3ObjectSummaryListPtr objects_ = std::make_shared<S3ObjectSummaryList>();
};

class S3ListAllMultipartUploadsResponse {
  public:
    // Copies in both directions: the record never shares storage with the caller.
    std::vector<S3ListUploadInfo> getUploadList() const { return uploads_; }
    // The assignment copies the caller's vector, so later changes to it do not reach the record.
    void setUploadList(const std::vector<S3ListUploadInfo>& uploads) { uploads_ = uploads; }

  private:
    std::vector<S3ListUploadInfo> uploads_;
};

// Compose records with the same fields as the records they are built from.
class S3CreateDirRequest : public S3CreateDirInnerRequest {};
// These add nothing: each compose record carries exactly the fields of the record it derives from.
class S3DeletePathRequest : public S3DeletePathInnerRequest {};
class S3ListPathRequest : public S3ListDirRequest {};
class S3ListPathResponse : public S3ListDirResponse {};
