/*
 * Implements the send-and-record step shared by every call, plus two text helpers for the records.
 * run logs the start, starts a timer, lets the caller's prepare step build the request and sends
 * it once through the client taken from the factory. It then checks the status twice: once for the
 * reply itself and once after the caller's parser has read it. The status returned is the
 * response's own object, so the caller and the response share it.
 */
#include "qor/call/qor_call_base.h"

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "qor/qor_client_factory.h"
#include "rpc/iobuf.h"

namespace qor {

// Absent strings print as "<null>", so building a record never dereferences a null string.
std::string show(const StringPtr& s) { return s ? *s : std::string("<null>"); }

std::string bodyText(const QorAbstractHttpResponse& response) {
    const auto& body = response.getRespBody();
    return body ? body->to_string() : std::string();
}

}  // namespace qor

// The client is fetched from the factory once, at construction, for these options and kept for the
// call's life.
QorCallBase::QorCallBase(const std::shared_ptr<QorRequestOptions>& options)
    : options_(options), httpClient_(QorClientFactory::getInstance()->getHttpClient(options)) {}

// The client is released before the options.
QorCallBase::~QorCallBase() {
    httpClient_.reset();
    options_.reset();
}

void QorCallBase::applyOptions(QorAbstractHttpRequest& request) const {
    request.setEndpoint(options_->getEndpoint());
    request.setSecondLevelDomain(options_->getSecondLevelDomain());
    request.setEnableHttps(options_->getEnableHttps());
    request.setUserRequestHeaders(options_->getRequestHeaders());
}

QorStatusPtr QorCallBase::run(const std::shared_ptr<QorAbstractHttpRequest>& request,
                              const std::shared_ptr<QorAbstractHttpResponse>& response,
                              const std::function<void()>& prepare, const Records& r) {
    // The start text is built only when the verbosity is above 2 and the call supplied one.
    // Otherwise it costs no string work.
    if (FLAGS_v > 2 && r.start) {
        KestrunLogMessage(r.source, __LINE__, KLOG_SEVERITY_INFO).stream() << r.start();
    }
    KestrunTime watch;
    // prepare runs after the watch starts, so the logged duration covers request preparation as
    // well as the exchange.
    prepare();
    httpClient_->sendQORRequest(request, response);
    const auto requestId = response->getRequestId();
    auto writeFailure = [&] {
        if (FLAGS_v > r.failureVerbosity) {
            const auto& st = response->getStatus();
            KestrunLogMessage(r.source, __LINE__, KLOG_SEVERITY_INFO).stream()
                << r.idOpen << qor::show(requestId) << r.idClose << r.failure()
                << ", errorCode: " << st->code << ", errorMessage: " << qor::show(st->message);
        }
    };
    // A failed exchange returns before parse, so a parser only ever sees code-0 replies.
    if (response->getStatus()->code != 0) {
        writeFailure();
        return response->getStatus();
    }
    if (r.parse) r.parse();
    // The second check catches a parser that turned the reply into a failure, and writes the
    // failure record for it.
    if (response->getStatus()->code != 0) {
        writeFailure();
        return response->getStatus();
    }
    const auto serverElapsed = response->getServerTime();
    if (FLAGS_v > 2) {
        KestrunLogMessage(r.source, __LINE__, KLOG_SEVERITY_INFO).stream()
            << r.idOpen << qor::show(requestId) << r.idClose << r.success() << r.durWord
            << watch.elapsed2() << " qorServerElapsed " << qor::show(serverElapsed);
    }
    return response->getStatus();
}
