/*
 * Runs one page of a plain listing or of a versions listing. Each call fills the request's region
 * from the bucket, sends, and parses the XML body only when the send succeeded, then returns the
 * resulting status. The results stay in the call's response, where callers read the object list
 * and markers after code 0.
 */
#include "s3/call/base/s3_list_calls.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

using s3call::text;

std::shared_ptr<S3Status> S3ListObjectsCall::execute() {
    const std::string bucket = text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    const std::string what = "from bucket " + bucket + " prefix " + text(request->getPrefix()) +
                             " delimiter " + text(request->getDelimiter()) + " maxListLen " +
                             std::to_string(request->getMaxKeys()) + " priorKey " +
                             text(request->getMarker());
    KLOG(INFO) << "ListObjects from bucket " << bucket << " at " << text(request->getLocation())
               << " prefix " << text(request->getPrefix()) << " delimiter "
               << text(request->getDelimiter()) << " maxListLen " << request->getMaxKeys()
               << " priorKey " << text(request->getMarker());
    KestrunTime watch;
    auto status = prepareAndSend();
    // The body is parsed only after a successful send. Parsing can still turn code 0 into a
    // failure, so the status is read again from the response.
    if (status->code == 0) {
        std::string body = response->getRespBodyText();
        response->parseXml(body);
        status = response->getStatus();
    }
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response, "Failed to ListObjects " + what);
        return status;
    }
    KLOG(INFO) << s3call::successText(*response,
                                      "Successfully ListObjects " + what + " resultSize " +
                                          std::to_string(response->getObjectList()->size()),
                                      watch);
    return status;
}

std::shared_ptr<S3Status> S3ListObjectVersionsCall::execute() {
    const std::string bucket = text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "ListObjectVersions from bucket " << bucket << " at "
               << text(request->getLocation()) << " prefix " << text(request->getPrefix())
               << " delimiter " << text(request->getDelimiter()) << " list len "
               << request->getMaxKeys();
    const std::string what = "from bucket " + bucket + " prefix " + text(request->getPrefix()) +
                             " delimiter " + text(request->getDelimiter()) + " keyMarker " +
                             text(request->getKeyMarker()) + " versionIdMarker " +
                             text(request->getVersionIdMarker()) + " maxListLen " +
                             std::to_string(request->getMaxKeys());
    KestrunTime watch;
    request->prepareRequest();
    // The steps are spelled out here so that setVersions runs between prepareRequest and the send;
    // S3ListObjectsCall uses prepareAndSend instead.
    request->setVersions();
    s3call::send(*this, request, response);
    // The first status is read from the response after send returns; send's own result is not
    // used.
    auto status = response->getStatus();
    if (status->code == 0) {
        std::string body = response->getRespBodyText();
        response->parseXml(body);
        status = response->getStatus();
    }
    // The request id is added by hand because this call writes its own log lines instead of going
    // through failureText and successText.
    const std::string id = "[RequestId:" + text(response->getRequestId()) + "] ";
    if (status->code != 0) {
        KLOG(WARNING) << id << "Failed to listObjectVersions " << what
                      << ", errorCode: " << status->code
                      << ", errorMessage: " << text(status->message);
        return status;
    }
    KLOG(INFO) << id << "Successfully listObjectVersions " << what << " resultSize "
               << response->getObjectList()->size() << " dur " << watch.elapsed2();
    return status;
}
