/*
 * Builds and reads the multipart upload calls. Request constructors fix the HTTP method and the
 * fixed query parameters. Setters turn ids and numbers into query parameters or headers, and
 * prepareRequest fills in what depends on stored fields just before sending. Response parsers read
 * the reply's XML through a shared reader that marks a failed status on unusable bodies, then copy
 * the named elements into fields. qorMultipartEtag recomputes, from the parts' ETags, the ETag a
 * completed multipart object is expected to carry.
 */
#include "qor/model/qor_multipart_requests.h"

#include <cstdio>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/model/qor_reply_xml.h"
#include "qor/qor_constants.h"

namespace {

// Always returns a new string, so a null pointer becomes an empty value and later edits to the
// caller's string do not reach the query parameter.
StringPtr copyOf(const StringPtr& s) { return std::make_shared<std::string>(s ? *s : ""); }
// Base-10 text of n, e.g. 7 becomes "7", used for part numbers and limits in query strings.
StringPtr decimal(int64_t n) { return std::make_shared<std::string>(std::to_string(n)); }

const StringPtr kUploadId = S("uploadId");

// Maps one hex digit of either case to 0..15 and anything else to -1, which qorMultipartEtag
// treats as a non-MD5 ETag.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

QorInitiateMultipartUploadRequest::QorInitiateMultipartUploadRequest(std::string label)
    : label_(std::move(label)), uploadsName_(S("uploads")) {
    setMethod(POST);
    // The empty-valued "uploads" parameter is what marks this POST as starting an upload.
    setQueryParas(uploadsName_, S(""));
}

void QorInitiateMultipartUploadResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    // When the reader rejects the body, the status is already set and the fields keep their empty
    // defaults.
    if (!qor::readReplyOrFail(*this, body, "parseXml", "InitiateMultipartUpload", doc, &root))
        return;
    bucket_ = QorUtils::getXmlNodeValue(root, "Bucket");
    object_ = QorUtils::getXmlNodeValue(root, "Key");
    uploadId_ = QorUtils::getXmlNodeValue(root, "UploadId");
    // A reply that parses but has no UploadId still fails, since parts sent under an empty id
    // would belong to no upload.
    if (uploadId_->empty()) {
        setStatus(ErrorCode::kQorOpError, S("InitiateMultipartUpload reply carries no upload id"));
    }
}

QorUploadPartRequest::QorUploadPartRequest(std::string label)
    : uploadIdName_(S("uploadId")),
      partNumberName_(S("partNumber")),
      uploadId_(S("")),
      label_(std::move(label)) {
    setMethod(PUT);
}

void QorUploadPartRequest::setUploadId(const StringPtr& id) {
    // The id is copied, so the stored value and the query parameter share one string that the
    // caller's later edits cannot change.
    uploadId_ = copyOf(id);
    setQueryParas(uploadIdName_, uploadId_);
}

void QorUploadPartRequest::setPartNum(int32_t n) {
    partNum_ = n;
    setQueryParas(partNumberName_, decimal(n));
}

void QorUploadPartResponse::parseXml(QorHeaderMap& headers) {
    // The ETag is kept as the header gives it, quotes included, unlike the copy reply, which
    // strips them; a missing header gives an empty string.
    etag_ = QorUtils::getHeaderStr(headers, "ETag", S(""));
}

QorUploadPartCopyRequest::QorUploadPartCopyRequest(std::string label)
    : copySourceName_(S("x-qor-copy-source")),
      copySourceRangeName_(S("x-qor-copy-source-range")),
      uploadIdName_(S("uploadId")),
      partNumberName_(S("partNumber")),
      ifMatchName_(S("x-qor-copy-source-if-match")),
      ifNoneMatchName_(S("x-qor-copy-source-if-none-match")),
      ifUnmodifiedSinceName_(S("x-qor-copy-source-if-unmodified-since")),
      ifModifiedSinceName_(S("x-qor-copy-source-if-modified-since")),
      srcBucket_(S("")),
      srcObject_(S("")),
      uploadId_(S("")),
      label_(std::move(label)),
      versionId_(S("")) {
    setMethod(PUT);
}

void QorUploadPartCopyRequest::setUploadId(const StringPtr& id) {
    // Unlike the upload-part setter, this shares the caller's string rather than copying it; only
    // a null becomes empty.
    uploadId_ = id ? id : S("");
    setQueryParas(uploadIdName_, uploadId_);
}

void QorUploadPartCopyRequest::setPartNumber(int32_t n) {
    partNumber_ = n;
    setQueryParas(partNumberName_, decimal(n));
}

void QorUploadPartCopyRequest::setRange(int64_t first, int64_t last) {
    first_ = first;
    last_ = last;
    // Both ends are inclusive: setRange(0, 1048575) sends "bytes=0-1048575", a part of 1048576
    // bytes.
    setHeader(copySourceRangeName_, std::make_shared<std::string>("bytes=" + std::to_string(first) +
                                                                  "-" + std::to_string(last)));
}

void QorUploadPartCopyRequest::prepareRequest() {
    // Source bucket and object are read only here, so they must be set before prepareRequest;
    // bucket "b" and key "k" give "/b/" followed by the encoded key.
    std::string value =
        "/" + (srcBucket_ ? *srcBucket_ : "") + "/" + *QorUtils::encodeCopySource(srcObject_);
    // An empty or null version id leaves the header naming the current version.
    if (versionId_ && !versionId_->empty()) value += "?versionId=" + *versionId_;
    setHeader(copySourceName_, std::make_shared<std::string>(std::move(value)));
}

void QorUploadPartCopyResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    if (!qor::readReplyOrFail(*this, body, "parseXml", "UploadPartCopy", doc, &root)) return;
    // The parsed time is multiplied by 1000 before it is stored.
    lastModifyTime_ =
        QorUtils::convertGMTtoTimeStamp(*QorUtils::getXmlNodeValue(root, "LastModified"),
                                        "%Y-%m-%dT%H:%M:%E*SZ") *
        1000;
    // Quotes are stripped so the value compares with ETags read elsewhere.
    etag_ = qor::stripEtagQuotes(QorUtils::getXmlNodeValue(root, "ETag"));
    if (etag_->empty()) setStatus(ErrorCode::kQorOpError, S("UploadPartCopy reply has no ETag"));
}

QorListMultipartUploadsRequest::QorListMultipartUploadsRequest(std::string label)
    : prefixName_(S("prefix")),
      keyMarkerName_(S("key-marker")),
      maxUploadsName_(S("max-uploads")),
      uploadIdMarkerName_(S("upload-id-marker")),
      uploadsName_(S("uploads")),
      delimiterName_(S("delimiter")),
      label_(std::move(label)),
      prefix_(S("")),
      keyMarker_(S("")),
      uploadIdMarker_(S("")),
      delimiter_(S("")) {
    setMethod(GET);
    // Listing uploads is a GET flagged by the empty "uploads" parameter; no max-uploads parameter
    // is sent unless setMaxUploads is called.
    setQueryParas(uploadsName_, S(""));
}

void QorListMultipartUploadsRequest::setPrefix(const StringPtr& v) {
    prefix_ = v;
    // The field keeps the caller's pointer, possibly null, while the query parameter gets a
    // non-null copy.
    setQueryParas(prefixName_, copyOf(v));
}
void QorListMultipartUploadsRequest::setDelimiter(const StringPtr& v) {
    delimiter_ = v;
    setQueryParas(delimiterName_, copyOf(v));
}
void QorListMultipartUploadsRequest::setKeyMarker(const StringPtr& v) {
    keyMarker_ = v;
    setQueryParas(keyMarkerName_, copyOf(v));
}
void QorListMultipartUploadsRequest::setUploadIdMarker(const StringPtr& v) {
    uploadIdMarker_ = v;
    setQueryParas(uploadIdMarkerName_, copyOf(v));
}
void QorListMultipartUploadsRequest::setMaxUploads(int32_t n) {
    maxUploads_ = n;
    setQueryParas(maxUploadsName_, decimal(n));
}

void QorListMultipartUploadsResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    if (!qor::readReplyOrFail(*this, body, "parseXml", "ListMultipartUploads", doc, &root)) return;
    bucket_ = QorUtils::getXmlNodeValue(root, "Bucket");
    keyMarker_ = QorUtils::getXmlNodeValue(root, "KeyMarker");
    uploadIdMarker_ = QorUtils::getXmlNodeValue(root, "UploadIdMarker");
    nextKeyMarker_ = QorUtils::getXmlNodeValue(root, "NextKeyMarker");
    nextUploadIdMarker_ = QorUtils::getXmlNodeValue(root, "NextUploadIdMarker");
    delimiter_ = QorUtils::getXmlNodeValue(root, "Delimiter");
    prefix_ = QorUtils::getXmlNodeValue(root, "Prefix");
    // Reset first so a missing or non-numeric MaxUploads leaves 0 rather than an earlier value; it
    // is only logged, not a failure.
    maxUploads_ = 0;
    if (!StrUtil::stoll(QorUtils::getXmlNodeValue(root, "MaxUploads"), maxUploads_)) {
        KLOG(INFO) << "parseXml cannot parse maxUploads";
    }
    truncated_ = QorUtils::getTruncatedFromXml(root);
    // uploadList_ is not cleared here, so this count marks where this page's entries begin; only
    // those may supply the fallback marker.
    const size_t before = uploadList_.size();
    QorUtils::getUploadList(root, uploadList_);
    QorUtils::getCommonPrefix(root, commonPrefix_);
    if (truncated_ && nextKeyMarker_->empty()) {
        // A truncated page must say where the next one starts; without it, go on after the last
        // upload of this page, or fail rather than ask for the same page again.
        if (uploadList_.size() > before && uploadList_.back().getKey()) {
            // E.g. a truncated page listing uploads for keys "a" and "b", with no NextKeyMarker,
            // continues from "b" and b's upload id.
            nextKeyMarker_ = uploadList_.back().getKey();
            nextUploadIdMarker_ =
                uploadList_.back().getUploadId() ? uploadList_.back().getUploadId() : S("");
        } else {
            setStatus(ErrorCode::kQorOpError,
                      S("ListMultipartUploads page is truncated but names no next marker"));
        }
    }
}

QorCompleteMultipartUploadRequest::QorCompleteMultipartUploadRequest(std::string label)
    : label_(std::move(label)), uploadIdName_(S("uploadId")), uploadId_(S("")) {
    setMethod(POST);
}

void QorCompleteMultipartUploadRequest::prepareRequest() {
    // Upload id and part list are read only here, so setUploadId and setParts must come first.
    setQueryParas(uploadIdName_, uploadId_);
    setBody(
        QorUtils::buildMultipartsObjectsXml(parts_ ? parts_ : std::make_shared<QorPartInfoList>()));
}

void QorCompleteMultipartUploadResponse::parseXml(QorHeaderMap& headers) {
    // The version id comes from a header; it is empty when the reply sends none.
    versionId_ = QorUtils::getHeaderStr(headers, "x-qor-version-id", S(""));
}

void QorCompleteMultipartUploadResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    if (!qor::readReplyOrFail(*this, body, "parseXml", "CompleteMultipartUpload", doc, &root))
        return;
    bucket_ = QorUtils::getXmlNodeValue(root, "Bucket");
    object_ = QorUtils::getXmlNodeValue(root, "Key");
    etag_ = qor::stripEtagQuotes(QorUtils::getXmlNodeValue(root, "ETag"));
    location_ = QorUtils::getXmlNodeValue(root, "Location");
}

QorAbortMultipartUploadRequest::QorAbortMultipartUploadRequest(std::string label)
    : label_(std::move(label)), uploadIdName_(S("uploadId")), uploadId_(S("")) {
    setMethod(DELETE);
}

// Stored only; the query parameter is set in prepareRequest, so an id set after that call is not
// sent.
void QorAbortMultipartUploadRequest::setUploadId(const StringPtr& id) { uploadId_ = copyOf(id); }

void QorAbortMultipartUploadRequest::prepareRequest() { setQueryParas(uploadIdName_, uploadId_); }

StringPtr qorMultipartEtag(const QorPartInfoList& parts) {
    std::string raw;
    for (const auto& p : parts) {
        auto etag = qor::stripEtagQuotes(p ? p->getPartEtag() : nullptr);
        // Any part whose unquoted ETag is not exactly 32 characters makes the whole result empty.
        if (!etag || etag->size() != 32) return S("");
        for (size_t i = 0; i < 32; i += 2) {
            int hi = hexValue((*etag)[i]);
            int lo = hexValue((*etag)[i + 1]);
            if (hi < 0 || lo < 0) return S("");
            // Each pair of hex digits becomes one byte, so every part adds 16 bytes to raw.
            raw.push_back(static_cast<char>(hi * 16 + lo));
        }
    }
    // The MD5 is taken over the concatenated binary digests, not over their hex text.
    auto digest = QorUtils::md5(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : *digest) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    // E.g. three parts with 32-digit ETags give 48 raw bytes, their MD5 as 32 lowercase hex
    // digits, then "-3"; an empty list gives the digest of zero bytes and "-0".
    return std::make_shared<std::string>(hex + "-" + std::to_string(parts.size()));
}
