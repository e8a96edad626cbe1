/*
 * Builds the create, upload-part, part-copy, complete, abort and list-uploads requests of a
 * multipart upload and reads their replies into response fields. Most setters store their value
 * and place a query parameter or header at once. The copy, complete and abort requests instead
 * place their copy-source header, upload id or XML body in prepareRequest, so their setters must
 * run before it. Part-copy and complete replies pass through readResult, which turns an <Error>
 * document into a failed response. The upload listing fails on a reply without a root and offers
 * nextPageMarkers and markersAdvance to drive paging.
 */
#include "s3/model/base/s3_multipart_operations.h"

#include <rapidxml/rapidxml.hpp>

#include <cstdio>
#include <sstream>

#include "common/error_msg.h"
#include "s3/common/s3_constants.h"
#include "s3/model/s3_xml_reply.h"

namespace {

// Always returns a new string, so the stored value no longer shares the caller's pointer, and
// later edits through that pointer do not reach the request.
StringPtr copyOrEmpty(const StringPtr& s) {
    return std::make_shared<std::string>(s ? *s : std::string());
}

// Forms "/bucket/encodedKey", encoding only the key; a null bucket leaves the segment empty. When
// encodeCopySource returns null, *ok is false and the text is empty, which prepareRequest turns
// into a refusal.
std::string copySource(const StringPtr& bucket, const StringPtr& object, bool* ok) {
    StringPtr encoded =
        S3Utils::encodeCopySource(object ? object : std::make_shared<std::string>());
    *ok = encoded != nullptr;
    return encoded ? "/" + (bucket ? *bucket : "") + "/" + *encoded : std::string();
}

// Reads the root of a single-result reply; fails the response for an <Error> document.
S3XmlNode* readResult(S3AbstractHttpResponse& response, std::string& body, S3XmlDocument& doc) {
    S3XmlNode* root = parseS3XmlReply(body, doc);
    std::string error;
    if (isS3ErrorDocument(root, &error)) {
        response.failReply(ErrorCode::kQorOpError, "S3 reply error: " + error);
        return nullptr;
    }
    return root;
}

}  // namespace

// --- create ---

S3CreateMultipartUploadRequest::S3CreateMultipartUploadRequest(const std::string& label)
    : label_(label) {
    setMethod(S3_POST);
    // The bare "uploads" sub-resource is what makes this POST start a multipart upload.
    setQueryParas(uploadsKey_, std::make_shared<std::string>());
}

void S3CreateMultipartUploadRequest::setStorageClass(const StringPtr& storageClass) {
    storageClass_ = storageClass;
    // A null or empty class sends no header at all.
    if (storageClass && !storageClass->empty()) setHeader(*S3_STORAGE_CLASS_KEY, storageClass);
}

void S3CreateMultipartUploadRequest::setCheckSum(const StringPtr& checksum) {
    // Null becomes an empty header value, not a missing header.
    setHeader(*S3_CHECKSUM_CRC32_KEY, checksum ? checksum : std::make_shared<std::string>());
}

void S3CreateMultipartUploadResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    S3XmlNode* root = parseS3XmlReply(body, doc);
    bucket_ = S3Utils::getXmlNodeValue(root, "Bucket");
    object_ = S3Utils::getXmlNodeValue(root, "Key");
    uploadId_ = S3Utils::getXmlNodeValue(root, "UploadId");
}

// --- upload part ---

S3UploadPartRequest::S3UploadPartRequest(const std::string& label) : label_(label) {
    setMethod(S3_PUT);
}

void S3UploadPartRequest::setUploadId(const StringPtr& uploadId) {
    // The copy is stored first and then placed, so getUploadId() returns the same string that went
    // into the query.
    uploadId_ = copyOrEmpty(uploadId);
    setQueryParas(uploadIdKey_, uploadId_);
}

void S3UploadPartRequest::setPartNum(int partNum) {
    partNum_ = partNum;
    setQueryParas(partNumberKey_, S(std::to_string(partNum)));
}

void S3UploadPartResponse::parseXml(HeaderMap& headers) {
    // The ETag is read from the reply headers, not from a body; a missing header yields the empty
    // default passed here.
    etag_ = S3Utils::getHeaderStr(headers, "ETag", std::make_shared<std::string>());
}

// --- upload part copy ---

S3UploadPartCopyRequest::S3UploadPartCopyRequest(const std::string& label) : label_(label) {
    setMethod(S3_PUT);
}

void S3UploadPartCopyRequest::setUploadId(const StringPtr& uploadId) {
    uploadId_ = uploadId;
    // Unlike S3UploadPartRequest, the caller's pointer is kept as it is, null included, while the
    // query gets an empty string for null.
    setQueryParas(uploadIdKey_, uploadId ? uploadId : std::make_shared<std::string>());
}

void S3UploadPartCopyRequest::setPartNum(int partNum) {
    partNum_ = partNum;
    setQueryParas(partNumberKey_, S(std::to_string(partNum)));
}

void S3UploadPartCopyRequest::setRange(int64_t first, int64_t last) {
    rangeFirst_ = first;
    rangeLast_ = last;
    std::ostringstream text;
    // E.g. first 0 and last 5242879 give "bytes=0-5242879", the first 5 MiB, since last is
    // inclusive.
    text << "bytes=" << first << "-" << last;
    setHeader(copySourceRangeKey_, std::make_shared<std::string>(text.str()));
}

void S3UploadPartCopyRequest::prepareRequest() {
    bool ok = false;
    // Built here rather than in the setters, so setSrcBucket and setSrcObject may come in any
    // order before this call.
    const std::string source = copySource(srcBucket_, srcObject_, &ok);
    if (!ok) {
        // Returns before any copy-source header is set, so a refused request carries none.
        refuse(ErrorCode::kInvalidArguments, "S3 copy source longer than 1024 characters");
        return;
    }
    setHeader(copySourceKey_, std::make_shared<std::string>(source));
}

void S3UploadPartCopyResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    S3XmlNode* root = readResult(*this, body, doc);
    // On an <Error> reply or a missing root, the time and ETag keep their empty defaults.
    if (root == nullptr) return;
    lastModifyTime_ = S3Utils::getXmlNodeValue(root, "LastModified");
    etag_ = S3Utils::getXmlNodeValue(root, "ETag");
}

// --- complete ---

S3CompleteMultipartUploadRequest::S3CompleteMultipartUploadRequest(const std::string& label)
    : label_(label) {
    setMethod(S3_POST);
}

void S3CompleteMultipartUploadRequest::prepareRequest() {
    // The id and parts are read only here, so setUploadId and setParts must both come before
    // prepareRequest; a null id becomes an empty value.
    setQueryParas(uploadIdKey_, uploadId_ ? uploadId_ : std::make_shared<std::string>());
    // parts_ is held by pointer from setParts, so edits to that list up to this call show up in
    // the body.
    setBody(S3Utils::buildMultipartsObjectsXml(parts_));
}

void S3CompleteMultipartUploadResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    S3XmlNode* root = readResult(*this, body, doc);
    if (root == nullptr) return;
    location_ = S3Utils::getXmlNodeValue(root, "Location");
    bucket_ = S3Utils::getXmlNodeValue(root, "Bucket");
    object_ = S3Utils::getXmlNodeValue(root, "Key");
    etag_ = S3Utils::getXmlNodeValue(root, "ETag");
}

// --- abort ---

S3AbortMultipartUploadRequest::S3AbortMultipartUploadRequest(const std::string& label)
    : label_(label) {
    setMethod(S3_DELETE);
}

void S3AbortMultipartUploadRequest::setUploadId(const StringPtr& uploadId) {
    // Only stores the id; prepareRequest places it, so the last setUploadId before that call wins.
    uploadId_ = copyOrEmpty(uploadId);
}

void S3AbortMultipartUploadRequest::prepareRequest() { setQueryParas(uploadIdKey_, uploadId_); }

// --- list uploads ---

S3ListMultipartUploadsRequest::S3ListMultipartUploadsRequest(const std::string& label)
    : label_(label) {
    setMethod(S3_GET);
    // The bare "uploads" key turns this bucket GET into a listing of unfinished multipart uploads.
    setQueryParas(uploadsKey_, std::make_shared<std::string>());
}

void S3ListMultipartUploadsRequest::setPrefix(const StringPtr& prefix) {
    prefix_ = prefix;
    // Each of these setters always places its key, with an empty value for null.
    setQueryParas(prefixKey_, copyOrEmpty(prefix));
}

void S3ListMultipartUploadsRequest::setKeyMarker(const StringPtr& marker) {
    keyMarker_ = marker;
    setQueryParas(keyMarkerKey_, copyOrEmpty(marker));
}

void S3ListMultipartUploadsRequest::setUploadIdMarker(const StringPtr& marker) {
    uploadIdMarker_ = marker;
    setQueryParas(uploadIdMarkerKey_, copyOrEmpty(marker));
}

void S3ListMultipartUploadsRequest::setDelimiter(const StringPtr& delimiter) {
    delimiter_ = delimiter;
    setQueryParas(delimiterKey_, copyOrEmpty(delimiter));
}

void S3ListMultipartUploadsRequest::setMaxUploads(int maxUploads) {
    maxUploads_ = maxUploads;
    std::ostringstream text;
    text << maxUploads;
    setQueryParas(maxUploadsKey_, std::make_shared<std::string>(text.str()));
}

void S3ListMultipartUploadsResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    bool parsed = false;
    S3XmlNode* root = parseS3XmlReply(body, doc, &parsed);
    if (root == nullptr) {
        // An unreadable page must not pass for an empty last page.
        failReply(ErrorCode::kQorOpError,
                  parsed ? "S3 upload listing without a result" : "S3 upload listing unreadable");
        return;
    }
    truncated_ = S3Utils::getTruncatedFromXml(root);
    nextKeyMarker_ = S3Utils::getXmlNodeValue(root, "NextKeyMarker");
    nextUploadIdMarker_ = S3Utils::getXmlNodeValue(root, "NextUploadIdMarker");
    // Uploads are appended to uploads_ and nothing here empties it, so a reused response gathers
    // every page it parses.
    S3Utils::getUploadList(root, uploads_);
}

std::pair<StringPtr, StringPtr> S3ListMultipartUploadsResponse::nextPageMarkers() const {
    // The store's markers win when NextKeyMarker is non-empty; an empty page also returns them as
    // they are, possibly empty, which markersAdvance treats as the end.
    if (!nextKeyMarker_->empty() || uploads_.empty()) return {nextKeyMarker_, nextUploadIdMarker_};
    const S3ListUploadInfo& last = uploads_.back();
    // E.g. a last upload with key "a.bin" and id "u7" gives ("a.bin", "u7"); both are copied, so
    // the pair shares no strings with uploads_.
    return {copyOrEmpty(last.getKey()), copyOrEmpty(last.getUploadId())};
}

bool S3ListMultipartUploadsResponse::markersAdvance(const std::pair<StringPtr, StringPtr>& previous,
                                                    const std::pair<StringPtr, StringPtr>& next) {
    // Null and empty compare alike through this lambda.
    auto text = [](const StringPtr& s) { return s ? *s : std::string(); };
    if (text(next.first).empty()) return false;
    // A change in either marker counts as progress, since several uploads can share one key and
    // differ only by upload id; e.g. ("k","u1") after ("k","u0") advances.
    return text(next.first) != text(previous.first) || text(next.second) != text(previous.second);
}
