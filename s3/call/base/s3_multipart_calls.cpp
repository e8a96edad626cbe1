/*
 * Runs the multipart-upload calls against the store, one request per call. Create returns an
 * upload id, parts are sent or copied under that id and a part number, complete and abort end the
 * upload, and the list call returns open uploads one page at a time. Every call fills the region,
 * logs, times itself with KestrunTime and returns a status. Calls whose answer is an XML body go
 * through runBodyParsed, while the others parse only the headers after a successful send.
 * S3ListAllMultipartUploadsCall drives S3ListMultipartUploadsCall page by page, carries each
 * page's next markers into the next request and gathers every upload.
 */
#include "s3/call/base/s3_multipart_calls.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

using s3call::text;

namespace {

// Runs the common sequence for a call whose parsing step reads the whole body.
template <class Call>
std::shared_ptr<S3Status> runBodyParsed(Call& call, std::shared_ptr<S3Status> status,
                                        const std::string& failure) {
    // The body is parsed only when the send succeeded. Parsing can turn code 0 into a failure, so
    // the status is read again, and both kinds of failure get the same warning.
    if (status->code == 0) {
        std::string body = call.response->getRespBodyText();
        call.response->parseXml(body);
        status = call.response->getStatus();
    }
    // Success is not logged here; each caller logs its own success line with the elapsed time.
    if (status->code != 0) KLOG(WARNING) << s3call::failureText(*call.response, failure);
    return status;
}

}  // namespace

std::shared_ptr<S3Status> S3CreateMultipartUploadCall::execute() {
    const std::string what =
        text(request->getObject()) + " from bucket " + text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    // Read after fillRegion, so the failure text carries the location fillRegion left on the
    // request.
    const std::string region = text(request->getLocation());
    KLOG(INFO) << "CreateMultipartUpload object " << what;
    KestrunTime watch;
    auto status = runBodyParsed(*this, prepareAndSend(),
                                "Failed to CreateMultipartUpload object " + what + " at " + region);
    if (status->code != 0) return status;
    KLOG(INFO) << s3call::successText(*response,
                                      "Successfully CreateMultipartUpload object " + what +
                                          " uploadId " + text(response->getUploadId()),
                                      watch);
    return status;
}

std::shared_ptr<S3Status> S3UploadPartCall::execute() {
    const std::string bucketKey =
        text(request->getObject()) + " from bucket " + text(request->getBucket());
    const std::string tail = " uploadId " + text(request->getUploadId()) + " partNum " +
                             std::to_string(request->getPartNum());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "UploadPart object " << bucketKey << " at " << text(request->getLocation())
               << tail;
    KestrunTime watch;
    auto status = prepareAndSend();
    // A failed part upload returns the send status at once. Headers are parsed only on success,
    // and the status is not checked again after that parse.
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(*response,
                                             "Failed to UploadPart object " + bucketKey + tail);
        return status;
    }
    response->parseXml(response->getHeaders());
    KLOG(INFO) << s3call::successText(*response,
                                      "Successfully UploadPart object " + bucketKey + tail, watch);
    return status;
}

std::shared_ptr<S3Status> S3UploadPartCopyCall::execute() {
    // The range pair is logged as first~second, so (0, 5242879) prints 0~5242879; unlike
    // GetObject, no length is derived from it.
    const auto range = request->getRange();
    const std::string from = text(request->getSrcBucket()) + "#" + text(request->getSrcObject()) +
                             " to " + text(request->getBucket()) + "#" + text(request->getObject());
    const std::string tail = " uploadId " + text(request->getUploadId()) + " partNum " +
                             std::to_string(request->getPartNum()) + " range " +
                             std::to_string(range.first) + "~" + std::to_string(range.second);
    s3call::fillRegion(options, *request, request->getSrcBucket());
    KLOG(INFO) << "UploadPartCopy object " << from << " at " << text(request->getLocation())
               << tail;
    KestrunTime watch;
    auto status =
        runBodyParsed(*this, prepareAndSend(), "Failed to UploadPartCopy object " + from + tail);
    if (status->code != 0) return status;
    KLOG(INFO) << s3call::successText(*response,
                                      "Successfully UploadPartCopy object " + from + tail, watch);
    return status;
}

std::shared_ptr<S3Status> S3CompleteMultipartUploadCall::execute() {
    const std::string what =
        text(request->getObject()) + " from bucket " + text(request->getBucket());
    const std::string tail = " uploadId " + text(request->getUploadId());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "CompleteMultipartUpload object " << what << " at "
               << text(request->getLocation());
    KestrunTime watch;
    auto status = runBodyParsed(*this, prepareAndSend(),
                                "Failed to CompleteMultipartUpload object " + what + tail);
    if (status->code != 0) return status;
    KLOG(INFO) << s3call::successText(
        *response, "Successfully CompleteMultipartUpload object " + what + tail, watch);
    return status;
}

std::shared_ptr<S3Status> S3ListMultipartUploadsCall::execute() {
    const std::string prefix = text(request->getPrefix());
    const std::string bucket = text(request->getBucket());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "ListMultipartUploads with prefix " << prefix << " from bucket " << bucket
               << " at " << text(request->getLocation());
    KestrunTime watch;
    const std::string what = "ListMultipartUploads with prefix " + prefix + " in bucket " + bucket;
    auto status = runBodyParsed(*this, prepareAndSend(), "Failed to " + what);
    if (status->code != 0) return status;
    // The result size counts only the uploads of this one page.
    KLOG(INFO) << s3call::successText(
        *response,
        "Successfully " + what + " resultSize " + std::to_string(response->getUploadList().size()),
        watch);
    return status;
}

std::shared_ptr<S3Status> S3AbortMultipartUploadCall::execute() {
    const std::string what =
        text(request->getObject()) + " from bucket " + text(request->getBucket());
    const std::string tail = " uploadId " + text(request->getUploadId());
    s3call::fillRegion(options, *request, request->getBucket());
    KLOG(INFO) << "AbortMultipartUpload object " << what << " at " << text(request->getLocation());
    KestrunTime watch;
    auto status = prepareAndSend();
    if (status->code != 0) {
        KLOG(WARNING) << s3call::failureText(
            *response, "Failed to AbortMultipartUpload object " + what + tail);
        return status;
    }
    KLOG(INFO) << s3call::successText(
        *response, "Successfully AbortMultipartUpload object " + what + tail, watch);
    return status;
}

// Builds its own request and response and copies the endpoint from the options into the request;
// the page calls made by execute get the options passed in.
S3ListAllMultipartUploadsCall::S3ListAllMultipartUploadsCall(
    const std::shared_ptr<S3RequestOptions>& opts)
    : S3CallBase(opts),
      request(std::make_shared<S3ListAllMultipartUploadsRequest>()),
      response(std::make_shared<S3ListAllMultipartUploadsResponse>()) {
    request->setEndpoint(opts->getEndpoint());
}

std::shared_ptr<S3Status> S3ListAllMultipartUploadsCall::execute() {
    const StringPtr bucket = request->getBucket();
    const StringPtr prefix = request->getPrefix();
    // The markers start as empty strings for the first page, and the delimiter is the same empty
    // string on every page.
    auto keyMarker = std::make_shared<std::string>();
    auto uploadIdMarker = std::make_shared<std::string>();
    auto delimiter = std::make_shared<std::string>();
    std::vector<S3ListUploadInfo> all;
    for (;;) {
        // A fresh call is built for each page, so no request or response state from an earlier
        // page carries into the next one.
        S3ListMultipartUploadsCall page(options);
        page.request->setBucket(bucket);
        page.request->setPrefix(prefix);
        page.request->setDelimiter(delimiter);
        page.request->setMaxUploads(1000);
        page.request->setKeyMarker(keyMarker);
        page.request->setUploadIdMarker(uploadIdMarker);
        auto status = page.execute();
        // Any failed page fails the whole listing: the uploads gathered so far are dropped and
        // response is left unchanged.
        if (status->code != 0) {
            KLOG(WARNING) << "Failed list objects with prefix " << text(prefix) << " in bucket "
                          << text(bucket);
            return status;
        }
        const auto uploads = page.response->getUploadList();
        all.insert(all.end(), uploads.begin(), uploads.end());
        const StringPtr& k = page.response->getNextKeyMarker();
        const StringPtr& u = page.response->getNextUploadIdMarker();
        // A missing next marker becomes an empty string, so the comparison below never reads
        // through a null pointer.
        auto nextKey = std::make_shared<std::string>(k ? *k : "");
        auto nextId = std::make_shared<std::string>(u ? *u : "");
        // Worked case: the request sends keyMarker "a" and uploadIdMarker "1", and the page comes
        // back truncated with next markers "a" and "1". Then stalled is true and the loop ends,
        // where asking again would fetch the same page forever.
        const bool stalled = *nextKey == *keyMarker && *nextId == *uploadIdMarker;
        keyMarker = nextKey;
        uploadIdMarker = nextId;
        if (!page.response->isTruncated() || stalled) break;
    }
    // The uploads keep page order, with each page appended after the previous one; the status
    // returned is a fresh ok status, not any page's status.
    response->setUploadList(all);
    return s3call::okStatus();
}
