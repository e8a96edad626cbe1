/*
 * Builds the query strings of the ListObjects and ListObjectVersions requests and reads their XML
 * pages into response fields. Both responses share one helper that turns an unreadable, rootless
 * or <Error> reply into a failed response instead of an empty page. Each request setter stores its
 * value and places the matching query parameter at once. A ListObjects caller parses a page, takes
 * nextPageMarker() as the next marker, and checks markerAdvances against the previous marker
 * before asking for another page.
 */
#include "s3/model/base/s3_list_operations.h"

#include <rapidxml/rapidxml.hpp>

#include <cstdio>

#include "common/error_msg.h"
#include "common/str_util.h"
#include "s3/model/s3_records.h"
#include "s3/model/s3_xml_reply.h"

namespace {

// Maps null to a fresh empty string, so the versions setters below always place their parameter,
// with an empty value for null.
StringPtr orEmpty(const StringPtr& s) { return s ? s : std::make_shared<std::string>(); }

// The root of a listing page, or null after failing the response.
S3XmlNode* listingRoot(S3AbstractHttpResponse& response, std::string& body, S3XmlDocument& doc) {
    // Set by the parser, it tells text that did not parse apart from a parsed document with no
    // root, which picks between the two failure messages.
    bool parsed = false;
    S3XmlNode* root = parseS3XmlReply(body, doc, &parsed);
    std::string error;
    if (root == nullptr) {
        response.failReply(ErrorCode::kQorOpError,
                           parsed ? "S3 listing without a result" : "S3 listing unreadable");
        return nullptr;
    }
    // Checked only after the null case, since an <Error> document parses with a root of its own.
    if (isS3ErrorDocument(root, &error)) {
        response.failReply(ErrorCode::kQorOpError, "S3 listing error: " + error);
        return nullptr;
    }
    return root;
}

}  // namespace

// --- ListObjects ---

S3ListObjectsRequest::S3ListObjectsRequest(const std::string& label) : label_(label) {
    setMethod(S3_GET);
}

void S3ListObjectsRequest::setPrefix(const StringPtr& prefix) {
    prefix_ = prefix;
    // An empty prefix leaves no "prefix" parameter at all, unlike the versions request, which
    // always places one.
    if (!StrUtil::isEmpty(prefix)) setQueryParas("prefix", prefix);
}

void S3ListObjectsRequest::setDelimter(const StringPtr& delimiter) {
    delimiter_ = delimiter;
    if (!StrUtil::isEmpty(delimiter)) setQueryParas("delimiter", delimiter);
}

void S3ListObjectsRequest::setMarker(const StringPtr& marker) {
    marker_ = marker;
    if (!StrUtil::isEmpty(marker)) setQueryParas("marker", marker);
}

void S3ListObjectsRequest::setMaxKeys(int maxKeys) {
    maxKeys_ = maxKeys;
    // Always placed, zero or negative included, as decimal text.
    setQueryParas("max-keys", S(std::to_string(maxKeys)));
}

void S3ListObjectsResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    S3XmlNode* root = listingRoot(*this, body, doc);
    if (root == nullptr) return;
    truncated_ = S3Utils::getTruncatedFromXml(root);
    nextMarker_ = S3Utils::getXmlNodeValue(root, "NextMarker");
    // Entries are appended to objects_ and prefixes_, so a response reused for another page needs
    // clear() first, or getSize() and nextPageMarker() mix both pages.
    S3Utils::getObjectList(root, objects_);
    S3Utils::getCommonPrefix(root, prefixes_);
}

void S3ListObjectsResponse::clear() {
    objects_->clear();
    prefixes_->clear();
    // A fresh empty string replaces the marker rather than clearing it in place, so a pointer
    // already returned by getNextMarker() keeps its text.
    nextMarker_ = std::make_shared<std::string>();
}

StringPtr S3ListObjectsResponse::nextPageMarker() const {
    // Starts empty so that, without NextMarker, the greater of the last key and the last common
    // prefix wins by byte order; e.g. last key "a/x" and last prefix "b/" give "b/".
    StringPtr last = std::make_shared<std::string>();
    if (!StrUtil::isEmpty(nextMarker_)) {
        last = nextMarker_;
    } else {
        // A null key on the last summary is skipped rather than dereferenced.
        if (!objects_->empty() && objects_->back()->getKey() &&
            *objects_->back()->getKey() > *last) {
            last = objects_->back()->getKey();
        }
        if (!prefixes_->empty() && prefixes_->back() && *prefixes_->back() > *last) {
            last = prefixes_->back();
        }
    }
    // A marker that is a common prefix must skip every key under it, or some stores group
    // those keys into the same prefix again on the next page: the prefix with its last byte
    // raised sorts after all of them and before the next key outside.
    if (!last->empty() && !prefixes_->empty() && prefixes_->back() && *last == *prefixes_->back() &&
        static_cast<unsigned char>(last->back()) < 0xFF) {
        // E.g. prefix "photos/" becomes "photos0" ('/' 0x2F raised to '0' 0x30), which sorts after
        // every "photos/..." key; a last byte of 0xFF cannot be raised without wrapping, so that
        // marker is returned unchanged.
        auto past = std::make_shared<std::string>(*last);
        past->back() = static_cast<char>(static_cast<unsigned char>(past->back()) + 1);
        return past;
    }
    return last;
}

bool S3ListObjectsResponse::markerAdvances(const StringPtr& previous, const StringPtr& next) {
    // A null previous counts as the first page, so any non-empty next advances; an empty next
    // never does, so a page that yields no marker ends paging.
    return !StrUtil::isEmpty(next) && (!previous || *next > *previous);
}

// --- ListObjectVersions ---

S3ListObjectVersionsRequest::S3ListObjectVersionsRequest(const std::string& label) : label_(label) {
    setMethod(S3_GET);
}

void S3ListObjectVersionsRequest::setPrefix(const StringPtr& prefix) {
    prefix_ = prefix;
    // The parameter goes in even when empty, as a bare key; null becomes empty text.
    setQueryParas("prefix", orEmpty(prefix));
}

void S3ListObjectVersionsRequest::setDelimiter(const StringPtr& delimiter) {
    delimiter_ = delimiter;
    setQueryParas("delimiter", orEmpty(delimiter));
}

void S3ListObjectVersionsRequest::setKeyMarker(const StringPtr& marker) {
    keyMarker_ = marker;
    setQueryParas("key-marker", orEmpty(marker));
}

void S3ListObjectVersionsRequest::setVersionIdMarker(const StringPtr& marker) {
    versionIdMarker_ = marker;
    setQueryParas("version-id-marker", orEmpty(marker));
}

void S3ListObjectVersionsRequest::setMaxKeys(int maxKeys) {
    maxKeys_ = maxKeys;
    setQueryParas("max-keys", S(std::to_string(maxKeys)));
}

void S3ListObjectVersionsRequest::setVersions() {
    setQueryParas("versions", std::make_shared<std::string>());
}

void S3ListObjectVersionsResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    S3XmlNode* root = listingRoot(*this, body, doc);
    if (root == nullptr) return;
    truncated_ = S3Utils::getTruncatedFromXml(root);
    nextVersionIdMarker_ = S3Utils::getXmlNodeValue(root, "NextVersionIdMarker");
    nextKeyMarker_ = S3Utils::getXmlNodeValue(root, "NextKeyMarker");
    S3Utils::getObjectListWithVersion(root, objects_);
    // Delete markers are appended after every version of the page, so one key's versions and
    // delete markers may sit apart in objects_.
    S3Utils::getObjectListWithDeleteMarker(root, objects_);
    S3Utils::getCommonPrefix(root, prefixes_);
}

void S3ListObjectVersionsResponse::clear() {
    objects_->clear();
    prefixes_->clear();
    // Both markers get fresh empty strings rather than being cleared in place, leaving pointers
    // already returned by the getters unchanged.
    nextKeyMarker_ = std::make_shared<std::string>();
    nextVersionIdMarker_ = std::make_shared<std::string>();
}
