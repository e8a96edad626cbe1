#include "testing/qor_store/qor_signature.h"

#include <algorithm>
#include <array>

namespace kestrun::testing {
namespace {

constexpr std::array<std::string_view, 36> kSubResources = {
    "acl",
    "location",
    "bucketInfo",
    "stat",
    "referer",
    "cors",
    "website",
    "restore",
    "logging",
    "symlink",
    "qos",
    "uploadId",
    "uploads",
    "partNumber",
    "response-content-type",
    "response-content-language",
    "response-expires",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "append",
    "position",
    "lifecycle",
    "delete",
    "copy",
    "live",
    "status",
    "comp",
    "vod",
    "startTime",
    "endTime",
    "x-qor-process",
    "security-token",
    "objectMeta",
    "versions",
    "versionId",
};

}  // namespace

bool IsSignedSubResource(std::string_view name) {
    return std::find(kSubResources.begin(), kSubResources.end(), name) != kSubResources.end();
}

std::string CanonicalSubResources(const std::vector<QueryParam>& query) {
    const QueryParam* append = nullptr;
    const QueryParam* position = nullptr;
    std::vector<const QueryParam*> signed_params;
    for (const auto& p : query) {
        if (!IsSignedSubResource(p.name)) continue;
        if (p.name == "append") append = &p;
        if (p.name == "position") position = &p;
        signed_params.push_back(&p);
    }
    if (append && position) return "?append&position=" + position->value;
    std::stable_sort(signed_params.begin(), signed_params.end(),
                     [](const QueryParam* a, const QueryParam* b) { return a->name < b->name; });
    std::string out;
    for (const QueryParam* p : signed_params) {
        out += out.empty() ? "?" : "&";
        out += PercentEncode(p->name);
        if (!p->value.empty()) {
            out += "=";
            out += PercentEncode(p->value);
        }
    }
    return out;
}

std::string BuildStringToSign(const StringToSignParts& parts) {
    std::string s;
    s += parts.method + "\n";
    s += parts.content_md5 + "\n";
    s += parts.content_type + "\n";
    s += parts.date + "\n";
    auto headers = parts.qor_headers;
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : headers) s += name + ":" + value + "\n";
    s += parts.resource;
    s += parts.sub_resources;
    return s;
}

bool ParseAuthorization(std::string_view header, std::string* access_key_id,
                        std::string* signature) {
    constexpr std::string_view kScheme = "QOR ";
    if (header.substr(0, kScheme.size()) != kScheme) return false;
    std::string_view rest = header.substr(kScheme.size());
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
    *access_key_id = std::string(rest.substr(0, colon));
    *signature = std::string(rest.substr(colon + 1));
    return true;
}

}  // namespace kestrun::testing
