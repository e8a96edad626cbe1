// The XML request bodies and reply readers of QorUtils, on rapidxml.
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <iterator>
#include <list>
#include <string>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/qor_records.h"
#include "qor/qor_utils.h"

namespace {

using Doc = rapidxml::xml_document<char>;

// The cctz pattern for listing times: %E*S accepts seconds with any fraction, and the Z is matched
// as a literal while the zone comes from utcZone.
constexpr const char* kListingTime = "%Y-%m-%dT%H:%M:%E*SZ";

// Copies the value of the first direct child with that name, using value_size so the copy does not
// depend on a terminator. A null node or missing child gives "".
std::string text(XmlNode* node, const char* name) {
    if (!node) return std::string();
    XmlNode* child = node->first_node(name);
    return child ? std::string(child->value(), child->value_size()) : std::string();
}

// Presence is tested apart from the value: "<Key/>" counts as present with empty text, so readers
// set the field to "" instead of leaving it unset.
bool has(XmlNode* node, const char* name) { return node && node->first_node(name); }

// Follows the same rule as getHeaderStr: "\"abc\"" gives abc, while "\"\"" and a lone quote stay
// as they are.
StringPtr unquoted(std::string v) {
    if (v.size() > 2 && v[0] == '"') v = v.substr(1, v.size() - 2);
    return std::make_shared<std::string>(std::move(v));
}

// Seconds times 1000; an unparsable time logs a warning and gives 0.
int64_t listingTime(XmlNode* node) {
    return QorUtils::convertGMTtoTimeStamp(text(node, "LastModified"), kListingTime) * 1000;
}

int64_t size(XmlNode* node) {
    auto t = std::make_shared<std::string>(text(node, "Size"));
    int64_t v = 0;
    // An empty or non-numeric Size is logged and read as 0.
    if (!StrUtil::stoll(t, v)) {
        KLOG(ERROR) << "parse size failed " << *t;
        return 0;
    }
    return v;
}

XmlNode* newDocument(Doc& doc, const char* root) {
    // The declaration carries only a version attribute, so it prints as <?xml version="1.0"?> with
    // no encoding.
    XmlNode* decl = doc.allocate_node(rapidxml::node_declaration);
    decl->append_attribute(doc.allocate_attribute("version", "1.0"));
    doc.append_node(decl);
    XmlNode* r = doc.allocate_node(rapidxml::node_element, root);
    doc.append_node(r);
    return r;
}

void child(Doc& doc, XmlNode* parent, const char* name, const std::string& value) {
    // rapidxml keeps pointers to the name and the value instead of copying them, so the value must
    // stay alive until newXmlBuff has printed the document. A name size of 0 lets rapidxml measure
    // the NUL-terminated literal.
    parent->append_node(
        doc.allocate_node(rapidxml::node_element, name, value.c_str(), 0, value.size()));
}

}  // namespace

StringPtr QorUtils::newXmlBuff(rapidxml::xml_document<char>* doc) {
    auto out = std::make_shared<std::string>();
    if (!doc) return out;
    // print_no_indenting leaves out indentation and line breaks, so the body comes out as a single
    // line.
    rapidxml::print(std::back_inserter(*out), *doc, rapidxml::print_no_indenting);
    return out;
}

StringPtr QorUtils::buildMultipartsObjectsXml(const std::shared_ptr<QorPartInfoList>& parts) {
    Doc doc;
    XmlNode* root = newDocument(doc, "CompleteMultipartUpload");
    // A std::list is used because its elements never move when another is added; a vector could
    // relocate earlier strings and leave nodes pointing at freed text.
    std::list<std::string> numbers;  // texts must outlive the printing
    if (parts) {
        for (const auto& p : *parts) {
            // Null entries are skipped. A part without an ETag still gets a Part element holding
            // only its PartNumber.
            if (!p) continue;
            XmlNode* part = doc.allocate_node(rapidxml::node_element, "Part");
            numbers.push_back(std::to_string(p->getPartNum()));
            child(doc, part, "PartNumber", numbers.back());
            const StringPtr etag = p->getPartEtag();
            if (etag && !etag->empty()) child(doc, part, "ETag", *etag);
            root->append_node(part);
        }
    }
    return newXmlBuff(&doc);
}

StringPtr QorUtils::buildDeleteMultipleObjectsXml(const std::shared_ptr<ObjectSummaryList>& list,
                                                  bool withVersions, const char* quiet) {
    Doc doc;
    XmlNode* root = newDocument(doc, "Delete");
    // A null quiet still writes an empty Quiet element. quietText lives until the document is
    // printed at the end.
    const std::string quietText = quiet ? quiet : "";
    child(doc, root, "Quiet", quietText);
    if (list) {
        for (const auto& s : *list) {
            if (!s) continue;
            XmlNode* object = doc.allocate_node(rapidxml::node_element, "Object");
            // An entry without a key still adds an empty Object element. Version ids are written
            // only when withVersions is set, so one list can serve either kind of delete.
            if (s->getKey() && !s->getKey()->empty()) child(doc, object, "Key", *s->getKey());
            if (withVersions && s->getVersionId() && !s->getVersionId()->empty()) {
                child(doc, object, "VersionId", *s->getVersionId());
            }
            root->append_node(object);
        }
    }
    return newXmlBuff(&doc);
}

StringPtr QorUtils::buildBatchCopyObjectsXml(const std::shared_ptr<StringPtrPairMap>& keys) {
    Doc doc;
    XmlNode* root = newDocument(doc, "Copy");
    if (keys) {
        // This is unordered_map iteration, so the Object elements follow hash order, not insertion
        // order.
        for (const auto& [source, target] : *keys) {
            XmlNode* object = doc.allocate_node(rapidxml::node_element, "Object");
            if (source && !source->empty()) child(doc, object, "SourceKey", *source);
            if (target && !target->empty()) child(doc, object, "TargetKey", *target);
            root->append_node(object);
        }
    }
    return newXmlBuff(&doc);
}

void QorUtils::getObjectList(XmlNode* node, const std::shared_ptr<ObjectSummaryList>& list) {
    if (!node) return;
    // Reads only direct children named Contents, in document order. Fields an entry lacks keep
    // their ObjectSummary defaults.
    for (XmlNode* c = node->first_node("Contents"); c; c = c->next_sibling("Contents")) {
        auto s = std::make_shared<ObjectSummary>();
        if (has(c, "Key")) s->setKey(std::make_shared<std::string>(text(c, "Key")));
        if (has(c, "ETag")) s->setEtag(unquoted(text(c, "ETag")));
        if (has(c, "Type")) s->setType(std::make_shared<std::string>(text(c, "Type")));
        if (has(c, "LastModified")) s->setLastModified(listingTime(c));
        if (has(c, "Size")) s->setSize(size(c));
        if (has(c, "StorageClass")) {
            s->setStorageClass(std::make_shared<std::string>(text(c, "StorageClass")));
        }
        if (XmlNode* owner = c->first_node("Owner")) {
            if (has(owner, "ID")) s->setOwnerId(std::make_shared<std::string>(text(owner, "ID")));
            if (has(owner, "DisplayName")) {
                s->setOwnerDisplayName(std::make_shared<std::string>(text(owner, "DisplayName")));
            }
        }
        if (has(c, "RestoreInfo")) {
            const std::string info = text(c, "RestoreInfo");
            // "true" is tested first, so a text holding both words counts as in progress. A text
            // with neither word leaves the restore status unset.
            if (info.find("true") != std::string::npos) {
                s->setRestoreStatus(RESTORE_IN_PROGRESS);
            } else if (info.find("false") != std::string::npos) {
                s->setRestoreStatus(RESTORE_COMPLETED);
            }
        }
        list->push_back(s);
    }
}

void QorUtils::parseObjectSummaryCommonElements(XmlNode* node, std::shared_ptr<ObjectSummary>& s) {
    if (!node || !s) return;
    if (has(node, "Key")) s->setKey(std::make_shared<std::string>(text(node, "Key")));
    if (has(node, "VersionId")) {
        s->setVersionId(std::make_shared<std::string>(text(node, "VersionId")));
    }
    // Only exactly "true" sets IsLatest; "True" or "1" give false.
    if (has(node, "IsLatest")) s->setIsLatest(text(node, "IsLatest") == "true");
    if (has(node, "ETag")) s->setEtag(unquoted(text(node, "ETag")));
    if (has(node, "LastModified")) s->setLastModified(listingTime(node));
    if (has(node, "Size")) s->setSize(size(node));
    if (has(node, "StorageClass")) {
        s->setStorageClass(std::make_shared<std::string>(text(node, "StorageClass")));
    }
}

void QorUtils::getObjectListWithVersion(XmlNode* node,
                                        const std::shared_ptr<ObjectSummaryList>& list) {
    if (!node) return;
    for (XmlNode* v = node->first_node("Version"); v; v = v->next_sibling("Version")) {
        auto s = std::make_shared<ObjectSummary>();
        parseObjectSummaryCommonElements(v, s);
        list->push_back(s);
    }
}

void QorUtils::getObjectListWithDeleteMarker(XmlNode* node,
                                             const std::shared_ptr<ObjectSummaryList>& list) {
    if (!node) return;
    for (XmlNode* d = node->first_node("DeleteMarker"); d; d = d->next_sibling("DeleteMarker")) {
        auto s = std::make_shared<ObjectSummary>();
        // The flag is set before the shared fields are read, so every DeleteMarker entry carries
        // it even when it has no children.
        s->setIsDeleteMarker(true);
        parseObjectSummaryCommonElements(d, s);
        list->push_back(s);
    }
}

void QorUtils::getCommonPrefix(XmlNode* node, const StringPtrListPtr& list) {
    if (!node) return;
    for (XmlNode* p = node->first_node("CommonPrefixes"); p;
         p = p->next_sibling("CommonPrefixes")) {
        if (has(p, "Prefix")) list->push_back(std::make_shared<std::string>(text(p, "Prefix")));
    }
}

void QorUtils::getDeleteResult(XmlNode* node, const std::shared_ptr<QorDeleteResultList>& list) {
    if (!node) return;
    for (XmlNode* d = node->first_node("Deleted"); d; d = d->next_sibling("Deleted")) {
        auto r = std::make_shared<QorDeleteResult>();
        if (has(d, "Key")) r->setKey(std::make_shared<std::string>(text(d, "Key")));
        // Anything other than exactly "false", an empty element included, counts as a delete
        // marker.
        if (has(d, "DeleteMarker")) r->setDeleteMarker(text(d, "DeleteMarker") != "false");
        if (has(d, "DeleteMarkerVersionId")) {
            r->setDeleteMarkerVersionId(
                std::make_shared<std::string>(text(d, "DeleteMarkerVersionId")));
        }
        list->push_back(r);
    }
}

void QorUtils::getUploadList(XmlNode* node, std::vector<QorListUploadInfo>& list) {
    if (!node) return;
    for (XmlNode* u = node->first_node("Upload"); u; u = u->next_sibling("Upload")) {
        QorListUploadInfo info;
        if (has(u, "Key")) info.setKey(std::make_shared<std::string>(text(u, "Key")));
        // Upload ids are unquoted the same way ETags are.
        if (has(u, "UploadId")) info.setUploadId(unquoted(text(u, "UploadId")));
        if (has(u, "Initiated")) {
            info.setInitiated(std::make_shared<std::string>(text(u, "Initiated")));
        }
        if (has(u, "StorageClass")) {
            info.setStorageClass(std::make_shared<std::string>(text(u, "StorageClass")));
        }
        list.push_back(info);
    }
}

void QorUtils::parseBatchCopyList(XmlNode* node, std::vector<QorBatchCopySummary>& list,
                                  bool success) {
    if (!node) return;
    for (XmlNode* o = node->first_node("Object"); o; o = o->next_sibling("Object")) {
        QorBatchCopySummary s;
        if (has(o, "SourceKey"))
            s.setSourceKey(std::make_shared<std::string>(text(o, "SourceKey")));
        if (has(o, "TargetKey"))
            s.setTargetKey(std::make_shared<std::string>(text(o, "TargetKey")));
        // success decides which field is read: ETag only for the Success list and ErrorStatus only
        // for the Failed list. The other field is ignored even when present.
        if (success && has(o, "ETag")) s.setETag(unquoted(text(o, "ETag")));
        if (!success && has(o, "ErrorStatus")) {
            s.setErrorStatus(std::make_shared<std::string>(text(o, "ErrorStatus")));
        }
        list.push_back(s);
    }
}

void QorUtils::getBatchCopySuccessList(XmlNode* root, std::vector<QorBatchCopySummary>& list) {
    // Only the first Success child of root is read; when there is none, nothing is added.
    if (root) parseBatchCopyList(root->first_node("Success"), list, true);
}

void QorUtils::getBatchCopyFailedList(XmlNode* root, std::vector<QorBatchCopySummary>& list) {
    if (root) parseBatchCopyList(root->first_node("Failed"), list, false);
}

bool QorUtils::getTruncatedFromXml(XmlNode* node) {
    // A missing flag or a null node means not truncated. Any text other than exactly "false", even
    // an empty one, means truncated.
    if (!has(node, "IsTruncated")) return false;
    return text(node, "IsTruncated") != "false";
}

StringPtr QorUtils::getXmlNodeValue(XmlNode* node, const char* name) {
    // Never null: a missing node or child gives an empty string, the same as an empty element.
    return std::make_shared<std::string>(text(node, name));
}
