// One request as the object-store handler sees it, and the reply it builds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/qor_store/object_store.h"
#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

struct StoreRequest {
    std::string method;
    std::string target;
    std::string path;
    std::vector<QueryParam> query;
    std::vector<std::pair<std::string, std::string>> headers;  // names as received
    std::string bucket;
    std::string key;
    bool has_body = false;
    int64_t content_length = -1;  // -1 when chunked or absent
    std::string request_id;

    // First header of that name, compared without case.
    const std::string* FindHeader(std::string_view name) const;
    std::string Header(std::string_view name) const;
    bool HasQuery(std::string_view name) const;
    std::string Query(std::string_view name) const;
};

// Streams the request body to a sink; fails when the peer sends less than it announced.
class StoreRequestBody {
  public:
    using Sink = std::function<StoreError(const char*, size_t)>;
    virtual ~StoreRequestBody() = default;
    virtual StoreError Read(const Sink& sink) = 0;
    virtual bool consumed() const = 0;
    virtual int64_t bytes_read() const = 0;
};

struct StoreReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is `file_length` bytes of the file from `file_offset`.
    UniqueFd file;
    int64_t file_offset = 0;
    int64_t file_length = -1;
    // HEAD: the Content-Length to announce without a body.
    int64_t head_length = -1;
    bool close = false;
    std::string error_code;

    void Set(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

}  // namespace kestrun::testing
