/*
 * Runs the single-object calls. Each execute() puts log-message builders and a parse step into a
 * Records value, then passes request, response and a prepare step to run(), which returns the
 * status. The lambdas capture locals by reference, so they are valid only while run() is going.
 * Afterward, the head and short-metadata calls rewrite not-found statuses, and the copy can turn a
 * refused retry into success after two head calls on source and target. The upload can return a
 * preset status before anything is sent.
 */
#include "qor/call/qor_object_calls.h"

#include "common/kestrun_log_message.h"
#include "rpc/iobuf.h"

using qor::show;

namespace {

// Joined directly in front of the store's reply text, with no separator between them.
const char* kNoSuchKey = "NoSuchKey. The specified key does not exist.";

// Expects st to be non-null, and treats a null message as an empty reply. A 404 keeps its code and
// gets kNoSuchKey in front of the reply. With badRequestIsNotFound, a 400 becomes a 404 with a
// note of the original code. Every other code passes through unchanged.
void rewriteNotFound(const QorStatusPtr& st, bool badRequestIsNotFound) {
    const std::string reply = st->message ? *st->message : std::string();
    if (st->code == 404) {
        st->message = std::make_shared<std::string>(kNoSuchKey + reply);
    } else if (st->code == 400 && badRequestIsNotFound) {
        st->code = 404;
        st->message = std::make_shared<std::string>("Original ErrorCode is 400." + reply);
    }
}

}  // namespace

QorStatusPtr GetObjectCall::execute() {
    const auto key = request_->getObject();
    const auto bucket = request_->getBucket();
    const auto range = request_->getRange();
    // The range is inclusive at both ends: (100, 199) gives a length of 100.
    const int64_t length = range.second - range.first + 1;
    const std::string where = show(key) + " from bucket " + show(bucket);
    Records r{"call/base/GetObjectCall"};
    r.start = [&] {
        return "GetObject " + where + ", offset =  " + std::to_string(range.first) +
               ", length = " + std::to_string(length);
    };
    r.failure = [&] {
        return "Failed to GetObject " + where + " range " + std::to_string(range.first) + "~" +
               std::to_string(length);
    };
    // The headers are parsed before the body.
    r.parse = [&] {
        response_->parseXml(response_->getHeaders());
        response_->parseBody(response_->getRespBody());
    };
    r.success = [&] {
        // A missing buffer is logged as length 0.
        auto data = response_->getObjectData();
        return "Successfully GetObject " + where + " range " + std::to_string(range.first) + "~" +
               std::to_string(length) + " buffer len " + std::to_string(data ? data->size() : 0);
    };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr PutObjectCall::execute() {
    const auto key = request_->getObject();
    const auto bucket = request_->getBucket();
    const auto body = request_->getBody();
    // A portal body's size takes precedence over the plain body's; with neither, the size is 0.
    const size_t bytes =
        request_->isPortalBody() ? request_->getPortal()->size() : (body ? body->size() : 0);
    const std::string size = std::to_string(bytes);
    const std::string where = show(key) + " to bucket " + show(bucket) + " with " + size;
    // This is logged before the preset check, so at verbosity above 2 even a call that never sends
    // still logs.
    if (FLAGS_v > 2) {
        KestrunLogMessage("call/base/PutObjectCall", __LINE__, KLOG_SEVERITY_INFO).stream()
            << "PutObject " << where << "(storageClass " << show(request_->getStorageClass())
            << " checksum " << show(request_->getChecksum()) << ") isSLD"
            << (options_->getSecondLevelDomain() ? 1 : 0);
    }
    // A null preset, or one with code 0, lets the upload go ahead.
    if (presetStatus_ && presetStatus_->code != 0) return presetStatus_;
    Records r{"call/base/PutObjectCall"};
    r.failure = [&] { return "Failed to PutObject " + where; };
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully PutObject " + where; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr HeadObjectCall::execute() {
    const std::string where =
        show(request_->getObject()) + " from bucket " + show(request_->getBucket());
    Records r{"call/base/HeadObjectCall", 2};
    r.start = [&] { return "HeadObject " + where; };
    r.failure = [&] { return "Failed to HeadObject " + where; };
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully HeadObject " + where; };
    auto st = run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
    // Head keeps a 400 as it is; only a 404 gets the key-not-found text.
    rewriteNotFound(st, false);
    return st;
}

QorStatusPtr GetObjectMetaCall::execute() {
    const std::string where =
        show(request_->getObject()) + " from bucket " + show(request_->getBucket());
    Records r{"call/base/GetObjectMetaCall", 2};
    r.start = [&] { return "GetObjectMeta object " + where; };
    r.failure = [&] { return "Failed to GetObjectMeta object " + where; };
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully GetObjectMeta object " + where; };
    auto st = run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
    // Unlike HeadObjectCall, this call reports a 400 as a 404.
    rewriteNotFound(st, true);
    return st;
}

QorStatusPtr DeleteObjectCall::execute() {
    const std::string where =
        show(request_->getObject()) + " from bucket " + show(request_->getBucket());
    Records r{"call/base/DeleteObjectCall"};
    r.start = [&] { return "DeleteObject " + where; };
    r.failure = [&] { return "Failed to DeleteObject " + where; };
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully DeleteObject " + where; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr CopyObjectCall::execute() {
    const std::string what = "CopyObject object " + show(request_->getSrcBucket()) + "#" +
                             show(request_->getSrcObject()) + " to " + show(request_->getBucket()) +
                             "#" + show(request_->getDstObject());
    Records r{"call/base/CopyObjectCall"};
    r.start = [&] { return what; };
    r.failure = [&] { return "Failed to " + what; };
    r.parse = [&] {
        response_->parseXml(response_->getHeaders());
        response_->checkBody(qor::bodyText(*response_));
    };
    r.success = [&] { return "Successfully " + what; };
    auto st = run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
    // The two head requests in targetIsSourceCopy run only when the three cheaper tests before
    // them all hold, because && stops at the first false one.
    if (st->code == 409 && request_->isQorForbidOverwrite() && response_->attempts() > 1 &&
        targetIsSourceCopy()) {
        KLOG(WARNING) << "[ RequestId : " << show(st->requestId) << " ] " << what
                      << " was refused on a later attempt but an earlier attempt made the copy";
        // Success is written into the response so that the returned status and getResponse()
        // agree; the 409's message is replaced by an empty one.
        response_->setStatus(0, std::make_shared<std::string>());
        return response_->getStatus();
    }
    return st;
}

bool CopyObjectCall::targetIsSourceCopy() {
    // Both head calls reuse this call's options. The source is read at the requested version when
    // one is set, while the target is always read at its current version.
    HeadObjectCall src(options_);
    src.getRequest()->setBucket(request_->getSrcBucket());
    src.getRequest()->setObject(request_->getSrcObject());
    if (request_->getVersionId() && !request_->getVersionId()->empty()) {
        src.getRequest()->setVersionId(request_->getVersionId());
    }
    HeadObjectCall dst(options_);
    dst.getRequest()->setBucket(request_->getBucket());
    dst.getRequest()->setObject(request_->getDstObject());
    // || stops early, so a failed source head skips the target head. Any failing head, including a
    // 404, counts as no match.
    if (src.execute()->code != 0 || dst.execute()->code != 0) return false;
    const auto& a = *src.getResponse();
    const auto& b = *dst.getResponse();
    // Equal ETags that are empty do not count as a match, and the sizes must match as well as the
    // ETags.
    return a.getEtag() && b.getEtag() && !a.getEtag()->empty() && *a.getEtag() == *b.getEtag() &&
           a.getSize() == b.getSize();
}
