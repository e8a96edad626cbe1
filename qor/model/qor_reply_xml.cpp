/*
 * Shared first steps of the XML body parsers: parse in place, reject error documents, check the
 * root's name, and mark the response failed with a readable reason; each helper below builds on
 * the one before it.
 */
#include "qor/model/qor_reply_xml.h"

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"

namespace qor {

bool parseReplyXml(XmlDocument& doc, std::string& body, const char* fn, XmlNode** root) {
    *root = nullptr;
    try {
        // rapidxml parses in place: it writes into the string's buffer and the nodes point into
        // it, so body must stay alive and unchanged while root is used.
        doc.parse<0>(body.data());
    } catch (const rapidxml::parse_error&) {
        KLOG(INFO) << fn << " cannot parse list result";
        return false;
    }
    *root = doc.first_node();
    return true;
}

bool isErrorDocument(XmlNode* root, std::string* what) {
    if (!root || std::string(root->name(), root->name_size()) != "Error") return false;
    if (what) {
        *what = *QorUtils::getXmlNodeValue(root, "Code") + ": " +
                *QorUtils::getXmlNodeValue(root, "Message");
    }
    return true;
}

bool readReplyOrFail(QorAbstractHttpResponse& response, std::string& body, const char* fn,
                     const char* what, XmlDocument& doc, XmlNode** root) {
    if (!parseReplyXml(doc, body, fn, root)) {
        response.setStatus(ErrorCode::kQorOpError,
                           std::make_shared<std::string>(std::string(what) + " reply is not XML"));
        return false;
    }
    std::string error;
    if (isErrorDocument(*root, &error)) {
        response.setStatus(
            ErrorCode::kQorOpError,
            std::make_shared<std::string>(std::string(what) + " answered an error: " + error));
        return false;
    }
    return true;
}

bool readResultOrFail(QorAbstractHttpResponse& response, std::string& body, const char* fn,
                      const char* what, const char* rootName, XmlDocument& doc, XmlNode** root) {
    if (!readReplyOrFail(response, body, fn, what, doc, root)) return false;
    // A null root, from a body with no element, fails here too.
    if (*root && std::string((*root)->name(), (*root)->name_size()) == rootName) return true;
    response.setStatus(ErrorCode::kQorOpError,
                       std::make_shared<std::string>(std::string(what) + " reply is not a " +
                                                     rootName + " document"));
    return false;
}

StringPtr stripEtagQuotes(const StringPtr& etag) {
    // Example: the five characters "abc" with their quotes become abc; a text of just two quotes
    // stays as it is.
    if (etag && etag->size() > 2 && (*etag)[0] == '"') {
        return std::make_shared<std::string>(etag->substr(1, etag->size() - 2));
    }
    return etag;
}

}  // namespace qor
