#pragma once

// Shared steps of the responses that read an XML reply body: parsing in place and recognising an
// S3 <Error> document. Include <rapidxml/rapidxml.hpp> before using the document.

#include <string>

#include "s3/common/s3_utils.h"

// Parses the body in place (it is altered) and returns the first top-level element. Null when
// the body does not parse (after the info record "parseXml cannot parse list result") or holds
// no element (no record); `parsed` tells the two apart.
S3XmlNode* parseS3XmlReply(std::string& body, S3XmlDocument& doc, bool* parsed = nullptr);

// True when the root is an S3 <Error> document; `text` then gets "<Code>: <Message>".
bool isS3ErrorDocument(S3XmlNode* root, std::string* text);
