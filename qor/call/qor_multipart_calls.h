#pragma once

// The multipart-upload calls: start an upload, send or copy one part, complete or abort the
// upload, and list one page of the uploads in progress.

#include <memory>

#include "qor/call/qor_object_calls.h"
#include "qor/model/qor_multipart_requests.h"

// Starting an upload is not idempotent. When every attempt failed but one was sent again after
// a failure, the store may have started an upload unseen: the call then lists the uploads of
// its key and takes the one upload started during the call, if there is exactly one. It does
// not look when the last attempt got no reply at all (a silent store would hold the listing as
// long again); an upload started unseen then stays for the store's clean-up.
class InitiateMultipartUploadCall
    : public QorSingleCall<QorInitiateMultipartUploadRequest, QorInitiateMultipartUploadResponse> {
  public:
    explicit InitiateMultipartUploadCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "POST") {}
    QorStatusPtr execute();

  private:
    bool adoptUnseenUpload(int64_t startMs);
};

class UploadPartCall : public QorSingleCall<QorUploadPartRequest, QorUploadPartResponse> {
  public:
    explicit UploadPartCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "PUT") {}
    QorStatusPtr execute();
};

class UploadPartCopyCall
    : public QorSingleCall<QorUploadPartCopyRequest, QorUploadPartCopyResponse> {
  public:
    explicit UploadPartCopyCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "PUT") {}
    QorStatusPtr execute();
};

// Completing is not idempotent either: a completion sent again after a failed attempt may find
// the upload gone because the first attempt assembled it. The call then reads the target and
// succeeds when its ETag is the one the listed parts give.
class CompleteMultipartUploadCall
    : public QorSingleCall<QorCompleteMultipartUploadRequest, QorCompleteMultipartUploadResponse> {
  public:
    explicit CompleteMultipartUploadCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "POST") {}
    QorStatusPtr execute();

  private:
    bool targetIsThisUpload();
};

class AbortMultipartUploadCall
    : public QorSingleCall<QorAbortMultipartUploadRequest, QorAbortMultipartUploadResponse> {
  public:
    explicit AbortMultipartUploadCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "DELETE") {}
    QorStatusPtr execute();
};

class ListMultipartUploadsCall
    : public QorSingleCall<QorListMultipartUploadsRequest, QorListMultipartUploadsResponse> {
  public:
    explicit ListMultipartUploadsCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorSingleCall(options, "LIST") {}
    QorStatusPtr execute();
};
