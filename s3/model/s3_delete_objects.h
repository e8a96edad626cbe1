#pragma once

// The multi-object delete: one POST with a "Delete" document (quiet mode: the store reports
// only the keys it failed to delete) and its Content-MD5.
//
// The store reports per-key failures inside a success reply, so a success status alone does
// not mean the batch is gone: the caller hands the body to parseXml, which lists the failed keys
// and fails the base status (25201) when there are any, or when the reply cannot be read.

#include <memory>
#include <string>
#include <vector>

#include "s3/common/s3_utils.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"

class S3DeleteObjectsRequest : public S3AbstractHttpRequest {
  public:
    explicit S3DeleteObjectsRequest(const std::string& label);
    // Kept, not copied; read by prepareRequest. Unset counts as empty.
    void setObjects(const S3ObjectSummaryListPtr& objects) { objects_ = objects; }
    void setDeleteVersions(bool deleteVersions) { deleteVersions_ = deleteVersions; }
    bool isDeleteVersions() const { return deleteVersions_; }
    // Builds the body and its "Content-MD5" header.
    void prepareRequest();

  private:
    std::string label_;
    S3ObjectSummaryListPtr objects_;
    bool deleteVersions_ = false;
};

class S3DeleteObjectsResponse : public S3AbstractHttpResponse {
  public:
    struct KeyError {
        std::string key;
        std::string versionId;
        std::string code;
        std::string message;
    };

    // Reads the per-key errors of the reply body.
    void parseXml(std::string& body);
    const std::vector<KeyError>& getErrors() const { return errors_; }

  private:
    std::vector<KeyError> errors_;
};
