#pragma once

// Requests and responses of the bucket listings: ListObjects (one page of keys under a prefix,
// grouped by a delimiter, after a marker) and ListObjectVersions (one page of versions and
// delete markers). They name only the bucket.
//
// A query parameter enters the request only through its setter. A reply that does not parse,
// or holds no element, fails the base status (25201): an unreadable page must never pass for an
// empty, complete listing. Paging callers continue after nextPageMarker() while the page is
// truncated, and stop when the marker does not advance (markerAdvances).

#include <cstdint>
#include <memory>
#include <string>

#include "s3/common/s3_utils.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"

class S3ListObjectsRequest : public S3AbstractHttpRequest {
  public:
    explicit S3ListObjectsRequest(const std::string& label);
    // Each places its parameter only when the text is non-empty.
    void setPrefix(const StringPtr& prefix);
    void setDelimter(const StringPtr& delimiter);
    void setMarker(const StringPtr& marker);
    void setMaxKeys(int maxKeys);
    const StringPtr& getPrefix() const { return prefix_; }
    const StringPtr& getDelimiter() const { return delimiter_; }
    const StringPtr& getMarker() const { return marker_; }
    int getMaxKeys() const { return maxKeys_; }
    void prepareRequest() {}

  private:
    std::string label_;
    StringPtr prefix_ = std::make_shared<std::string>();
    StringPtr delimiter_ = std::make_shared<std::string>();
    StringPtr marker_ = std::make_shared<std::string>();
    int maxKeys_ = 100;
};

class S3ListObjectsResponse : public S3AbstractHttpResponse {
  public:
    // Appends the page's entries; replaces the marker and the truncated flag.
    void parseXml(std::string& body);
    const S3ObjectSummaryListPtr& getObjectList() const { return objects_; }
    const StringPtrListPtr& getCommonPrefix() const { return prefixes_; }
    const StringPtr& getNextMarker() const { return nextMarker_; }
    bool getIsTruncated() const { return truncated_; }
    int getSize() const { return static_cast<int>(objects_->size() + prefixes_->size()); }
    void clear();

    // Where the next page starts: NextMarker, or, when the store sent none (it sends it only
    // for delimited listings), the greatest key or common prefix of the page; past every key
    // under it when that is a common prefix.
    StringPtr nextPageMarker() const;
    // True when `next` lies after `previous`; a listing whose marker stands still must stop.
    static bool markerAdvances(const StringPtr& previous, const StringPtr& next);

  private:
    S3ObjectSummaryListPtr objects_ = std::make_shared<S3ObjectSummaryList>();
    StringPtrListPtr prefixes_ = std::make_shared<StringPtrList>();
    StringPtr nextMarker_ = std::make_shared<std::string>();
    bool truncated_ = false;
};

class S3ListObjectVersionsRequest : public S3AbstractHttpRequest {
  public:
    explicit S3ListObjectVersionsRequest(const std::string& label);
    // Each always places its parameter, also when empty (a bare key).
    void setPrefix(const StringPtr& prefix);
    void setDelimiter(const StringPtr& delimiter);
    void setKeyMarker(const StringPtr& marker);
    void setVersionIdMarker(const StringPtr& marker);
    void setMaxKeys(int maxKeys);
    // Places the "versions" sub-resource; without it the request is a plain listing.
    void setVersions();
    const StringPtr& getPrefix() const { return prefix_; }
    const StringPtr& getDelimiter() const { return delimiter_; }
    const StringPtr& getKeyMarker() const { return keyMarker_; }
    const StringPtr& getVersionIdMarker() const { return versionIdMarker_; }
    int getMaxKeys() const { return maxKeys_; }
    void prepareRequest() {}

  private:
    std::string label_;
    StringPtr prefix_ = std::make_shared<std::string>();
    StringPtr delimiter_ = std::make_shared<std::string>();
    StringPtr keyMarker_ = std::make_shared<std::string>();
    StringPtr versionIdMarker_ = std::make_shared<std::string>();
    int maxKeys_ = 100;
};

class S3ListObjectVersionsResponse : public S3AbstractHttpResponse {
  public:
    // Appends all versions, then all delete markers, of the page.
    void parseXml(std::string& body);
    const S3ObjectSummaryListPtr& getObjectList() const { return objects_; }
    const StringPtrListPtr& getCommonPrefix() const { return prefixes_; }
    const StringPtr& getNextKeyMarker() const { return nextKeyMarker_; }
    const StringPtr& getNextVersionIdMarker() const { return nextVersionIdMarker_; }
    bool getIsTruncated() const { return truncated_; }
    int getSize() const { return static_cast<int>(objects_->size() + prefixes_->size()); }
    void clear();

  private:
    S3ObjectSummaryListPtr objects_ = std::make_shared<S3ObjectSummaryList>();
    StringPtrListPtr prefixes_ = std::make_shared<StringPtrList>();
    StringPtr nextKeyMarker_ = std::make_shared<std::string>();
    StringPtr nextVersionIdMarker_ = std::make_shared<std::string>();
    bool truncated_ = false;
};
