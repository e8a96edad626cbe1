#pragma once

// Reading XML reply bodies in place: the shared first steps of every body parser, and the test
// for an error document that a store may send with a success status.

#include <rapidxml/rapidxml.hpp>

#include <string>

#include "common/string_ptr.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_utils.h"

namespace qor {

using XmlDocument = rapidxml::xml_document<char>;

// Parses `body` in place with the default flags. On a syntax error writes the info record
// "<fn> cannot parse list result" and returns false. `root` becomes the first element, or null
// for a body without any element.
bool parseReplyXml(XmlDocument& doc, std::string& body, const char* fn, XmlNode** root);

// True when the root element is an "Error" document; `what` then holds "Code: Message".
bool isErrorDocument(XmlNode* root, std::string* what);

// Both of the above for a reply that must not pass for a good one: false, with the response's
// status set to a failure naming `what`, for a body that is not XML or is an error document.
bool readReplyOrFail(QorAbstractHttpResponse& response, std::string& body, const char* fn,
                     const char* what, XmlDocument& doc, XmlNode** root);

// readReplyOrFail for a reply whose root element must be `rootName` (a listing or any other
// document passed off as this result is a failure, and so is a body without any element).
bool readResultOrFail(QorAbstractHttpResponse& response, std::string& body, const char* fn,
                      const char* what, const char* rootName, XmlDocument& doc, XmlNode** root);

// An ETag text without its surrounding quotes: a text longer than two characters that starts
// with a double quote loses its first and its last character.
StringPtr stripEtagQuotes(const StringPtr& etag);

}  // namespace qor
