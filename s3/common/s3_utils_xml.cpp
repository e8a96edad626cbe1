// XML readers of listing replies, builders of request bodies and typed reply-header readers.
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <strings.h>

#include <iterator>
#include <string>
#include <vector>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "s3/common/s3_constants.h"
#include "s3/common/s3_utils.h"
#include "s3/model/s3_records.h"

namespace {

// The text is copied out of the parsed document, so the result outlives the document's buffer.
StringPtr textOf(S3XmlNode* node) {
    return std::make_shared<std::string>(node->value(), node->value_size());
}

// Drops surrounding double quotes from a text of more than two characters that starts with one.
void unquote(std::string& text) {
    // For example, "\"abc\"" becomes "abc", while "\"\"" (two characters) is left as it is.
    if (text.size() > 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
}

// Visits every direct child named `name`, in document order.
template <class Fn>
void forEachChild(S3XmlNode* root, const char* name, Fn fn) {
    // A null root visits nothing, so every list reader leaves its list unchanged.
    if (root == nullptr) return;
    for (S3XmlNode* n = root->first_node(name); n != nullptr; n = n->next_sibling(name)) fn(n);
}

// A missing Size element gives an empty text. When StrUtil::stoll reports failure, the failure is
// logged and the size is 0.
int64_t parseSize(S3XmlNode* entry) {
    StringPtr text = S3Utils::getXmlNodeValue(entry, "Size");
    int64_t size = 0;
    if (!StrUtil::stoll(text, size)) {
        KLOG(ERROR) << "parse size failed " << *text;
        return 0;
    }
    return size;
}

int64_t parseListTime(S3XmlNode* entry) {
    StringPtr text = S3Utils::getXmlNodeValue(entry, "LastModified");
    // The parser returns seconds, which are scaled to milliseconds. An unparsable time stays 0.
    return static_cast<int64_t>(S3Utils::convertGMTtoTimeStamp(*text, S3_LIST_MTIME_FORMAT)) * 1000;
}

S3XmlNode* addChild(S3XmlDocument& doc, S3XmlNode* parent, const char* name,
                    const std::string* text = nullptr) {
    // rapidxml stores the name and value pointers without copying them, so every text passed here
    // must stay alive until the document is printed.
    S3XmlNode* node =
        text ? doc.allocate_node(rapidxml::node_element, name, text->c_str(), 0, text->size())
             : doc.allocate_node(rapidxml::node_element, name);
    parent->append_node(node);
    return node;
}

// HTTP header names are case-insensitive: a store that writes "last-modified" means the same
// header. The exact name is tried first.
S3HeaderMap::iterator findHeader(S3HeaderMap& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it != headers.end()) return it;
    // This is a linear scan, reached only when the exact lookup misses. If several keys differ
    // only in case, whichever the map yields first wins.
    for (it = headers.begin(); it != headers.end(); ++it) {
        if (strcasecmp(it->first.c_str(), name.c_str()) == 0) return it;
    }
    return headers.end();
}

}  // namespace

bool S3Utils::getTruncatedFromXml(S3XmlNode* root) {
    if (root == nullptr) return false;
    S3XmlNode* node = root->first_node("IsTruncated");
    if (node == nullptr) return false;
    // Any text other than exactly "false" counts as truncated, an empty value included; a missing
    // element counts as not truncated.
    return std::string(node->value(), node->value_size()) != "false";
}

// Only the first child with the name is read. A null node or a missing child gives a new empty
// string, never null.
StringPtr S3Utils::getXmlNodeValue(S3XmlNode* node, const char* childName) {
    if (node == nullptr) return std::make_shared<std::string>();
    S3XmlNode* child = node->first_node(childName);
    if (child == nullptr) return std::make_shared<std::string>();
    return textOf(child);
}

namespace {

// The fields every listed entry carries, after its key.
void fillListedFields(S3XmlNode* entry, S3ObjectSummary& summary) {
    StringPtr etag = S3Utils::getXmlNodeValue(entry, "ETag");
    // The ETag is unquoted in place. This is possible because getXmlNodeValue hands back a fresh
    // string that nothing else shares.
    unquote(*etag);
    summary.setEtag(etag);
    summary.setLastModified(parseListTime(entry));
    summary.setSize(parseSize(entry));
    summary.setStorageClass(S3Utils::getXmlNodeValue(entry, "StorageClass"));
}

}  // namespace

// Entries are appended in document order, and `list` must not be null.
void S3Utils::getObjectList(S3XmlNode* root, const S3ObjectSummaryListPtr& list) {
    forEachChild(root, "Contents", [&](S3XmlNode* entry) {
        auto summary = std::make_shared<S3ObjectSummary>();
        summary->setKey(getXmlNodeValue(entry, "Key"));
        fillListedFields(entry, *summary);
        list->push_back(std::move(summary));
    });
}

void S3Utils::parseObjectSummaryCommonElements(S3XmlNode* entry,
                                               const std::shared_ptr<S3ObjectSummary>& summary) {
    summary->setKey(getXmlNodeValue(entry, "Key"));
    summary->setVersionId(getXmlNodeValue(entry, "VersionId"));
    // Only the exact text "true" marks the latest version.
    summary->setIsLatest(*getXmlNodeValue(entry, "IsLatest") == "true");
    fillListedFields(entry, *summary);
}

// Only Version entries are read here. Delete markers are read by a separate call, so a caller that
// wants both makes both calls and loses the order in which the two kinds were interleaved.
void S3Utils::getObjectListWithVersion(S3XmlNode* root, const S3ObjectSummaryListPtr& list) {
    forEachChild(root, "Version", [&](S3XmlNode* entry) {
        auto summary = std::make_shared<S3ObjectSummary>();
        parseObjectSummaryCommonElements(entry, summary);
        list->push_back(std::move(summary));
    });
}

void S3Utils::getObjectListWithDeleteMarker(S3XmlNode* root, const S3ObjectSummaryListPtr& list) {
    forEachChild(root, "DeleteMarker", [&](S3XmlNode* entry) {
        auto summary = std::make_shared<S3ObjectSummary>();
        // The marker flag is set before the common fields are filled; neither of the calls that
        // follow touches it.
        summary->setIsDeleteMarker(true);
        parseObjectSummaryCommonElements(entry, summary);
        list->push_back(std::move(summary));
    });
}

void S3Utils::getCommonPrefix(S3XmlNode* root, const StringPtrListPtr& list) {
    forEachChild(root, "CommonPrefixes", [&](S3XmlNode* entry) {
        // A CommonPrefixes entry without a Prefix child adds nothing.
        if (S3XmlNode* prefix = entry->first_node("Prefix")) list->push_back(textOf(prefix));
    });
}

void S3Utils::getUploadList(S3XmlNode* root, std::vector<S3ListUploadInfo>& list) {
    forEachChild(root, "Upload", [&](S3XmlNode* entry) {
        S3ListUploadInfo info;
        info.setKey(getXmlNodeValue(entry, "Key"));
        StringPtr uploadId = getXmlNodeValue(entry, "UploadId");
        unquote(*uploadId);
        info.setUploadId(uploadId);
        list.push_back(info);
    });
}

StringPtr S3Utils::newXmlBuff(S3XmlDocument* doc) {
    auto out = std::make_shared<std::string>();
    if (doc == nullptr) return out;
    // The output is a single line with no XML declaration, because the document holds only the
    // element nodes added here.
    rapidxml::print(std::back_inserter(*out), *doc, rapidxml::print_no_indenting);
    return out;
}

// Quiet is always written, empty when `quiet` is null. Null summaries are skipped. An entry
// without a key still produces an empty Object, and VersionId is added only when withVersions is
// set. For example, key "a" with quiet "true" gives
// "<Delete><Quiet>true</Quiet><Object><Key>a</Key></Object></Delete>".
StringPtr S3Utils::buildDeleteObjectsXml(const S3ObjectSummaryListPtr& objects, bool withVersions,
                                         const char* quiet) {
    S3XmlDocument doc;
    const std::string quietText = quiet ? quiet : "";
    S3XmlNode* root = doc.allocate_node(rapidxml::node_element, "Delete");
    doc.append_node(root);
    addChild(doc, root, "Quiet", &quietText);
    if (objects) {
        for (const auto& summary : *objects) {
            if (!summary) continue;
            S3XmlNode* object = addChild(doc, root, "Object");
            const StringPtr& key = summary->getKey();
            if (key && !key->empty()) addChild(doc, object, "Key", key.get());
            const StringPtr& versionId = summary->getVersionId();
            if (withVersions && versionId && !versionId->empty()) {
                addChild(doc, object, "VersionId", versionId.get());
            }
        }
    }
    return newXmlBuff(&doc);
}

StringPtr S3Utils::buildMultipartsObjectsXml(const S3PartInfoListPtr& parts) {
    // The document refers to these texts without copying them.
    std::vector<std::string> numbers;
    // The number texts are all built before any node refers to them, so later growth of the vector
    // cannot move them. The pointers must stay valid because rapidxml does not copy its texts.
    if (parts) {
        numbers.reserve(parts->size());
        for (const auto& part : *parts) {
            if (part) numbers.push_back(std::to_string(part->getPartNum()));
        }
    }
    S3XmlDocument doc;
    S3XmlNode* root = doc.allocate_node(rapidxml::node_element, "CompleteMultipartUpload");
    doc.append_node(root);
    size_t i = 0;
    // The index advances only for non-null parts, the same filter as the first pass, so numbers[i]
    // stays aligned. For example, parts {1, null, 2} use "1" and then "2". Parts are written in
    // the given order, without sorting.
    if (parts) {
        for (const auto& part : *parts) {
            if (!part) continue;
            S3XmlNode* node = addChild(doc, root, "Part");
            addChild(doc, node, "PartNumber", &numbers[i++]);
            const StringPtr& etag = part->getPartEtag();
            if (etag && !etag->empty()) addChild(doc, node, "ETag", etag.get());
        }
    }
    return newXmlBuff(&doc);
}

StringPtr S3Utils::buildRestoreObjectXml(int days, const StringPtr& tier) {
    const std::string daysText = std::to_string(days);
    S3XmlDocument doc;
    S3XmlNode* root = doc.allocate_node(rapidxml::node_element, "RestoreRequest");
    doc.append_node(root);
    // A days value of 0 leaves out Days entirely; any other value, negative included, is written
    // as it is.
    if (days != 0) addChild(doc, root, "Days", &daysText);
    if (tier && !tier->empty()) {
        S3XmlNode* params = addChild(doc, root, "GlacierJobParameters");
        addChild(doc, params, "Tier", tier.get());
    }
    return newXmlBuff(&doc);
}

StringPtr S3Utils::getHeaderStr(S3HeaderMap& headers, const std::string& name,
                                const StringPtr& defaultValue) {
    // A missing header returns defaultValue itself, which may be null. A present header returns
    // the map's own string, so a later lookup sees the unquoted text.
    auto it = findHeader(headers, name);
    if (it == headers.end()) return defaultValue;
    if (!it->second) it->second = std::make_shared<std::string>();
    unquote(*it->second);
    return it->second;
}

// A missing header and an unparsable value both give 0; only the second is logged.
int64_t S3Utils::getHeaderInt64(S3HeaderMap& headers, const std::string& name) {
    auto it = findHeader(headers, name);
    if (it == headers.end()) return 0;
    int64_t value = 0;
    if (!StrUtil::stoll(it->second, value)) {
        KLOG(ERROR) << "parse header value failed " << (it->second ? *it->second : "<null>");
        return 0;
    }
    return value;
}

bool S3Utils::getHeaderBool(S3HeaderMap& headers, const std::string& name) {
    auto it = findHeader(headers, name);
    // The test looks for "true" anywhere in the value and is case-sensitive. A quoted "\"true\""
    // counts, while "True" does not.
    return it != headers.end() && it->second && it->second->find("true") != std::string::npos;
}

int64_t S3Utils::getHeaderTimeStamp(S3HeaderMap& headers, const std::string& name) {
    auto it = findHeader(headers, name);
    if (it == headers.end() || !it->second) return 0;
    // A missing or null value gives 0. Otherwise the parsed seconds are scaled to milliseconds,
    // and a failed parse stays 0.
    return static_cast<int64_t>(convertGMTtoTimeStamp(*it->second, S3_HEAD_MTIME_FORMAT)) * 1000;
}
