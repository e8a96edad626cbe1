/*
 * Builds the batch-copy request, a POST carrying the copy query parameter and a form content type,
 * and reads its XML reply into lists of copies that succeeded and copies that failed.
 */
#include "qor/model/qor_batch_copy.h"

#include "common/error_msg.h"
#include "qor/model/qor_reply_xml.h"

QorBatchCopyRequest::QorBatchCopyRequest()
    : copyName_(std::make_shared<std::string>("copy")),
      contentType_(std::make_shared<std::string>("application/x-www-form-urlencoded")) {
    setMethod(POST);
    setQueryParas(copyName_, std::make_shared<std::string>());
    setHeader(std::make_shared<std::string>("Content-Type"), contentType_);
}

void QorBatchCopyRequest::prepareRequest() {
    // A null pair map is sent as an empty list instead of failing.
    auto pairs = pairs_ ? pairs_ : std::make_shared<StringPtrPairMap>();
    auto body = QorUtils::buildBatchCopyObjectsXml(pairs);
    // The MD5 is computed from the same body string that setBody receives, so both must keep
    // coming from one value.
    setHeader(std::make_shared<std::string>("Content-MD5"), QorUtils::contentMd5(body));
    setBody(body);
}

void QorBatchCopyResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    if (!qor::readReplyOrFail(*this, body, "parseXml", "BatchCopy", doc, &root)) return;
    QorUtils::getBatchCopySuccessList(root, success_);
    QorUtils::getBatchCopyFailedList(root, failed_);
}
