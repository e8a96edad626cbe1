#pragma once

// The URL parsers of the object backends. A parser is a small value object built from a URL text:
// it never throws, records its outcome in `status`, and the caller returns that status unchanged
// (sending nothing) whenever its code is not 0. On success the caller reads `bucket`, `objectKey`
// and `rawPath` ("/" names the bucket itself).
//
// The URL is scheme://[userinfo@]bucket[.endpoint][:port]/key. Failures:
//   23008 "Invalid url for the path <url>"  the URL does not parse, or "*" stands before the last
//                                            path component;
//   23000 "Empty bucket"                     the host begins with ".";
//   23008 "Invalid user info"                user info not of 0, 2 or 3 ":"-separated parts.
// <url> is always written without its user info, which can carry credentials.
//
// QorUrlParser carries a QorStatus, S3UrlParser an S3Status; otherwise the two are alike.

#include <memory>
#include <string>

#include "common/kestrun_url.h"
#include "common/string_ptr.h"

struct QorStatus;
struct S3Status;

template <class Status>
class BackendUrlParser {
  public:
    explicit BackendUrlParser(const std::string& text);

    KestrunUrl url;
    StringPtr rawPath;
    StringPtr bucket;
    StringPtr objectKey;
    StringPtr accessKeyId;
    StringPtr accessKeySecret;
    StringPtr securityToken;
    StringPtr endpoint;
    std::shared_ptr<Status> status;

    bool ok() const;
    bool isBucketRoot() const { return rawPath && *rawPath == "/"; }

  private:
    void fail(int code, const std::string& message);
};

using QorUrlParser = BackendUrlParser<QorStatus>;
using S3UrlParser = BackendUrlParser<S3Status>;

// The URL text without its user info, for log lines and status messages; "<null>" when absent.
std::string displayUrl(const StringPtr& url);
std::string displayUrl(const std::string& url);
