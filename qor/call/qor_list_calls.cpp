/*
 * Implements the listing, multi-delete, batch copy, restore and prefix-link calls on top of the
 * base run step. Each execute builds its record texts from the request and hands run a prepare
 * step and a parser that reads the reply into the response. The multi-delete wraps a single send
 * in its own retry rounds for keys the store reports as not deleted. The batch copy only warns
 * about failed pairs in an otherwise successful reply.
 */
#include "qor/call/qor_list_calls.h"

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"

using qor::show;

QorStatusPtr ListObjectsCall::execute() {
    // The texts are built once, before sending. The record lambdas capture them by reference,
    // which holds because run returns inside this function.
    const std::string what = "ListObjects from bucket " + show(request_->getBucket()) + " prefix " +
                             show(request_->getPrefix()) + " delimiter " +
                             show(request_->getDelimiter()) + " maxListLen " +
                             std::to_string(request_->getMaxKeys()) + " priorKey " +
                             show(request_->getMarker());
    Records r{"call/base/ListObjectsCall"};
    r.start = [&] { return what; };
    r.failure = [&] { return "Failed to " + what; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        // After setVersions(true), the same page is parsed as a version listing.
        if (versions_) {
            response_->parseVersionsXml(body);
        } else {
            response_->parseXml(body);
        }
    };
    r.success = [&] {
        return "Successfully " + what + " resultSize " +
               std::to_string(response_->getObjectList()->size());
    };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr ListObjectVersionsCall::execute() {
    const std::string head = "from bucket " + show(request_->getBucket()) + " prefix " +
                             show(request_->getPrefix()) + " delimiter " +
                             show(request_->getDelimiter());
    const std::string what = "listObjectVersions " + head + " keyMarker " +
                             show(request_->getKeyMarker()) + " versionIdMarker " +
                             show(request_->getVersionIdMarker()) + " maxListLen " +
                             std::to_string(request_->getMaxKeys());
    Records r{"call/base/ListObjectVersionsCall"};
    // This call writes the request id in its own bracket style.
    r.idOpen = "[RequestId:";
    r.idClose = "] ";
    r.start = [&] {
        return "ListObjectVersions " + head + " list len " + std::to_string(request_->getMaxKeys());
    };
    r.failure = [&] { return "Failed to " + what; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        response_->parseXml(body);
    };
    r.success = [&] {
        return "Successfully " + what + " resultSize " +
               std::to_string(response_->getObjectList()->size());
    };
    return run(
        request_, response_,
        [&] {
            request_->prepareRequest();
            // setVersions is applied to the request after the common preparation.
            request_->setVersions();
        },
        r);
}

QorStatusPtr DeleteMultipleObjectsCall::sendOnce(
    const std::shared_ptr<QorDeleteMultipleObjectsRequest>& request,
    const std::shared_ptr<QorDeleteMultipleObjectsResponse>& response) {
    const std::string where = "DeleteMultipleObjects from bucket " + show(request->getBucket());
    Records r{"call/base/DeleteMultipleObjectsCall"};
    r.start = [&] { return where; };
    r.failure = [&] { return "Failed to " + where; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response);
        response->parseXml(body);
    };
    r.success = [&] { return "Successfully " + where; };
    return run(
        request, response, [&] { request->prepareRequest(); }, r);
}

QorStatusPtr DeleteMultipleObjectsCall::execute() {
    // A failure of the request itself returns at once. Per-key delete errors in a code-0 reply do
    // not fail the status here.
    auto st = sendOnce(request_, response_);
    if (st->code != 0) return st;
    const auto original = request_->getObjects();
    // There are at most kRetries (2) further rounds, each only while the last reply still lists
    // errors. Example: 5 keys sent and 2 reported; round 0 resends those 2, and if 1 remains,
    // round 1 resends it alone.
    for (int round = 0; round < kRetries && !response_->getDeleteErrors().empty(); ++round) {
        // The entries to send again, with the version ids they were first sent with.
        auto again = std::make_shared<ObjectSummaryList>();
        for (const auto& e : response_->getDeleteErrors()) {
            std::shared_ptr<ObjectSummary> match;
            if (original) {
                for (const auto& o : *original) {
                    // Entries lacking a key on either side never match.
                    if (!o->getKey() || !e.key || *o->getKey() != *e.key) continue;
                    // An error without a version id matches the first original entry with its key;
                    // an error with one matches only the entry with the same version.
                    const bool sameVersion =
                        !e.versionId || e.versionId->empty() ||
                        (o->getVersionId() && *o->getVersionId() == *e.versionId);
                    if (sameVersion) {
                        match = o;
                        break;
                    }
                }
            }
            // A key not found among the originals is still resent, built from the error's own key
            // and version id.
            if (!match) {
                match = std::make_shared<ObjectSummary>();
                match->setKey(e.key);
                if (e.versionId && !e.versionId->empty()) match->setVersionId(e.versionId);
            }
            again->push_back(match);
        }
        // Each round uses a fresh request and response that copy the bucket, quiet and version
        // settings. The caller's request keeps its full object list.
        auto request = std::make_shared<QorDeleteMultipleObjectsRequest>("DELETE_OBJS");
        applyOptions(*request);
        request->setBucket(request_->getBucket());
        request->setObjects(again);
        request->setQuiet(request_->isQuiet());
        request->setDeleteVersions(request_->isDeleteVersions());
        auto response = std::make_shared<QorDeleteMultipleObjectsResponse>();
        auto retried = sendOnce(request, response);
        // A failed round puts its status on the call's response and ends the call. The delete
        // errors left are those of the last completed round.
        if (retried->code != 0) {
            response_->setStatus(retried->code, retried->message);
            return response_->getStatus();
        }
        // The round's outcome goes into the call's response, whose delete errors the loop
        // condition reads next.
        response_->takeRetryOutcome(*response);
    }
    // Keys still failing after the rounds turn the status into kQorOpError, naming each key with
    // its code. They remain in the delete errors.
    if (!response_->getDeleteErrors().empty()) {
        std::string text = "keys not deleted:";
        for (const auto& e : response_->getDeleteErrors()) {
            text += " " + show(e.key) + " (" + show(e.code) + ")";
        }
        KLOG(WARNING) << "[ RequestId : " << show(response_->getRequestId())
                      << " ] Failed to DeleteMultipleObjects from bucket "
                      << show(request_->getBucket()) << ", errorMessage: " << text;
        response_->setStatus(ErrorCode::kQorOpError, std::make_shared<std::string>(text));
    }
    return response_->getStatus();
}

BatchCopyCall::BatchCopyCall(const std::shared_ptr<QorRequestOptions>& options)
    : QorCallBase(options),
      request_(std::make_shared<QorBatchCopyRequest>()),
      response_(std::make_shared<QorBatchCopyResponse>()) {
    // The options are applied once, at construction; execute does not apply them again.
    applyOptions(*request_);
}

QorStatusPtr BatchCopyCall::execute() {
    const auto pairs = request_->getObjectPair();
    // A null pair list is recorded as size 0.
    const std::string size = std::to_string(pairs ? pairs->size() : 0);
    const std::string bucket = show(request_->getBucket());
    Records r{"call/base/BatchCopyCall"};
    r.start = [&] { return " BatchCopy for the bucket " + bucket; };
    r.failure = [&] { return "Failed to BatchCopy size " + size + " in " + bucket; };
    std::string body;
    r.parse = [&] {
        body = qor::bodyText(*response_);
        response_->parseXml(body);
        const auto& failed = response_->getCopyFailedResult();
        // A parse failure or an empty failed list leaves nothing to report.
        if (response_->getStatus()->code != 0 || failed.empty()) return;
        std::string text = "Error in ";
        for (const auto& f : failed) {
            text += show(f.getSourceKey()) + " to " + show(f.getTargetKey()) +
                    ", err: " + show(f.getErrorStatus()) + ";";
        }
        // This warning is written at any verbosity, unlike the base records.
        KestrunLogMessage("call/base/BatchCopyCall", __LINE__, KLOG_SEVERITY_WARNING).stream()
            << "[ RequestId : " << show(response_->getRequestId()) << " ] "
            << "Failed to BatchCopy size " << failed.size() << ", errorMessage: " << text;
    };
    r.success = [&] { return "Successfully BatchCopy size " + size + " in " + bucket; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr RestoreObjectCall::execute() {
    const std::string what =
        "RestoreObject " + show(request_->getBucket()) + "#" + show(request_->getObject());
    Records r{"call/base/RestoreObjectCall"};
    r.start = [&] { return what; };
    r.failure = [&] { return "Failed to " + what; };
    // The restore reply is read from the headers, not the body.
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully " + what; };
    // Only this call writes a comma before the duration.
    r.durWord = ", dur ";
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}

QorStatusPtr PrefixLinkCall::execute() {
    const std::string what = "PrefixLink object " + show(request_->getSrcBucket()) + "#" +
                             show(request_->getSrcObject()) + " to " + show(request_->getBucket()) +
                             "#" + show(request_->getDstObject());
    Records r{"call/base/PrefixLinkCall"};
    r.start = [&] { return what; };
    r.failure = [&] { return "Failed to " + what; };
    // The prefix-link reply is also read from the headers.
    r.parse = [&] { response_->parseXml(response_->getHeaders()); };
    r.success = [&] { return "Successfully " + what; };
    return run(
        request_, response_, [&] { request_->prepareRequest(); }, r);
}
