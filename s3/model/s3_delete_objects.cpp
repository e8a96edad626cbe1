/*
 * Builds the multi-object delete request and reads its reply. The constructor fixes the POST
 * method and the "delete" query parameter. prepareRequest renders the body from the objects and
 * the versions flag, so it must run after setObjects and setDeleteVersions. parseXml turns an
 * unreadable reply, an error document, a reply of another kind or a partly failed batch into a
 * failed status, and collects every per-key error on the way.
 */
#include "s3/model/s3_delete_objects.h"

#include <rapidxml/rapidxml.hpp>

#include "common/error_msg.h"
#include "common/str_util.h"
#include "s3/model/s3_xml_reply.h"

S3DeleteObjectsRequest::S3DeleteObjectsRequest(const std::string& label) : label_(label) {
    setMethod(S3_POST);
    setQueryParas("delete", StrUtil::EMPTY);
}

void S3DeleteObjectsRequest::prepareRequest() {
    // The "true" selects quiet mode, so the reply lists only the keys that were not deleted.
    StringPtr body = S3Utils::buildDeleteObjectsXml(objects_, deleteVersions_, "true");
    // The MD5 is taken over this exact body, so the body must not change after this point.
    setHeader(contentMd5Header, S3Utils::contentMd5(body));
    setBody(body);
}

void S3DeleteObjectsResponse::parseXml(std::string& body) {
    S3XmlDocument doc;
    bool parsed = false;
    S3XmlNode* root = parseS3XmlReply(body, doc, &parsed);
    std::string error;
    if (root == nullptr) {
        failReply(ErrorCode::kQorOpError, parsed ? "S3 multi-delete reply without a result"
                                                 : "S3 multi-delete reply unreadable");
        return;
    }
    if (isS3ErrorDocument(root, &error)) {
        failReply(ErrorCode::kQorOpError, "S3 multi-delete failed: " + error);
        return;
    }
    if (std::string(root->name(), root->name_size()) != "DeleteResult") {
        failReply(ErrorCode::kQorOpError, "S3 multi-delete reply is not a DeleteResult");
        return;
    }
    for (S3XmlNode* e = root->first_node("Error"); e != nullptr; e = e->next_sibling("Error")) {
        errors_.push_back(
            {*S3Utils::getXmlNodeValue(e, "Key"), *S3Utils::getXmlNodeValue(e, "VersionId"),
             *S3Utils::getXmlNodeValue(e, "Code"), *S3Utils::getXmlNodeValue(e, "Message")});
    }
    // Per-key errors arrive inside a success reply, so only this step fails the status. For
    // example, two failed keys give "left 2 keys undeleted; first" followed by the first key, its
    // code and its message.
    if (!errors_.empty()) {
        const KeyError& first = errors_.front();
        failReply(ErrorCode::kQorOpError, "S3 multi-delete left " + std::to_string(errors_.size()) +
                                              " keys undeleted; first " + first.key + ": " +
                                              first.code + " " + first.message);
    }
}
