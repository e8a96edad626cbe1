/*
 * Parses an S3 XML reply body in place with rapidxml and recognises <Error> documents. The root
 * that parseS3XmlReply returns is what isS3ErrorDocument tests. `parsed` lets callers tell a body
 * that does not parse from one that holds no element.
 */
#include "s3/model/s3_xml_reply.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>

#include "common/kestrun_log_message.h"

S3XmlNode* parseS3XmlReply(std::string& body, S3XmlDocument& doc, bool* parsed) {
    if (parsed) *parsed = false;
    try {
        doc.parse<0>(body.data());
    } catch (const rapidxml::parse_error&) {
        KLOG(INFO) << "parseXml"
                   << " cannot parse list result";
        return nullptr;
    }
    if (parsed) *parsed = true;
    // Nodes that are not elements are skipped before the root is chosen.
    for (S3XmlNode* node = doc.first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) return node;
    }
    return nullptr;
}

bool isS3ErrorDocument(S3XmlNode* root, std::string* text) {
    // strcmp works here because parsing in place terminates each name.
    if (root == nullptr || std::strcmp(root->name(), "Error") != 0) return false;
    if (text) {
        *text = *S3Utils::getXmlNodeValue(root, "Code") + ": " +
                *S3Utils::getXmlNodeValue(root, "Message");
    }
    return true;
}
