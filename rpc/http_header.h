// HttpHeader: the method, URI, status and header fields of one HTTP request or reply.
// Header names are matched without regard to letter case; setting a name that is already present
// (in any case) replaces its value and keeps its place. Iteration follows the order in which
// names were first set.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/uri.h"

namespace rpc {

enum HttpMethod {
    HTTP_METHOD_DELETE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
};

// "GET", "PUT", ...; "UNKNOWN" for other values.
const char* HttpMethodName(HttpMethod method);

class HttpHeader {
  public:
    using Field = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Field>::const_iterator;

    HttpMethod method() const { return method_; }
    void set_method(HttpMethod m) { method_ = m; }

    URI& uri() { return uri_; }
    const URI& uri() const { return uri_; }

    int status_code() const { return status_code_; }
    void set_status_code(int code) { status_code_ = code; }
    const std::string& reason_phrase() const { return reason_phrase_; }
    void set_reason_phrase(std::string reason) { reason_phrase_ = std::move(reason); }

    // Null when the header is absent.
    const std::string* GetHeader(std::string_view name) const;
    void SetHeader(std::string_view name, std::string_view value);
    void RemoveHeader(std::string_view name);
    size_t HeaderCount() const { return fields_.size(); }
    const_iterator HeaderBegin() const { return fields_.begin(); }
    const_iterator HeaderEnd() const { return fields_.end(); }

    const std::string& content_type() const { return content_type_; }
    void set_content_type(std::string type) { content_type_ = std::move(type); }

    // Back to a GET with no URI, status 200 and no headers.
    void Clear();

  private:
    HttpMethod method_ = HTTP_METHOD_GET;
    int status_code_ = 200;
    std::string reason_phrase_;
    std::string content_type_;
    URI uri_;
    std::vector<Field> fields_;
};

}  // namespace rpc
