#pragma once

// The single-object calls: read, upload, head, short metadata, delete and copy of one object.
// The caller fills getRequest() (bucket and the operation's setters), runs execute() once and,
// on a code of 0, reads getResponse().

#include <memory>

#include "qor/call/qor_call_base.h"
#include "qor/model/qor_object_requests.h"

template <class Request, class Response>
class QorSingleCall : public QorCallBase {
  public:
    QorSingleCall(const std::shared_ptr<QorRequestOptions>& options, const char* label)
        : QorCallBase(options),
          request_(std::make_shared<Request>(label)),
          response_(std::make_shared<Response>()) {
        applyOptions(*request_);
    }
    const std::shared_ptr<Request>& getRequest() const { return request_; }
    const std::shared_ptr<Response>& getResponse() const { return response_; }

  protected:
    std::shared_ptr<Request> request_;
    std::shared_ptr<Response> response_;
};

class GetObjectCall : public QorSingleCall<QorGetObjectRequest, QorGetObjectResponse> {
  public:
    explicit GetObjectCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "GET") {}
    QorStatusPtr execute();
};

class PutObjectCall : public QorSingleCall<QorPutObjectRequest, QorPutObjectResponse> {
  public:
    explicit PutObjectCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "PUT") {}
    // A status with a non-zero code is returned by execute() without sending anything.
    void setPresetStatus(const QorStatusPtr& status) { presetStatus_ = status; }
    QorStatusPtr execute();

  private:
    QorStatusPtr presetStatus_;
};

class HeadObjectCall : public QorSingleCall<QorHeadObjectRequest, QorHeadObjectResponse> {
  public:
    explicit HeadObjectCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "HEAD") {}
    QorStatusPtr execute();
};

class GetObjectMetaCall : public QorSingleCall<QorGetObjectMetaRequest, QorGetObjectMetaResponse> {
  public:
    explicit GetObjectMetaCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "HEAD") {}
    QorStatusPtr execute();
};

class DeleteObjectCall : public QorSingleCall<QorDeleteObjectRequest, QorDeleteObjectResponse> {
  public:
    explicit DeleteObjectCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "DELETE") {}
    QorStatusPtr execute();
};

// A copy answered 200 with an error document fails. A copy that forbids overwriting and was
// sent again after a failed attempt, then refused because the target exists, looks at the
// target: when it holds the source's bytes (same ETag and size) the first attempt did the copy
// and the call succeeds.
class CopyObjectCall : public QorSingleCall<QorCopyObjectRequest, QorCopyObjectResponse> {
  public:
    explicit CopyObjectCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "PUT") {}
    QorStatusPtr execute();

  private:
    bool targetIsSourceCopy();
};
