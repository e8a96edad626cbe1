// The store's own reading of the "QOR" request signature, built from its description and not
// from the client SDK: testing/qor_sigs/ pins both sides to vectors made by a separate Python
// signer, so a fault in the SDK's signing cannot pass by being repeated here.
#include "testing/qor_store/qor_signature.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>

namespace kestrun::testing {
namespace {

// Query parameters covered by the signature, compared exactly (case-sensitive, whole name).
constexpr std::string_view kSignedParameterNames =
    "acl location bucketInfo stat referer cors website restore logging symlink qos uploadId "
    "uploads partNumber response-content-type response-content-language response-expires "
    "response-cache-control response-content-disposition response-content-encoding append "
    "position lifecycle delete copy live status comp vod startTime endTime x-qor-process "
    "security-token objectMeta versions versionId";

const std::set<std::string, std::less<>>& SignedParameterNames() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> out;
        std::istringstream words{std::string(kSignedParameterNames)};
        for (std::string w; words >> w;) out.insert(w);
        return out;
    }();
    return names;
}

// Byte order of names; std::string compares its chars as unsigned bytes.
bool NameBefore(std::string_view a, std::string_view b) { return a.compare(b) < 0; }

const QueryParam* FindParam(const std::vector<QueryParam>& query, std::string_view name) {
    for (const auto& p : query) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

}  // namespace

bool IsSignedSubResource(std::string_view name) {
    return SignedParameterNames().find(name) != SignedParameterNames().end();
}

std::string CanonicalSubResources(const std::vector<QueryParam>& query) {
    // An append names its position raw, whatever else the query holds.
    const QueryParam* position = FindParam(query, "position");
    if (FindParam(query, "append") != nullptr && position != nullptr) {
        return "?append&position=" + position->value;
    }
    std::vector<QueryParam> taken;
    std::copy_if(query.begin(), query.end(), std::back_inserter(taken),
                 [](const QueryParam& p) { return IsSignedSubResource(p.name); });
    std::stable_sort(taken.begin(), taken.end(), [](const QueryParam& a, const QueryParam& b) {
        return NameBefore(a.name, b.name);
    });
    std::string text;
    for (size_t i = 0; i < taken.size(); ++i) {
        text.push_back(i == 0 ? '?' : '&');
        text += PercentEncode(taken[i].name);
        if (taken[i].value.empty()) continue;  // a bare name, no "="
        text.push_back('=');
        text += PercentEncode(taken[i].value);
    }
    return text;
}

std::string BuildStringToSign(const StringToSignParts& parts) {
    std::vector<std::pair<std::string, std::string>> canonical = parts.qor_headers;
    std::stable_sort(canonical.begin(), canonical.end(),
                     [](const auto& a, const auto& b) { return NameBefore(a.first, b.first); });
    std::string text;
    for (const std::string* line :
         {&parts.method, &parts.content_md5, &parts.content_type, &parts.date}) {
        text += *line;
        text.push_back('\n');
    }
    for (const auto& header : canonical) {
        text += header.first;
        text.push_back(':');
        text += header.second;
        text.push_back('\n');
    }
    return text + parts.resource + parts.sub_resources;
}

bool ParseAuthorization(std::string_view header, std::string* access_key_id,
                        std::string* signature) {
    constexpr std::string_view kPrefix = "QOR ";
    if (header.size() <= kPrefix.size() || header.compare(0, kPrefix.size(), kPrefix) != 0) {
        return false;
    }
    const std::string_view credential = header.substr(kPrefix.size());
    // The signature is Base64 and holds no ':'; the last one ends the key id.
    const size_t split = credential.find_last_of(':');
    if (split == std::string_view::npos || split == 0 || split + 1 >= credential.size()) {
        return false;
    }
    access_key_id->assign(credential.substr(0, split));
    signature->assign(credential.substr(split + 1));
    return true;
}

}  // namespace kestrun::testing
