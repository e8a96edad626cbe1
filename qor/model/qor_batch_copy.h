#pragma once

// Batch copy: many copies inside one bucket in one request. The body lists source and target
// keys; the reply lists the copies that succeeded (with the new ETag) and those that failed.

#include <memory>
#include <string>
#include <vector>

#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

class QorBatchCopyRequest : public QorAbstractHttpRequest {
  public:
    QorBatchCopyRequest();
    void setBatchCopyObjects(const std::shared_ptr<StringPtrPairMap>& pairs) { pairs_ = pairs; }
    std::shared_ptr<StringPtrPairMap> getObjectPair() const { return pairs_; }
    void prepareRequest();

  private:
    StringPtr copyName_;
    StringPtr contentType_;
    std::shared_ptr<StringPtrPairMap> pairs_;
};

class QorBatchCopyResponse : public QorAbstractHttpResponse {
  public:
    virtual ~QorBatchCopyResponse() = default;
    // A body that is not XML, or an error document, makes the status a failure: no pair may
    // pass as copied unread.
    void parseXml(std::string& body);
    std::vector<QorBatchCopySummary>& getCopySuccessResult() { return success_; }
    std::vector<QorBatchCopySummary>& getCopyFailedResult() { return failed_; }

  private:
    std::vector<QorBatchCopySummary> success_;
    std::vector<QorBatchCopySummary> failed_;
};
