/*
 * Builds the query parameters of the five secrets requests and reads the five XML replies into
 * their responses. Each request constructor sets Action, and POST where the action needs it,
 * before any setter can run; each setter stores its value and passes it to setQueryParas, which
 * keeps the first value given for a name. Each response's parseXml hands its body to parseReply,
 * which parses the text in place, finds the reply's root element and runs a lambda that copies
 * named child texts into the response's fields through the KmsUtils helpers. Elements that are
 * absent leave fields as they were, so a fresh response keeps empty strings and zero counts.
 */
#include "kms/kms_messages.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"

// Action is set here first, so a later setQueryParas(ACTION, ...) cannot replace it, because the
// first value of a name is kept.
KmsCreateSecretRequest::KmsCreateSecretRequest() {
    setMethod(KMS_HTTP_POST);
    setQueryParas(ACTION, "CreateSecret");
}
// The value is added even when empty. Because setQueryParas keeps the first value of a name, a
// second call changes secretData_ but the query still carries the first value. The same holds for
// every setter below.
void KmsCreateSecretRequest::setSecretData(const std::string& v) {
    secretData_ = v;
    setQueryParas("SecretData", secretData_);
}
void KmsCreateSecretRequest::setSecretName(const std::string& v) {
    secretName_ = v;
    setQueryParas("SecretName", secretName_);
}
void KmsCreateSecretRequest::setVersionId(const std::string& v) {
    versionId_ = v;
    setQueryParas("VersionId", versionId_);
}
void KmsCreateSecretRequest::setEncryptionKeyId(const std::string& v) {
    encryptionKeyId_ = v;
    setQueryParas("EncryptionKeyId", encryptionKeyId_);
}
void KmsCreateSecretRequest::setDescription(const std::string& v) {
    description_ = v;
    setQueryParas("Description", description_);
}

// No setMethod call, so this request keeps the default GET.
KmsGetSecretRequest::KmsGetSecretRequest() { setQueryParas(ACTION, "GetSecretValue"); }
void KmsGetSecretRequest::setSecretName(const std::string& v) {
    secretName_ = v;
    setQueryParas("SecretName", secretName_);
}
void KmsGetSecretRequest::setVersionId(const std::string& v) {
    versionId_ = v;
    // An empty version adds no parameter at all, rather than sending "VersionId=".
    if (!versionId_.empty()) {
        setQueryParas("VersionId", versionId_);
    }
}

KmsPutSecretRequest::KmsPutSecretRequest() {
    setMethod(KMS_HTTP_POST);
    setQueryParas(ACTION, "PutSecretValue");
}
void KmsPutSecretRequest::setSecretName(const std::string& v) {
    secretName_ = v;
    setQueryParas("SecretName", secretName_);
}
void KmsPutSecretRequest::setVersionId(const std::string& v) {
    versionId_ = v;
    setQueryParas("VersionId", versionId_);
}
void KmsPutSecretRequest::setSecretData(const std::string& v) {
    secretData_ = v;
    setQueryParas("SecretData", secretData_);
}

// Stays a GET, like the get and version-list requests.
KmsListSecretsRequest::KmsListSecretsRequest() { setQueryParas(ACTION, "ListSecrets"); }
void KmsListSecretsRequest::setPageNumber(int32_t n) {
    // Zero or a negative number leaves the parameter out of the query.
    if (n > 0) setQueryParas("PageNumber", std::to_string(n));
}
void KmsListSecretsRequest::setPageSize(int32_t n) {
    if (n > 0) setQueryParas("PageSize", std::to_string(n));
}
void KmsListSecretsRequest::setFilters(const std::shared_ptr<std::string>& filters) {
    filters_ = filters;
    // Both a null pointer and an empty text are skipped.
    if (filters_ && !filters_->empty()) setQueryParas("Filters", *filters_);
}

KmsListSecretVersionsRequest::KmsListSecretVersionsRequest() {
    setQueryParas(ACTION, "ListSecretVersionIds");
}
void KmsListSecretVersionsRequest::setSecretName(const std::string& v) {
    setQueryParas("SecretName", v);
}

namespace {

using Node = rapidxml::xml_node<char>;

// Returns the first direct child whose name matches exactly, case included, or null when there is
// none. The length is passed explicitly, so name must be zero-terminated.
Node* child(Node* node, const char* name) {
    return node->first_node(name, std::strlen(name), true);
}

// Parses body in place and hands the reply root of that name to read; a parse error is one
// information line and nothing read.
template <class Read>
void parseReply(std::string& body, const char* root, Read read) {
    // parse<0> parses the buffer in place and writes terminators into it, so body is altered. Node
    // values point into body, which must stay alive until read has finished.
    rapidxml::xml_document<char> doc;
    try {
        doc.parse<0>(body.data());
    } catch (const rapidxml::parse_error&) {
        KLOG(INFO) << "parseXml"
                   << " cannot parse list result";
        // Releases the nodes from the document's memory pool before returning.
        doc.clear();
        return;
    }
    // When the root element has a different name, nothing is read and the response fields keep
    // their earlier values.
    if (Node* node = child(&doc, root)) {
        read(node);
    }
    doc.clear();
}

}  // namespace

// Appends the child's text to out instead of replacing it, and returns out so the call can feed a
// setter directly. A missing child leaves out unchanged.
std::string& KmsUtils::get_string_from_xml(Node* node, const char* name, std::string& out) {
    if (Node* c = child(node, name)) {
        out.append(c->value(), c->value_size());
    }
    return out;
}

// Both a missing element and text that StrUtil::stoll rejects give 0, so 0 cannot be told apart
// from an absent value.
uint64_t KmsUtils::get_uint64_t_from_xml(Node* node, const char* name) {
    Node* c = child(node, name);
    if (c == nullptr) {
        return 0;
    }
    int64_t value = 0;
    auto text = std::make_shared<std::string>(c->value(), c->value_size());
    if (!StrUtil::stoll(text, value)) {
        return 0;
    }
    // A negative value wraps around on this cast; for example, -1 becomes 18446744073709551615.
    return static_cast<uint64_t>(value);
}

void KmsUtils::get_secret_list_from_xml(Node* node, std::vector<KmsSecretSummary>& list) {
    // Walks the consecutive "Secret" siblings; 6 is the length of that name. The strings are fresh
    // on each pass because get_string_from_xml appends, and a missing child gives an empty field.
    for (Node* s = child(node, "Secret"); s != nullptr; s = s->next_sibling("Secret", 6, true)) {
        KmsSecretSummary summary;
        std::string name, created, updated;
        summary.setSecretName(get_string_from_xml(s, "SecretName", name));
        summary.setCreateTime(get_string_from_xml(s, "CreateTime", created));
        summary.setUpdateTime(get_string_from_xml(s, "UpdateTime", updated));
        list.push_back(summary);
    }
}

void KmsUtils::get_secret_version_list_from_xml(Node* node,
                                                std::vector<KmsSecretVersionSummary>& list) {
    // Each element named "VersionId" in the list holds its own "VersionId" and "CreateTime"
    // children; 9 is the name's length.
    for (Node* v = child(node, "VersionId"); v != nullptr;
         v = v->next_sibling("VersionId", 9, true)) {
        KmsSecretVersionSummary summary;
        std::string id, created;
        summary.setVersionId(get_string_from_xml(v, "VersionId", id));
        summary.setCreateTime(get_string_from_xml(v, "CreateTime", created));
        list.push_back(summary);
    }
}

// Emits three characters per byte: for example, the byte 0xAB gives "AB ", so the text ends with a
// space. A null input gives an empty string.
std::shared_ptr<std::string> KmsUtils::toHex(const std::shared_ptr<std::string>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    auto out = std::make_shared<std::string>();
    if (!bytes) return out;
    out->reserve(bytes->size() * 3);
    for (unsigned char c : *bytes) {
        // The high four bits select the first digit and the low four bits the second.
        out->push_back(digits[c >> 4]);
        out->push_back(digits[c & 15]);
        out->push_back(' ');
    }
    return out;
}

// Each reply type is matched by its own root element name; any other root leaves the response
// empty.
void KmsCreateSecretResponse::parseXml(std::string& body) {
    parseReply(body, "SMCreateSecretRet",
               [&](Node* root) { KmsUtils::get_string_from_xml(root, "SecretName", secretName_); });
}

void KmsGetSecretResponse::parseXml(std::string& body) {
    parseReply(body, "SMGetSecretValueRet", [&](Node* root) {
        KmsUtils::get_string_from_xml(root, "SecretName", secretName_);
        // The secret value is copied exactly as the reply holds it, with no decoding.
        KmsUtils::get_string_from_xml(root, "SecretData", secretData_);
        KmsUtils::get_string_from_xml(root, "VersionId", versionId_);
    });
}

void KmsPutSecretResponse::parseXml(std::string& body) {
    parseReply(body, "SMPutSecretValueRet",
               [&](Node* root) { KmsUtils::get_string_from_xml(root, "SecretName", secretName_); });
}

void KmsListSecretsResponse::parseXml(std::string& body) {
    parseReply(body, "SMListSecretsRet", [&](Node* root) {
        // Counts that are absent or not numeric come out as 0.
        pageNumber_ = KmsUtils::get_uint64_t_from_xml(root, "PageNumber");
        pageSize_ = KmsUtils::get_uint64_t_from_xml(root, "PageSize");
        totalCount_ = KmsUtils::get_uint64_t_from_xml(root, "TotalCount");
        // Summaries are appended to whatever secretList_ already holds; clear() empties the list
        // between pages.
        if (Node* list = child(root, "SecretList")) {
            KmsUtils::get_secret_list_from_xml(list, secretList_);
        }
    });
}

void KmsListSecretVersionsResponse::parseXml(std::string& body) {
    parseReply(body, "SMListSecretsVersionIdsRet", [&](Node* root) {
        pageNumber_ = KmsUtils::get_uint64_t_from_xml(root, "PageNumber");
        pageSize_ = KmsUtils::get_uint64_t_from_xml(root, "PageSize");
        totalCount_ = KmsUtils::get_uint64_t_from_xml(root, "TotalCount");
        // The version list sits under "VersionIds", and each entry is read by
        // get_secret_version_list_from_xml.
        if (Node* list = child(root, "VersionIds")) {
            KmsUtils::get_secret_version_list_from_xml(list, versionList_);
        }
    });
}
