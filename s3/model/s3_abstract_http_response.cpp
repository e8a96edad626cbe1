/*
 * Implements the out-of-line members of S3AbstractHttpResponse: taking over a reply body, reading
 * it as text, writing into the shared status object and looking up headers. Where nothing is
 * stored, callers get an empty result rather than null.
 */
#include "s3/model/s3_abstract_http_response.h"

#include "rpc/iobuf.h"

S3AbstractHttpResponse::S3AbstractHttpResponse() : status_(std::make_shared<S3Status>()) {}

void S3AbstractHttpResponse::setRespBody(rpc::IOBuf& body) {
    auto owned = std::make_shared<rpc::IOBuf>();
    // The swap moves the content without copying it.
    owned->swap(body);
    respBody_ = std::move(owned);
}

std::string S3AbstractHttpResponse::getRespBodyText() const {
    return respBody_ ? respBody_->to_string() : std::string();
}

void S3AbstractHttpResponse::setStatus(int code, const StringPtr& message) {
    status_->code = code;
    status_->message = message;
}

StringPtr S3AbstractHttpResponse::getHeader(const std::string& name) const {
    auto it = headers_.find(name);
    // A name stored with a null value is treated like an absent one.
    if (it == headers_.end() || !it->second) return std::make_shared<std::string>();
    return it->second;
}

void S3AbstractHttpResponse::failReply(int code, const std::string& message) {
    setStatus(code, std::make_shared<std::string>(message));
}
