/*
 * Builds the object-listing and version-listing requests and parses their XML replies. Each
 * request setter stores its value and writes the matching query parameter, so the query always
 * follows the fields. Parsing adds each page's entries and prefixes to lists that clear() empties,
 * and reads the next marker. When a truncated page names no next marker, the marker is taken from
 * the page itself or the status is set to failure, so a truncated page never comes back with an
 * empty next marker and a success status.
 */
#include "qor/model/qor_list_requests.h"

#include <algorithm>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/model/qor_reply_xml.h"

namespace {

// The greatest key of a page's entries and prefixes: where a page without a next marker ends.
StringPtr lastNameOfPage(const ObjectSummaryList& objects, size_t objectsBefore,
                         const StringPtrList& prefixes, size_t prefixesBefore) {
    // Only entries from index objectsBefore and prefixesBefore onward belong to this page. Null
    // and empty names are skipped, comparison is plain string order, and null comes back when the
    // page has no usable name. Example: objects a/1 and a/3 with prefix a/2/ give a/3.
    StringPtr last;
    for (size_t i = objectsBefore; i < objects.size(); ++i) {
        const auto& k = objects[i]->getKey();
        if (k && !k->empty() && (!last || *k > *last)) last = k;
    }
    for (size_t i = prefixesBefore; i < prefixes.size(); ++i) {
        const auto& k = prefixes[i];
        if (k && !k->empty() && (!last || *k > *last)) last = k;
    }
    return last;
}

const StringPtr kTruncatedWithoutMarker =
    std::make_shared<std::string>("listing page is truncated but names no next marker");

}  // namespace

// Starts with an empty prefix, delimiter and marker; nothing goes into the query until a setter
// runs.
QorListObjectsRequest::QorListObjectsRequest(std::string label)
    : prefixName_(S("prefix")),
      delimiterName_(S("delimiter")),
      markerName_(S("marker")),
      maxKeysName_(S("max-keys")),
      versionsName_(S("versions")),
      label_(std::move(label)),
      prefix_(S("")),
      delimiter_(S("")),
      marker_(S("")) {
    setMethod(GET);
}

void QorListObjectsRequest::setPrefix(const StringPtr& v) {
    prefix_ = v;
    setQueryParas(prefixName_, v);
}
void QorListObjectsRequest::setDelimter(const StringPtr& v) {
    delimiter_ = v;
    setQueryParas(delimiterName_, v);
}
void QorListObjectsRequest::setMarker(const StringPtr& v) {
    marker_ = v;
    setQueryParas(markerName_, v);
}
void QorListObjectsRequest::setMaxKeys(int32_t n) {
    maxKeys_ = n;
    // The count goes into the query as decimal text: 1000 becomes "1000".
    setQueryParas(maxKeysName_, S(std::to_string(n)));
}
// Adds versions with an empty value; no call shown here removes it again.
void QorListObjectsRequest::setVersions() { setQueryParas(versionsName_, S("")); }

QorListObjectsResponse::QorListObjectsResponse()
    : objectList_(std::make_shared<ObjectSummaryList>()),
      commonPrefix_(std::make_shared<StringPtrList>()) {}

// Only the two lists and the next marker are reset. truncated_, marker_ and the other reply fields
// keep the last page's values until the next parse overwrites them.
void QorListObjectsResponse::clear() {
    objectList_->clear();
    commonPrefix_->clear();
    nextMarker_ = S("");
}

void QorListObjectsResponse::parseXml(std::string& body) { parse(body, "parseXml", false); }

// Version entries and delete-marker entries both go into the one object list.
void QorListObjectsResponse::parseVersionsXml(std::string& body) {
    parse(body, "parseVersionsXml", true);
}

void QorListObjectsResponse::parse(std::string& body, const char* fn, bool versions) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    // A reply that fails to read leaves every field as the previous parse set it.
    if (!qor::readReplyOrFail(*this, body, fn, "listing", doc, &root)) return;
    bucket_ = QorUtils::getXmlNodeValue(root, "Name");
    prefix_ = QorUtils::getXmlNodeValue(root, "Prefix");
    marker_ = QorUtils::getXmlNodeValue(root, "Marker");
    // Reset first so the previous page's value is not kept; an unreadable MaxKeys is only logged
    // and does not change the status.
    maxKeys_ = 0;
    if (!StrUtil::stoll(QorUtils::getXmlNodeValue(root, "MaxKeys"), maxKeys_)) {
        KLOG(INFO) << fn << " cannot parse maxKeys";
    }
    delimiter_ = QorUtils::getXmlNodeValue(root, "Delimiter");
    encodingType_ = QorUtils::getXmlNodeValue(root, "EncodingType");
    truncated_ = QorUtils::getTruncatedFromXml(root);
    nextMarker_ = QorUtils::getXmlNodeValue(root, "NextMarker");
    // The lists may already hold earlier pages; recording these sizes lets the fallback below look
    // only at this page's entries.
    const size_t objectsBefore = objectList_->size();
    const size_t prefixesBefore = commonPrefix_->size();
    if (versions) {
        QorUtils::getObjectListWithVersion(root, objectList_);
        // Versions are added before delete markers, so the list order is not the reply order.
        QorUtils::getObjectListWithDeleteMarker(root, objectList_);
    } else {
        QorUtils::getObjectList(root, objectList_);
    }
    QorUtils::getCommonPrefix(root, commonPrefix_);
    // The next marker must move past the marker this page started from, or a caller would ask for
    // the same page again. Example: marker a/2 with names a/3 and a/5 gives a/5. An empty page, or
    // one whose greatest name is not above a/2, fails with kQorOpError. A null reply marker sets
    // no lower bound.
    if (truncated_ && nextMarker_->empty()) {
        auto last = lastNameOfPage(*objectList_, objectsBefore, *commonPrefix_, prefixesBefore);
        if (last && (!marker_ || *last > *marker_)) {
            nextMarker_ = last;
        } else {
            setStatus(ErrorCode::kQorOpError, kTruncatedWithoutMarker);
        }
    }
}

// Follows the same scheme as the object listing, with a key marker and a version-id marker in
// place of the single marker.
QorListObjectVersionsRequest::QorListObjectVersionsRequest(std::string label)
    : prefixName_(S("prefix")),
      delimiterName_(S("delimiter")),
      keyMarkerName_(S("key-marker")),
      versionIdMarkerName_(S("version-id-marker")),
      maxKeysName_(S("max-keys")),
      versionsName_(S("versions")),
      label_(std::move(label)),
      prefix_(S("")),
      delimiter_(S("")),
      keyMarker_(S("")),
      versionIdMarker_(S("")) {
    setMethod(GET);
}

void QorListObjectVersionsRequest::setPrefix(const StringPtr& v) {
    prefix_ = v;
    setQueryParas(prefixName_, v);
}
void QorListObjectVersionsRequest::setDelimiter(const StringPtr& v) {
    delimiter_ = v;
    setQueryParas(delimiterName_, v);
}
void QorListObjectVersionsRequest::setKeyMarker(const StringPtr& v) {
    keyMarker_ = v;
    setQueryParas(keyMarkerName_, v);
}
void QorListObjectVersionsRequest::setVersionIdMarker(const StringPtr& v) {
    versionIdMarker_ = v;
    setQueryParas(versionIdMarkerName_, v);
}
void QorListObjectVersionsRequest::setMaxKeys(int32_t n) {
    maxKeys_ = n;
    setQueryParas(maxKeysName_, S(std::to_string(n)));
}
void QorListObjectVersionsRequest::setVersions() { setQueryParas(versionsName_, S("")); }

QorListObjectVersionsResponse::QorListObjectVersionsResponse()
    : objectList_(std::make_shared<ObjectSummaryList>()),
      commonPrefix_(std::make_shared<StringPtrList>()) {}

// Resetting here does what member destruction would do anyway.
QorListObjectVersionsResponse::~QorListObjectVersionsResponse() {
    objectList_.reset();
    commonPrefix_.reset();
}

// Both next markers are reset together, so neither is left over from the last listing.
void QorListObjectVersionsResponse::clear() {
    objectList_->clear();
    commonPrefix_->clear();
    nextKeyMarker_ = S("");
    nextVersionIdMarker_ = S("");
}

void QorListObjectVersionsResponse::parseXml(std::string& body) {
    qor::XmlDocument doc;
    XmlNode* root = nullptr;
    if (!qor::readReplyOrFail(*this, body, "parseXml", "listing", doc, &root)) return;
    // Unlike the object listing, this reads no name, prefix or max-keys fields: only truncation,
    // the two next markers and the entries.
    truncated_ = QorUtils::getTruncatedFromXml(root);
    nextVersionIdMarker_ = QorUtils::getXmlNodeValue(root, "NextVersionIdMarker");
    nextKeyMarker_ = QorUtils::getXmlNodeValue(root, "NextKeyMarker");
    const size_t before = objectList_->size();
    QorUtils::getObjectListWithVersion(root, objectList_);
    QorUtils::getObjectListWithDeleteMarker(root, objectList_);
    QorUtils::getCommonPrefix(root, commonPrefix_);
    if (truncated_ && nextKeyMarker_->empty()) {
        // The entry listed last in the reply, whichever of the two lists holds it, is where the
        // next page starts.
        XmlNode* lastEntry = nullptr;
        // Walks the root's direct children in reply order, so the last Version or DeleteMarker in
        // the reply wins even though the list holds versions before delete markers.
        if (root) {
            for (XmlNode* n = root->first_node(); n; n = n->next_sibling()) {
                std::string name(n->name(), n->name_size());
                if (name == "Version" || name == "DeleteMarker") lastEntry = n;
            }
        }
        // Falls back only when this page added at least one entry and the last entry names a key.
        // Its version id is taken as it is, including when empty. Otherwise the status becomes
        // kQorOpError.
        if (lastEntry && objectList_->size() > before &&
            !QorUtils::getXmlNodeValue(lastEntry, "Key")->empty()) {
            nextKeyMarker_ = QorUtils::getXmlNodeValue(lastEntry, "Key");
            nextVersionIdMarker_ = QorUtils::getXmlNodeValue(lastEntry, "VersionId");
        } else {
            setStatus(ErrorCode::kQorOpError, kTruncatedWithoutMarker);
        }
    }
}
