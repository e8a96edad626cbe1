#pragma once

// The credential document: a JSON object with the string members "AccessKeyId",
// "AccessKeySecret" and (optional for some sources) "SecurityToken"; other members are ignored.

#include <string>

struct CredentialDocument {
    bool parsed = false;  // the text was JSON
    bool hasId = false;
    bool hasSecret = false;
    bool hasToken = false;
    std::string id;
    std::string secret;
    std::string token;
};

// A member that is not a string counts as absent; a document that is not an object has none.
CredentialDocument readCredentialDocument(const std::string& text);
