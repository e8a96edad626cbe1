#pragma once

// Reading XML reply bodies in place: the shared first steps of every body parser, and the test
// for an error document that a store may send with a success status.

#include <rapidxml/rapidxml.hpp>

#include <string>

#include "common/string_ptr.h"
#include "qor/qor_utils.h"

namespace qor {

using XmlDocument = rapidxml::xml_document<char>;

// Parses `body` in place with the default flags. On a syntax error writes the info record
// "<fn> cannot parse list result" and returns false. `root` becomes the first element, or null
// for a body without any element.
bool parseReplyXml(XmlDocument& doc, std::string& body, const char* fn, XmlNode** root);

// True when the root element is an "Error" document; `what` then holds "Code: Message".
bool isErrorDocument(XmlNode* root, std::string* what);

// An ETag text without its surrounding quotes: a text longer than two characters that starts
// with a double quote loses its first and its last character.
StringPtr stripEtagQuotes(const StringPtr& etag);

}  // namespace qor
