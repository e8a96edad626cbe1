// Server-side form of the request signature: the string to sign rebuilt from what arrived.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

// True for the query parameter names that take part in the signature.
bool IsSignedSubResource(std::string_view name);

// The signed sub-resource text: "?" and the signed parameters in ascending byte order of their
// names, "&"-joined, names and non-empty values percent-encoded, empty values as the bare name.
// When both "append" and "position" are present the text is "?append&position=" and the raw
// position. Empty when no signed parameter is present.
std::string CanonicalSubResources(const std::vector<QueryParam>& query);

struct StringToSignParts {
    std::string method;
    std::string content_md5;
    std::string content_type;
    std::string date;
    // Headers whose name begins with the lower-case "x-qor-" prefix, as received.
    std::vector<std::pair<std::string, std::string>> qor_headers;
    // "/" bucket "/" key, the key decoded.
    std::string resource;
    std::string sub_resources;
};

std::string BuildStringToSign(const StringToSignParts& parts);

// "QOR " id ":" signature, split; false when the header has another form.
bool ParseAuthorization(std::string_view header, std::string* access_key_id,
                        std::string* signature);

}  // namespace kestrun::testing
