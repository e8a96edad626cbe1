/*
 * Builds the HTTP requests for single-object operations (get, head, put, copy, delete) and the
 * bucket-location query, and reads their replies. Each request constructor sets the method, and
 * its setters turn options into headers or query parameters on the base request. Each response's
 * parseXml reads the reply headers, or for bucket location the body text. The get response then
 * checks the body length in parseBody, and the copy response inspects its XML body. Mismatched or
 * error-carrying replies are turned into failures of the base status through failReply rather than
 * being returned as data.
 */
#include "s3/model/base/s3_object_operations.h"

#include <rapidxml/rapidxml.hpp>

#include <sstream>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "rpc/iobuf.h"
#include "s3/common/s3_constants.h"
#include "s3/common/s3_utils.h"
#include "s3/model/s3_xml_reply.h"

namespace {

// For example, (0, 99) gives "bytes=0-99", which asks for the first 100 bytes because the end is
// inclusive.
std::string rangeText(int64_t first, int64_t last) {
    std::ostringstream out;
    out << "bytes=" << first << "-" << last;
    return out.str();
}

}  // namespace

// --- get ---

S3GetObjectRequest::S3GetObjectRequest(const std::string& label) : label_(label) {
    setMethod(S3_GET);
    // Without a range, the reply is object data of unknown length, so the transport accepts it
    // even above its maximum body size.
    setReplyDataBytes(kWholeObject);
}

void S3GetObjectRequest::setRange(int64_t first, int64_t last) {
    rangeFirst_ = first;
    rangeLast_ = last;
    // Given (100, 199), this expects 199 - 100 + 1 = 100 bytes. A negative first, or last < first,
    // falls back to kWholeObject, but the Range header is still sent as given.
    setReplyDataBytes(last >= first && first >= 0 ? last - first + 1 : kWholeObject);
    setHeader("Range", std::make_shared<std::string>(rangeText(first, last)));
}

void S3GetObjectResponse::parseXml(HeaderMap& headers) {
    size_ = S3Utils::getHeaderInt64(headers, "Content-Length");
    etag_ = S3Utils::getHeaderStr(headers, "ETag", S(""));
    versionId_ = S3Utils::getHeaderStr(headers, "x-amz-version-id", S(""));
}

void S3GetObjectResponse::parseBody(const std::shared_ptr<rpc::IOBuf>& body) {
    // A null body counts as zero bytes.
    const size_t n = body ? body->size() : 0;
    // A Content-Length of zero or less means no length to check against, so any body is accepted.
    // Otherwise, 100 announced and 90 received fails here.
    if (size_ <= 0 || static_cast<int64_t>(n) == size_) {
        // A null body is replaced with an empty buffer, so a successful get never hands out null
        // data.
        objectData_ = body ? body : std::make_shared<rpc::IOBuf>();
        size_ = static_cast<int64_t>(n);
        // The response's own status length reports the bytes actually read.
        s3Status_->length = static_cast<int64_t>(n);
        return;
    }
    const std::string text = "S3 response length " + std::to_string(n) +
                             " does not equal to request length " + std::to_string(size_);
    failReply(ErrorCode::kInvalidArguments, text);
    KLOG(WARNING) << text;
}

// --- head ---

S3HeadObjectRequest::S3HeadObjectRequest(const std::string& label) : label_(label) {
    setMethod(S3_HEAD);
}

void S3HeadObjectResponse::parseXml(HeaderMap& headers) {
    size_ = S3Utils::getHeaderInt64(headers, "Content-Length");
    etag_ = S3Utils::getHeaderStr(headers, "ETag", S(""));
    modifyTime_ = S3Utils::getHeaderTimeStamp(headers, "Last-Modified");
    StringPtr restore = S3Utils::getHeaderStr(headers, "x-amz-restore", nullptr);
    // The header is absent, so no restore was ever requested.
    if (!restore) {
        restoreState_ = 0;
    } else {
        // "true" is checked first, so a header holding both words counts as restoring (bit 1).
        // "false" sets bit 2, which isRestoreCompleted tests.
        if (restore->find("true") != std::string::npos) {
            restoreState_ |= 1;
        } else if (restore->find("false") != std::string::npos) {
            restoreState_ |= 2;
        }
    }
    // With no storage-class header, the object is taken to be of the standard class.
    storageClass_ =
        S3Utils::getHeaderStr(headers, *S3_STORAGE_CLASS_KEY, S3_STORAGE_CLASS_STANDARD);
    checksumCrc32_ = S3Utils::getHeaderStr(headers, *S3_CHECKSUM_CRC32_KEY, S(""));
}

bool S3HeadObjectResponse::isArchive() const {
    return storageClass_ && *storageClass_ == *S3_STORAGE_CLASS_ARCHIVE;
}

// --- put ---

S3PutObjectRequest::S3PutObjectRequest(const std::string& label) : label_(label) {
    setMethod(S3_PUT);
    // Every put is sent as application/octet-stream.
    setHeader(contentTypeHeader, std::make_shared<std::string>(contentType_));
}

void S3PutObjectRequest::setChecksum(const StringPtr& checksum) {
    checksum_ = checksum;
    // A null or empty value leaves any earlier header in place.
    if (!StrUtil::isEmpty(checksum)) setHeader(*S3_CHECKSUM_CRC32_KEY, checksum);
}

void S3PutObjectRequest::setStorageClass(const StringPtr& storageClass) {
    storageClass_ = storageClass;
    if (!StrUtil::isEmpty(storageClass)) setHeader(*S3_STORAGE_CLASS_KEY, storageClass);
}

void S3PutObjectResponse::parseXml(HeaderMap& headers) {
    etag_ = S3Utils::getHeaderStr(headers, "ETag", S(""));
}

// --- copy ---

S3CopyObjectRequest::S3CopyObjectRequest(const std::string& label) : label_(label) {
    setMethod(S3_PUT);
}

void S3CopyObjectRequest::setStorageClass(const StringPtr& storageClass) {
    storageClass_ = storageClass;
    if (!StrUtil::isEmpty(storageClass)) setHeader(*S3_STORAGE_CLASS_KEY, storageClass);
}

void S3CopyObjectRequest::prepareRequest() {
    // A null source key is treated as empty. The encoder returns null when the key is too long to
    // encode whole.
    StringPtr encoded = S3Utils::encodeCopySource(srcObject_ ? srcObject_ : S(""));
    if (!encoded) {
        refuse(ErrorCode::kInvalidArguments, "S3 copy source longer than 1024 characters");
        return;
    }
    // For example, bucket "src" and encoded key "a%20b" give "/src/a%20b". A null bucket leaves
    // "//a%20b".
    setHeader(copySourceHeader_, std::make_shared<std::string>(
                                     "/" + (srcBucket_ ? *srcBucket_ : "") + "/" + *encoded));
}

void S3CopyObjectResponse::parseXml(HeaderMap& headers) {
    size_ = S3Utils::getHeaderInt64(headers, "Content-Length");
    etag_ = S3Utils::getHeaderStr(headers, "ETag", S(""));
    checksumCrc32_ = S3Utils::getHeaderStr(headers, *S3_CHECKSUM_CRC32_KEY, S(""));
    // The result is the body's <CopyObjectResult>. A copy can fail after its 200 status went
    // out (the body then is an <Error> document); any other body is no copy result either.
    std::string body = getRespBodyText();
    S3XmlDocument doc;
    bool parsed = false;
    // root is null when the body is unreadable or has no root element; parsed tells these two
    // cases apart in the message below.
    S3XmlNode* root = parseS3XmlReply(body, doc, &parsed);
    std::string error;
    // This is checked before the root name, because a failed copy's body can still arrive under a
    // 200 status.
    if (isS3ErrorDocument(root, &error)) {
        failReply(ErrorCode::kQorOpError, "S3 copy failed: " + error);
        return;
    }
    if (root == nullptr || std::string(root->name(), root->name_size()) != "CopyObjectResult") {
        failReply(ErrorCode::kQorOpError,
                  parsed ? "S3 copy reply is not a CopyObjectResult" : "S3 copy reply unreadable");
        return;
    }
    // The header ETag wins. It defaults to an empty string, so the body's <ETag> is used only when
    // the header is missing or empty.
    if (etag_->empty()) etag_ = S3Utils::getXmlNodeValue(root, "ETag");
    if (!etag_ || etag_->empty()) failReply(ErrorCode::kQorOpError, "S3 copy reply without ETag");
}

// --- delete ---

S3DeleteObjectRequest::S3DeleteObjectRequest(const std::string& label) : label_(label) {
    setMethod(S3_DELETE);
}

void S3DeleteObjectRequest::setVersionId(const StringPtr& versionId) {
    // A null or empty id deletes without a version query, which targets the current object.
    if (!StrUtil::isEmpty(versionId)) setQueryParas("versionId", versionId);
}

void S3DeleteObjectResponse::parseXml(HeaderMap& headers) {
    deleteMarker_ = S3Utils::getHeaderBool(headers, "x-amz-delete-marker");
    versionId_ = S3Utils::getHeaderStr(headers, "x-amz-version-id", S(""));
}

// --- bucket location ---

S3GetBucketLocationRequest::S3GetBucketLocationRequest(const std::string& label) : label_(label) {
    setMethod(S3_GET);
    // An empty value makes the query string "?location" with no "=", because query_paras_to_str
    // omits the "=" for empty values.
    setQueryParas(locationKey_, S(""));
}

void S3GetBucketLocationResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    bool parsed = false;
    S3XmlNode* root = parseS3XmlReply(body, doc, &parsed);
    // An unreadable body leaves location_ as its initial empty string rather than defaulting to a
    // region.
    if (!parsed) return;
    // A readable body without a root element also yields empty text, and so maps to us-east-1.
    std::string text = root ? std::string(root->value(), root->value_size()) : std::string();
    // Buckets of the store's first region report no location; requests to them are signed for
    // us-east-1.
    if (text.empty()) text = "us-east-1";
    location_ = std::make_shared<std::string>(text);
}
