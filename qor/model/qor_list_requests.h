#pragma once

// Listing requests and responses: one page of the objects under a prefix (optionally of their
// versions), and one page of a version listing with its key and version-id markers.

#include <cstdint>
#include <memory>
#include <string>

#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

class QorListObjectsRequest : public QorAbstractHttpRequest {
  public:
    explicit QorListObjectsRequest(std::string label);
    void setPrefix(const StringPtr& v);
    const StringPtr& getPrefix() const { return prefix_; }
    void setDelimter(const StringPtr& v);
    const StringPtr& getDelimiter() const { return delimiter_; }
    void setMarker(const StringPtr& v);
    const StringPtr& getMarker() const { return marker_; }
    void setMaxKeys(int32_t n);
    int32_t getMaxKeys() const { return maxKeys_; }
    void setVersions();
    void prepareRequest() {}

  private:
    StringPtr prefixName_;
    StringPtr delimiterName_;
    StringPtr markerName_;
    StringPtr maxKeysName_;
    StringPtr versionsName_;
    std::string label_;
    StringPtr prefix_;
    StringPtr delimiter_;
    StringPtr marker_;
    int32_t maxKeys_ = 1000;
};

class QorListObjectsResponse : public QorAbstractHttpResponse {
  public:
    QorListObjectsResponse();
    // Both parsers: a body that is not XML, or an error document, makes the status a failure
    // rather than an empty directory. A truncated page without NextMarker continues after its
    // last key (or last common prefix); a truncated page that names nothing to go on from fails.
    void parseXml(std::string& body);
    void parseVersionsXml(std::string& body);
    std::shared_ptr<ObjectSummaryList> getObjectList() const { return objectList_; }
    StringPtrListPtr getCommonPrefix() const { return commonPrefix_; }
    StringPtr getNextMarker() const { return nextMarker_; }
    bool getIsTruncated() const { return truncated_; }
    bool isIsTruncated() const { return truncated_; }
    size_t getSize() const { return objectList_->size() + commonPrefix_->size(); }
    int64_t getMaxKeys() const { return maxKeys_; }
    const StringPtr& getMarker() const { return marker_; }
    const StringPtr& getBucket() const { return bucket_; }
    const StringPtr& getPrefix() const { return prefix_; }
    const StringPtr& getDelimiter() const { return delimiter_; }
    const StringPtr& getEncodingType() const { return encodingType_; }
    void clear();

  private:
    void parse(std::string& body, const char* fn, bool versions);

    std::shared_ptr<ObjectSummaryList> objectList_;
    StringPtrListPtr commonPrefix_;
    StringPtr bucket_;
    StringPtr nextMarker_;
    StringPtr prefix_;
    StringPtr marker_;
    int64_t maxKeys_ = 0;
    StringPtr delimiter_;
    StringPtr encodingType_;
    bool truncated_ = false;
};

class QorListObjectVersionsRequest : public QorAbstractHttpRequest {
  public:
    explicit QorListObjectVersionsRequest(std::string label);
    void setPrefix(const StringPtr& v);
    const StringPtr& getPrefix() const { return prefix_; }
    void setDelimiter(const StringPtr& v);
    const StringPtr& getDelimiter() const { return delimiter_; }
    void setKeyMarker(const StringPtr& v);
    const StringPtr& getKeyMarker() const { return keyMarker_; }
    void setVersionIdMarker(const StringPtr& v);
    const StringPtr& getVersionIdMarker() const { return versionIdMarker_; }
    void setMaxKeys(int32_t n);
    int32_t getMaxKeys() const { return maxKeys_; }
    void setVersions();
    void prepareRequest() {}

  private:
    StringPtr prefixName_;
    StringPtr delimiterName_;
    StringPtr keyMarkerName_;
    StringPtr versionIdMarkerName_;
    StringPtr maxKeysName_;
    StringPtr versionsName_;
    std::string label_;
    StringPtr prefix_;
    StringPtr delimiter_;
    StringPtr keyMarker_;
    StringPtr versionIdMarker_;
    int32_t maxKeys_ = 100;
};

class QorListObjectVersionsResponse : public QorAbstractHttpResponse {
  public:
    QorListObjectVersionsResponse();
    ~QorListObjectVersionsResponse();
    // As the object listing: an unreadable page is a failure, and a truncated page without
    // NextKeyMarker continues after its last entry or fails.
    void parseXml(std::string& body);
    std::shared_ptr<ObjectSummaryList> getObjectList() const { return objectList_; }
    StringPtrListPtr getCommonPrefix() const { return commonPrefix_; }
    StringPtr getNextKeyMarker() const { return nextKeyMarker_; }
    StringPtr getNextVersionIdMarker() const { return nextVersionIdMarker_; }
    bool getIsTruncated() const { return truncated_; }
    size_t getSize() const { return objectList_->size() + commonPrefix_->size(); }
    void clear();

  private:
    std::shared_ptr<ObjectSummaryList> objectList_;
    StringPtrListPtr commonPrefix_;
    StringPtr nextKeyMarker_;
    StringPtr nextVersionIdMarker_;
    bool truncated_ = false;
};
