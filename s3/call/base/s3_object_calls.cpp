/*
 * Sends one request per call for single-object operations and for a multi-object delete, all in
 * the same shape: fill the region, log the start, send with prepareAndSend, and on success parse
 * the answer and log the elapsed time. Head, put, delete and copy parse the response headers; get
 * parses the headers and then the body; the multi-object delete parses the XML body. Copy, get and
 * the multi-object delete read the status again after parsing, so a parse can still fail them,
 * while head, put and delete return the send status.
 */
#include "s3/call/base/s3_object_calls.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "rpc/iobuf.h"

using s3call::text;

std::shared_ptr<S3Status> S3HeadObjectCall::execute() {
    const std::string key = text(request->getObject());
    const std::string bucket = text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "HeadObject " << key << " from bucket " << bucket << " at "
               << text(request->getLocation());
    KestrunTime watch;
    auto status = prepareAndSend();
    if (status->code != 0) {
        // This failure is logged at INFO, not at WARNING like the other calls in this file.
        KLOG(INFO) << s3call::failureText(*response,
                                          "Failed to HeadObject " + key + " from bucket " + bucket);
        if (status->code == 404) {
            std::string message = "NoSuchKey. The specified key does not exist.";
            // The client's text is appended with no separator, so a message "x" becomes
            // "NoSuchKey. The specified key does not exist.x". The status object is changed in
            // place and then returned.
            if (status->message && !status->message->empty()) message += *status->message;
            status->message = std::make_shared<std::string>(message);
        }
        return status;
    }
    response->parseXml(response->getHeaders());
    KLOG(INFO) << s3call::successText(
        *response, "Successfully HeadObject " + key + " from bucket " + bucket, watch);
    return status;
}

std::shared_ptr<S3Status> S3GetObjectCall::execute() {
    const std::string key = text(request->getObject());
    const std::string bucket = text(request->getBucket());
    const auto range = request->getRange();
    const std::string first = std::to_string(range.first);
    // The range is inclusive at both ends: offsets (100, 199) give a length of 100.
    const std::string length = std::to_string(range.second - range.first + 1);
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "GetObject " << key << " from bucket " << bucket << " at "
               << text(request->getLocation()) << ", offset =  " << first
               << ", length = " << length;
    KestrunTime watch;
    const std::string what = key + " from bucket " + bucket + " range " + first + "~" + length;
    auto status = prepareAndSend();
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response, "Failed to GetObject " + what);
        return status;
    }
    response->parseXml(response->getHeaders());
    // Headers are parsed before the body, and the status is read only after both parses, so either
    // one can fail the call.
    response->parseBody(response->getRespBody());
    const std::string serverTime = text(response->getServerTime());
    status = response->getStatus();
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response, "Failed to GetObject " + what);
        return status;
    }
    const auto& data = response->getObjectData();
    // A null data buffer counts as zero bytes received instead of failing the call.
    const size_t received = data ? data->size() : 0;
    KLOG(INFO) << s3call::successText(
                      *response,
                      "Successfully GetObject " + what + " buffer len " + std::to_string(received),
                      watch)
               << " qorServerElapsed " << serverTime;
    // The returned status is getS3Status, not the status checked above, with its length set to the
    // bytes actually received.
    auto result = response->getS3Status();
    result->length = static_cast<int64_t>(received);
    return result;
}

std::shared_ptr<S3Status> S3PutObjectCall::execute() {
    const std::string key = text(request->getObject());
    const std::string bucket = text(request->getBucket());
    const auto& body = request->getBody();
    // A null body is logged as length 0.
    const std::string bodyLength = std::to_string(body ? body->size() : 0);
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "PutObject " << key << " to bucket " << bucket << " at "
               << text(request->getLocation()) << " with " << bodyLength << "(storageClass "
               << text(request->getStorageClass()) << " checksum " << text(request->getChecksum())
               << ")";
    KestrunTime watch;
    const std::string what = key + " to bucket " + bucket + " with " + bodyLength;
    auto status = prepareAndSend();
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response, "Failed to PutObject " + what);
        return status;
    }
    response->parseXml(response->getHeaders());
    KLOG(INFO) << s3call::successText(*response, "Successfully PutObject " + what, watch);
    return status;
}

std::shared_ptr<S3Status> S3CopyObjectCall::execute() {
    const std::string what = text(request->getSrcBucket()) + "#" + text(request->getSrcObject()) +
                             " to " + text(request->getDstBucket()) + "#" +
                             text(request->getDstObject());
    s3call::fillRegion(options, *request, request->getSrcBucket());
    KLOG(INFO) << "CopyObject object " << what << " at " << text(request->getLocation());
    KestrunTime watch;
    auto status = prepareAndSend();
    // Only a successful send has its headers parsed. That parse can still fail a copy the send
    // reported as done, and both failures share one warning.
    if (status->code == 0) {
        response->parseXml(response->getHeaders());
        status = response->getStatus();
    }
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response, "Failed to CopyObject object " + what);
        return status;
    }
    KLOG(INFO) << s3call::successText(*response, "Successfully CopyObject object " + what, watch);
    return status;
}

std::shared_ptr<S3Status> S3DeleteObjectCall::execute() {
    const std::string key = text(request->getObject());
    const std::string bucket = text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "DeleteObject " << key << " from bucket " << bucket << " at "
               << text(request->getLocation());
    KestrunTime watch;
    auto status = prepareAndSend();
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(
            *response, "Failed to DeleteObject " + key + " from bucket " + bucket);
        return status;
    }
    response->parseXml(response->getHeaders());
    KLOG(INFO) << s3call::successText(
        *response, "Successfully DeleteObject " + key + " from bucket " + bucket, watch);
    return status;
}

std::shared_ptr<S3Status> S3DeleteObjectsCall::execute() {
    const std::string bucket = text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "DeleteObjects from bucket " << bucket << " at " << text(request->getLocation());
    KestrunTime watch;
    auto status = prepareAndSend();
    // The reply body is parsed only after a successful send. Reading the status again lets the
    // parse turn a 0 into a failure.
    if (status->code == 0) {
        std::string body = response->getRespBodyText();
        response->parseXml(body);
        status = response->getStatus();
    }
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response,
                                             "Failed to DeleteObjects from bucket " + bucket);
        return status;
    }
    KLOG(INFO) << s3call::successText(*response, "Successfully DeleteObjects from bucket " + bucket,
                                      watch);
    return status;
}
