/*
 * Builds and reads the single-object calls: whole or partial reads, heads and metadata, writes,
 * server-side copies, single and batch deletes, restores and prefix links. Constructors fix the
 * method and any flag query parameter, setters add headers or the version id only for non-empty
 * values, and prepareRequest assembles headers or bodies that depend on several fields. Responses
 * take their results mainly from headers; the copy check and the batch-delete parser also read the
 * XML body and mark the status failed when it is not the expected result. For a read, the header
 * parse must come before parseBody, which checks the body length against Content-Length.
 */
#include "qor/model/qor_object_requests.h"

#include <rapidxml/rapidxml.hpp>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/model/qor_reply_xml.h"
#include "qor/qor_constants.h"
#include "rpc/iobuf.h"

namespace {

// Header and parameter names shared by several requests below.
const StringPtr kVersionId = S("versionId");
const StringPtr kRangeName = S("Range");
const StringPtr kContentType = S("Content-Type");
const StringPtr kContentMd5 = S("Content-MD5");

}  // namespace

// ---- read, head and metadata ----

QorGetObjectRequest::QorGetObjectRequest(std::string label) : label_(std::move(label)) {
    setMethod(GET);
    // Until setRange is called, the request expects the whole object.
    setReplyDataBytes(kWholeObject);
}

void QorGetObjectRequest::setRange(int64_t first, int64_t last) {
    first_ = first;
    last_ = last;
    // The expected byte count is the inclusive span: setRange(100, 199) expects 100 bytes, while a
    // negative first, or a last below first, expects the whole object.
    setReplyDataBytes(last >= first && first >= 0 ? last - first + 1 : kWholeObject);
    std::string text = "bytes=" + std::to_string(first) + "-";
    // last == -1 leaves the range open, so setRange(100, -1) sends "bytes=100-" and reads to the
    // end.
    if (last != -1) text += std::to_string(last);
    setHeader(kRangeName, std::make_shared<std::string>(std::move(text)));
}

void QorGetObjectResponse::parseXml(QorHeaderMap& headers) {
    // Kept as the expected length that parseBody checks.
    size_ = QorUtils::getHeaderInt64(headers, "Content-Length");
    etag_ = QorUtils::getHeaderStr(headers, "ETag", S(""));
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
}

void QorGetObjectResponse::parseBody(const std::shared_ptr<rpc::IOBuf>& body) {
    const int64_t n = body ? static_cast<int64_t>(body->size()) : 0;
    const int64_t expected = size_;
    // A missing or zero Content-Length accepts whatever arrived; otherwise the byte count must
    // match, e.g. 100 expected and 100 received is kept.
    if (expected <= 0 || n == expected) {
        objectData_ = body;
        size_ = n;
        // The status length reports the bytes actually received.
        getStatus()->length = n;
        return;
    }
    std::string message = "Qor response length " + std::to_string(n) +
                          " does not equal to request length " + std::to_string(expected);
    KLOG(WARNING) << message;
    // E.g. Content-Length 100 with 90 bytes received fails with invalid arguments, and objectData_
    // keeps its earlier value.
    setStatus(ErrorCode::kInvalidArguments, std::make_shared<std::string>(std::move(message)));
}

QorHeadObjectRequest::QorHeadObjectRequest(std::string label) : label_(std::move(label)) {
    setMethod(HEAD);
}

void QorHeadObjectRequest::setVersionId(const StringPtr& versionId) {
    // An empty version id adds no parameter, so the head targets the current version.
    if (!StrUtil::isEmpty(versionId)) setQueryParas(kVersionId, versionId);
}

void QorHeadObjectResponse::parseXml(QorHeaderMap& headers) {
    size_ = QorUtils::getHeaderInt64(headers, "Content-Length");
    etag_ = QorUtils::getHeaderStr(headers, "ETag", S(""));
    modifyTime_ = QorUtils::getHeaderTimeStamp(headers, "Last-Modified");
    // A missing restore header resets the status to 0; otherwise bits are ORed onto the earlier
    // value.
    auto it = headers.find("x-qor-restore");
    if (it == headers.end()) {
        restoreStatus_ = 0;
    } else if (it->second && it->second->find("true") != std::string::npos) {
        restoreStatus_ |= 1;
    } else if (it->second && it->second->find("false") != std::string::npos) {
        restoreStatus_ |= 2;
    }
    // Defaults to "0" when the header is missing.
    nextPosition_ = QorUtils::getHeaderStr(headers, "x-qor-next-append-position", S("0"));
    // A reply without a storage-class header counts as standard storage, so isArchive and
    // isColdArchive are false for it.
    storageClass_ =
        QorUtils::getHeaderStr(headers, *qor::STORAGE_CLASS_KEY, qor::STORAGE_CLASS_STANDARD);
    checksumCrc32_ = QorUtils::getHeaderStr(headers, *qor::CHECKSUM_CRC32_KEY, S(""));
    checksumCrc64_ = QorUtils::getHeaderStr(headers, "x-qor-hash-crc64ecma", S(""));
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
    expires_ = QorUtils::getHeaderStr(headers, "Expires", S(""));
}

bool QorHeadObjectResponse::isArchive() const {
    return storageClass_ && *storageClass_ == *qor::STORAGE_CLASS_ARCHIVE;
}

bool QorHeadObjectResponse::isColdArchive() const {
    return storageClass_ && *storageClass_ == *qor::STORAGE_CLASS_COLD_ARCHIVE;
}

QorGetObjectMetaRequest::QorGetObjectMetaRequest(std::string label)
    : label_(std::move(label)), objectMetaName_(S("objectMeta")) {
    setMethod(HEAD);
    // The empty "objectMeta" parameter turns this HEAD into a metadata-only request.
    setQueryParas(objectMetaName_, S(""));
}

void QorGetObjectMetaRequest::setVersionId(const StringPtr& versionId) {
    if (!StrUtil::isEmpty(versionId)) setQueryParas(kVersionId, versionId);
}

void QorGetObjectMetaResponse::parseXml(QorHeaderMap& headers) {
    size_ = QorUtils::getHeaderInt64(headers, "Content-Length");
    etag_ = QorUtils::getHeaderStr(headers, "ETag", S(""));
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
    modifyTime_ = QorUtils::getHeaderTimeStamp(headers, "Last-Modified");
    storageClass_ =
        QorUtils::getHeaderStr(headers, *qor::STORAGE_CLASS_KEY, qor::STORAGE_CLASS_STANDARD);
}

// ---- upload, copy and delete ----

QorPutObjectRequest::QorPutObjectRequest(std::string label)
    : label_(std::move(label)),
      expectName_(S("Expect")),
      contentType_(S("text/plain")),
      checksum_(S("")),
      storageClass_(S("")) {
    setMethod(PUT);
    // Every put starts with Content-Type text/plain and an empty Expect header.
    setHeader(kContentType, contentType_);
    setHeader(expectName_, S(""));
}

void QorPutObjectRequest::setChecksum(const StringPtr& checksum) {
    checksum_ = checksum;
    // The field is stored even when empty, but the header is written only for a non-empty value,
    // so a later empty call leaves an earlier header in place.
    if (!StrUtil::isEmpty(checksum)) setHeader(qor::CHECKSUM_CRC32_KEY, checksum);
}

void QorPutObjectRequest::setStorageClass(const StringPtr& storageClass) {
    storageClass_ = storageClass;
    if (!StrUtil::isEmpty(storageClass)) setHeader(qor::STORAGE_CLASS_KEY, storageClass);
}

void QorPutObjectResponse::parseXml(QorHeaderMap& headers) {
    etag_ = QorUtils::getHeaderStr(headers, "ETag", S(""));
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
}

QorCopyObjectRequest::QorCopyObjectRequest(std::string label)
    : copySourceName_(S("x-qor-copy-source")),
      forbidOverwriteName_(S("x-qor-forbid-overwrite")),
      srcBucket_(S("")),
      srcObject_(S("")),
      label_(std::move(label)),
      versionId_(S("")) {
    setMethod(PUT);
}

void QorCopyObjectRequest::setStorageClass(const StringPtr& storageClass) {
    // Only the header records the class; nothing is stored on the request.
    if (!StrUtil::isEmpty(storageClass)) setHeader(qor::STORAGE_CLASS_KEY, storageClass);
}

void QorCopyObjectRequest::setVersionId(const StringPtr& versionId) {
    versionId_ = versionId;
    // The field is kept for later reads; the query parameter is added only for a non-empty id.
    if (!StrUtil::isEmpty(versionId)) setQueryParas(kVersionId, versionId);
}

void QorCopyObjectRequest::prepareRequest() {
    auto encoded = QorUtils::encodeCopySource(srcObject_);
    // Source bucket and key are read only here, so they must be set first; "b" and "k" give "/b/"
    // followed by the encoded key.
    setHeader(copySourceName_, std::make_shared<std::string>("/" + (srcBucket_ ? *srcBucket_ : "") +
                                                             "/" + *encoded));
    // The forbid-overwrite header is sent only when the flag is set and is never sent as "false".
    if (forbidOverwrite_) setHeader(forbidOverwriteName_, S("true"));
}

void QorCopyObjectResponse::parseXml(QorHeaderMap& headers) {
    size_ = QorUtils::getHeaderInt64(headers, "Content-Length");
    etag_ = QorUtils::getHeaderStr(headers, "ETag", S(""));
    checksumCrc32_ = QorUtils::getHeaderStr(headers, *qor::CHECKSUM_CRC32_KEY, S(""));
    checksumCrc64_ = QorUtils::getHeaderStr(headers, "x-qor-hash-crc64ecma", S(""));
    lastModified_ = QorUtils::getHeaderTimeStamp(headers, "Last-Modified");
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
}

void QorCopyObjectResponse::checkBody(const std::string& body) {
    // A store may answer with the ETag header only; a body, when there is one, must be the copy
    // result (an error document or a listing sent with status 200 is no copy).
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
        // Copied because the reader takes the body by non-const reference.
        std::string text = body;
        qor::XmlDocument doc;
        XmlNode* root = nullptr;
        if (!qor::readResultOrFail(*this, text, "checkBody", "CopyObject", "CopyObjectResult", doc,
                                   &root)) {
            return;
        }
        // An ETag already read from the headers wins over the one in the body.
        if (!etag_ || etag_->empty()) {
            etag_ = qor::stripEtagQuotes(QorUtils::getXmlNodeValue(root, "ETag"));
        }
    }
    // When neither the header nor the body gives an ETag, the copy is treated as failed.
    if (!etag_ || etag_->empty()) {
        setStatus(ErrorCode::kQorOpError,
                  std::make_shared<std::string>("CopyObject reply carries no ETag"));
    }
}

QorDeleteObjectRequest::QorDeleteObjectRequest(std::string label) : label_(std::move(label)) {
    setMethod(DELETE);
}

void QorDeleteObjectRequest::setVersionId(const StringPtr& versionId) {
    if (!StrUtil::isEmpty(versionId)) setQueryParas(kVersionId, versionId);
}

void QorDeleteObjectResponse::parseXml(QorHeaderMap& headers) {
    // True when the reply carries the delete-marker header as set.
    deleteMarker_ = QorUtils::getHeaderBool(headers, "x-qor-delete-marker");
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
}

QorDeleteMultipleObjectsRequest::QorDeleteMultipleObjectsRequest(std::string label)
    : deleteName_(S("delete")),
      contentType_(S("application/x-www-form-urlencoded")),
      label_(std::move(label)) {
    setMethod(POST);
    setQueryParas(deleteName_, S(""));
    // Batch delete is a POST with the empty "delete" parameter and a form Content-Type.
    setHeader(kContentType, contentType_);
}

void QorDeleteMultipleObjectsRequest::prepareRequest() {
    // A null object list sends a request naming no objects.
    auto list = objects_ ? objects_ : std::make_shared<ObjectSummaryList>();
    auto body =
        QorUtils::buildDeleteMultipleObjectsXml(list, deleteVersions_, quiet_ ? "true" : "false");
    // Content-MD5 is computed from the very body that is sent, so both must come from the same
    // build.
    setHeader(kContentMd5, QorUtils::contentMd5(body));
    setBody(body);
}

// Allocated here so results can be appended and cleared without a null check.
QorDeleteMultipleObjectsResponse::QorDeleteMultipleObjectsResponse()
    : deleteResults_(std::make_shared<QorDeleteResultList>()) {}

void QorDeleteMultipleObjectsResponse::clearResults() {
    deleteResults_->clear();
    // Empties both lists, so the response can be reused for another attempt.
    deleteErrors_.clear();
}

void QorDeleteMultipleObjectsResponse::takeRetryOutcome(
    const QorDeleteMultipleObjectsResponse& retry) {
    deleteResults_->insert(deleteResults_->end(), retry.deleteResults_->begin(),
                           retry.deleteResults_->end());
    // Results from each retry are appended, but errors are replaced, so the errors describe only
    // the last attempt.
    deleteErrors_ = retry.deleteErrors_;
}

void QorDeleteMultipleObjectsResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    if (!qor::readResultOrFail(*this, body, "parseXml", "DeleteMultipleObjects", "DeleteResult",
                               doc, &root)) {
        return;
    }
    // Results are appended to the existing list rather than replacing it.
    QorUtils::getDeleteResult(root, deleteResults_);
    if (!root) return;
    // Each Error element becomes one entry of key, version id, code and message.
    for (XmlNode* e = root->first_node("Error"); e; e = e->next_sibling("Error")) {
        deleteErrors_.push_back(
            {QorUtils::getXmlNodeValue(e, "Key"), QorUtils::getXmlNodeValue(e, "VersionId"),
             QorUtils::getXmlNodeValue(e, "Code"), QorUtils::getXmlNodeValue(e, "Message")});
    }
}

// ---- restore and prefix link ----

QorRestoreObjectRequest::QorRestoreObjectRequest(std::string label)
    : label_(std::move(label)), restoreName_(S("restore")) {
    setMethod(POST);
    // Restore is a POST flagged by the empty "restore" parameter.
    setQueryParas(restoreName_, S(""));
}

QorPrefixLinkRequest::QorPrefixLinkRequest(std::string label)
    : symlinkName_(S("symlink")),
      targetName_(S("x-qor-symlink-target")),
      srcObject_(S("")),
      label_(std::move(label)) {
    setMethod(PUT);
    // The empty "symlink" parameter marks this PUT as a link request.
    setQueryParas(symlinkName_, S(""));
}

void QorPrefixLinkRequest::prepareRequest() {
    // The target is read only here, encoded the same way as a copy source and sent as a header, so
    // it must be set before this call.
    setHeader(targetName_, QorUtils::encodeCopySource(srcObject_));
}
