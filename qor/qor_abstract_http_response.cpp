/*
 * Holds one exchange's outcome. setRespBody swaps the caller's buffer into a fresh shared one, and
 * reset() starts each attempt with a zeroed status and, when a body was held, an empty one.
 */
#include "qor/qor_abstract_http_response.h"

#include "rpc/iobuf.h"

QorAbstractHttpResponse::QorAbstractHttpResponse() : status_(std::make_shared<QorStatus>()) {}

void QorAbstractHttpResponse::setRespBody(rpc::IOBuf& body) {
    auto held = std::make_shared<rpc::IOBuf>();
    held->swap(body);
    respBody_ = std::move(held);
}

void QorAbstractHttpResponse::setStatus(int code, const StringPtr& message) {
    status_->code = code;
    status_->message = message;
}

StringPtr QorAbstractHttpResponse::getHeader(const std::string& name) const {
    auto it = headers_.find(name);
    // A missing name and a null value both give a new empty string.
    if (it == headers_.end() || !it->second) return std::make_shared<std::string>();
    return it->second;
}

void QorAbstractHttpResponse::reset() {
    ++attempts_;
    status_ = std::make_shared<QorStatus>();
    if (respBody_) respBody_ = std::make_shared<rpc::IOBuf>();
}
