#pragma once

// The listing and batch calls: one page of objects or of versions, a multi-delete, a batch copy
// inside one bucket, the restore of an archived object and a prefix link.

#include <memory>
#include <vector>

#include "qor/call/qor_object_calls.h"
#include "qor/model/qor_batch_copy.h"
#include "qor/model/qor_list_requests.h"

class ListObjectsCall : public QorSingleCall<QorListObjectsRequest, QorListObjectsResponse> {
  public:
    explicit ListObjectsCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "LIST") {}
    // Reads the page as a version listing.
    void setVersions(bool on) { versions_ = on; }
    QorStatusPtr execute();

  private:
    bool versions_ = false;
};

class ListObjectVersionsCall
    : public QorSingleCall<QorListObjectVersionsRequest, QorListObjectVersionsResponse> {
  public:
    explicit ListObjectVersionsCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "LIST") {}
    QorStatusPtr execute();
};

// One multi-delete. Keys the store reports as not deleted are sent again (with the version ids
// they were listed with) up to kRetries times; keys still not deleted then make the status a
// failure naming them, and stay in the response's delete errors.
class DeleteMultipleObjectsCall
    : public QorSingleCall<QorDeleteMultipleObjectsRequest, QorDeleteMultipleObjectsResponse> {
  public:
    static constexpr int kRetries = 2;
    explicit DeleteMultipleObjectsCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "DELETE_OBJS") {}
    QorStatusPtr execute();

  private:
    QorStatusPtr sendOnce(const std::shared_ptr<QorDeleteMultipleObjectsRequest>& request,
                          const std::shared_ptr<QorDeleteMultipleObjectsResponse>& response);
};

class BatchCopyCall : public QorCallBase {
  public:
    explicit BatchCopyCall(const std::shared_ptr<QorRequestOptions>& options);
    const std::shared_ptr<QorBatchCopyRequest>& getRequest() const { return request_; }
    const std::shared_ptr<QorBatchCopyResponse>& getResponse() const { return response_; }
    // Failed pairs of a successful reply are logged as a warning and left in the failed list
    // for the caller; the status stays the reply's.
    QorStatusPtr execute();

  private:
    std::shared_ptr<QorBatchCopyRequest> request_;
    std::shared_ptr<QorBatchCopyResponse> response_;
};

class RestoreObjectCall : public QorSingleCall<QorRestoreObjectRequest, QorRestoreObjectResponse> {
  public:
    explicit RestoreObjectCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "POST") {}
    QorStatusPtr execute();
};

class PrefixLinkCall : public QorSingleCall<QorPrefixLinkRequest, QorPrefixLinkResponse> {
  public:
    explicit PrefixLinkCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "PUT") {}
    QorStatusPtr execute();
};
