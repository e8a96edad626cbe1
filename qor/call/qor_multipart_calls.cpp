/*
 * Implements the multipart upload calls on the base run step. Initiate and complete each handle a
 * resent request: when a later attempt fails, the call checks the store's state. If it finds
 * exactly the effect this request would have had, it adopts that result and returns success.
 * Initiate looks for its upload in a listing of in-progress uploads. Complete compares the
 * object's etag with the one the request's parts produce. The part, part-copy, abort and listing
 * calls only send and parse.
 */
#include "qor/call/qor_multipart_calls.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"

using qor::show;

QorStatusPtr InitiateMultipartUploadCall::execute() {
    const std::string where =
        show(request_->getObject()) + " from bucket " + show(request_->getBucket());
    Records r{"call/base/InitiateMultipartUploadCall"};
    r.start = [&] { return "InitiateMultipartUpload object " + where; };
    r.failure = [&] { return "Failed to InitiateMultipartUpload object " + where; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        response_->parseXml(body);
    };
    r.success = [&] {
        return "Successfully InitiateMultipartUpload object " + where + " uploadId " +
               show(response_->getUploadId());
    };
    // This time is taken before sending, so an upload that any attempt of this call started should
    // show an initiation time near or after it.
    const int64_t startMs = KestrunTime::currentTimeMillis();
    auto st = run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
    // Recovery runs only when the store answered, the client made more than one attempt and
    // exactly one fitting upload is found. Any other failure is returned as it is.
    if (st->code != 0 && st->storeAnswered() && response_->attempts() > 1 &&
        adoptUnseenUpload(startMs)) {
        KLOG(WARNING) << "[ RequestId : " << show(st->requestId) << " ] InitiateMultipartUpload "
                      << where << " failed on a later attempt; the upload "
                      << show(response_->getUploadId()) << " an earlier attempt started is used";
        // The status becomes success with an empty message, and the adopted upload id stays in the
        // response.
        response_->setStatus(0, std::make_shared<std::string>());
    }
    return response_->getStatus();
}

bool InitiateMultipartUploadCall::adoptUnseenUpload(int64_t startMs) {
    ListMultipartUploadsCall list(options_);
    list.getRequest()->setBucket(request_->getBucket());
    list.getRequest()->setPrefix(request_->getObject());
    // A failed or truncated listing gives up, since a truncated page could hide a second
    // candidate.
    if (list.execute()->code != 0 || list.getResponse()->isTruncated()) return false;
    StringPtr found;
    int matches = 0;
    for (const auto& u : list.getResponse()->getUploadList()) {
        // Uploads of other keys under the same prefix, or without an initiation time, are ignored.
        if (!u.getKey() || *u.getKey() != *request_->getObject() || !u.getInitiated()) continue;
        // Initiation times have whole seconds at least; allow for that and a little skew.
        const int64_t at =
            QorUtils::convertGMTtoTimeStamp(*u.getInitiated(), "%Y-%m-%dT%H:%M:%E*SZ") * 1000;
        // Example: with startMs 10000, an upload initiated at 8000 ms passes (8000 + 2000 is not
        // below 10000), while one at 7000 ms counts as older than this call.
        if (at + 2000 < startMs) continue;
        ++matches;
        found = u.getUploadId();
    }
    // Zero or several fitting uploads leave the failure in place, because this call's own upload
    // cannot be singled out.
    if (matches != 1 || !found || found->empty()) return false;
    response_->adoptUploadId(request_->getBucket(), request_->getObject(), found);
    return true;
}

QorStatusPtr UploadPartCall::execute() {
    const std::string what = "UploadPart object " + show(request_->getObject()) + " from bucket " +
                             show(request_->getBucket()) + " uploadId " +
                             show(request_->getUploadId()) + " partNum " +
                             std::to_string(request_->getPartNum());
    Records r{"call/base/UploadPartCall"};
    r.start = [&] { return what; };
    r.failure = [&] { return "Failed to " + what; };
    // The part reply is read from the headers.
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully " + what; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr UploadPartCopyCall::execute() {
    const auto range = request_->getRange();
    const std::string what = "UploadPartCopy object " + show(request_->getSrcBucket()) + "#" +
                             show(request_->getSrcObject()) + " to " + show(request_->getBucket()) +
                             "#" + show(request_->getObject()) + " uploadId " +
                             show(request_->getUploadId()) + " partNum " +
                             std::to_string(request_->getPartNumber()) + " range " +
                             std::to_string(range.first) + "~" + std::to_string(range.second);
    Records r{"call/base/UploadPartCopyCall"};
    r.start = [&] { return what; };
    r.failure = [&] { return "Failed to " + what; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        response_->parseXml(body);
    };
    r.success = [&] { return "Successfully " + what; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr CompleteMultipartUploadCall::execute() {
    const std::string where =
        show(request_->getObject()) + " from bucket " + show(request_->getBucket());
    const std::string withId = where + " uploadId " + show(request_->getUploadId());
    Records r{"call/base/CompleteMultipartUploadCall"};
    r.start = [&] { return "CompleteMultipartUpload object " + where; };
    r.failure = [&] { return "Failed to CompleteMultipartUpload object " + withId; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        // Complete parses the headers first and then the body into the same response.
        response_->parseXml(response_->getHeaders());
        response_->parseXml(body);
    };
    r.success = [&] { return "Successfully CompleteMultipartUpload object " + withId; };
    auto st = run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
    // Only a 404 on a resent request triggers the check, since an earlier attempt that completed
    // the upload would leave it gone.
    if (st->code == 404 && response_->attempts() > 1 && targetIsThisUpload()) {
        KLOG(WARNING) << "[ RequestId : " << show(st->requestId) << " ] CompleteMultipartUpload "
                      << withId << " found the upload gone on a later attempt; an earlier "
                      << "attempt assembled the object";
        response_->setStatus(0, std::make_shared<std::string>());
    }
    return response_->getStatus();
}

bool CompleteMultipartUploadCall::targetIsThisUpload() {
    const auto& parts = request_->getParts();
    // Without parts there is no expected etag, so nothing is adopted.
    if (!parts || parts->empty()) return false;
    const auto expected = qorMultipartEtag(*parts);
    if (expected->empty()) return false;
    HeadObjectCall head(options_);
    head.getRequest()->setBucket(request_->getBucket());
    head.getRequest()->setObject(request_->getObject());
    if (head.execute()->code != 0) return false;
    // The object is taken as this upload's result only if its etag equals the one computed from
    // the request's parts. A different object under the key, or a failed head, keeps the 404.
    if (!head.getResponse()->getEtag() || *head.getResponse()->getEtag() != *expected) {
        return false;
    }
    // The response takes the head's etag and version id as if the complete had answered.
    response_->adoptResult(request_->getBucket(), request_->getObject(),
                           head.getResponse()->getEtag(), head.getResponse()->getVersionId());
    return true;
}

QorStatusPtr AbortMultipartUploadCall::execute() {
    const std::string where =
        show(request_->getObject()) + " from bucket " + show(request_->getBucket());
    const std::string withId = where + " uploadId " + show(request_->getUploadId());
    Records r{"call/base/AbortMultipartUploadCall"};
    r.start = [&] { return "AbortMultipartUpload object " + where; };
    r.failure = [&] { return "Failed to AbortMultipartUpload object " + withId; };
    // Abort has no parser, so the reply's status alone decides the result.
    r.success = [&] { return "Successfully AbortMultipartUpload object " + withId; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr ListMultipartUploadsCall::execute() {
    const std::string prefix = show(request_->getPrefix());
    const std::string bucket = show(request_->getBucket());
    Records r{"call/base/ListMultipartUploadsCall"};
    r.start = [&] {
        return "ListMultipartUploads with prefix " + prefix + " from bucket " + bucket;
    };
    r.failure = [&] {
        return "Failed to ListMultipartUploads with prefix " + prefix + " in bucket " + bucket;
    };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        // The upload list parsed here is what adoptUnseenUpload searches.
        response_->parseXml(body);
    };
    r.success = [&] {
        return "Successfully ListMultipartUploads with prefix " + prefix + " in bucket " + bucket +
               " resultSize " + std::to_string(response_->getUploadList().size());
    };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}
