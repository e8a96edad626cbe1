/*
 * Parses a JSON credential text into a CredentialDocument: parsed is set only for valid JSON, and
 * each has-flag only for a member present as a string.
 */
#include "qor/credential_document.h"

#include <rapidjson/document.h>

CredentialDocument readCredentialDocument(const std::string& text) {
    CredentialDocument out;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) return out;
    out.parsed = true;
    if (!doc.IsObject()) return out;
    // A missing or non-string member leaves its flag false and its value empty; GetStringLength
    // keeps any embedded NUL bytes.
    auto take = [&doc](const char* name, bool* has, std::string* value) {
        auto it = doc.FindMember(name);
        if (it == doc.MemberEnd() || !it->value.IsString()) return;
        *has = true;
        value->assign(it->value.GetString(), it->value.GetStringLength());
    };
    take("AccessKeyId", &out.hasId, &out.id);
    take("AccessKeySecret", &out.hasSecret, &out.secret);
    take("SecurityToken", &out.hasToken, &out.token);
    return out;
}
