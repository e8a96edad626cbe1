/*
 * Implements HttpHeader's field list, searched linearly with case-insensitive names, where
 * SetHeader keeps at most one field per name, and maps HttpMethod values to their names.
 */
#include "rpc/http_header.h"

#include <strings.h>

namespace rpc {
namespace {

// Lengths are compared first, so strncasecmp only runs on names of equal size and "Host" never
// matches "Hostname".
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const char* HttpMethodName(HttpMethod method) {
    switch (method) {
        case HTTP_METHOD_DELETE:
            return "DELETE";
        case HTTP_METHOD_GET:
            return "GET";
        case HTTP_METHOD_HEAD:
            return "HEAD";
        case HTTP_METHOD_POST:
            return "POST";
        case HTTP_METHOD_PUT:
            return "PUT";
    }
    // Reached only for values outside the five enumerators, since the switch returns for each of
    // them.
    return "UNKNOWN";
}

const std::string* HttpHeader::GetHeader(std::string_view name) const {
    for (const Field& f : fields_) {
        if (SameName(f.first, name)) return &f.second;
    }
    return nullptr;
}

void HttpHeader::SetHeader(std::string_view name, std::string_view value) {
    for (Field& f : fields_) {
        if (SameName(f.first, name)) {
            f.second.assign(value);
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::string(value));
}

// Only the first match is erased; since SetHeader is the only way fields are added, there is at
// most one.
void HttpHeader::RemoveHeader(std::string_view name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (SameName(it->first, name)) {
            fields_.erase(it);
            return;
        }
    }
}

void HttpHeader::Clear() {
    method_ = HTTP_METHOD_GET;
    status_code_ = 200;
    reason_phrase_.clear();
    content_type_.clear();
    uri_.Clear();
    fields_.clear();
}

}  // namespace rpc
