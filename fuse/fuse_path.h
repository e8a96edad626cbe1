#pragma once

// FusePath: a request path resolved for a handler. `path` is the request path without trailing
// slashes; `uri` is the name the client library knows it by ("vnf://ns/dir/file", or
// "qor://bucket/key" for a bucket reached directly), split into `host` (the namespace or bucket)
// and `uriPath`. A single-component path names the root of its namespace, so its URI ends in "/".
// The exact path "/" has no URI.

#include <memory>
#include <string>

#include "common/string_ptr.h"
#include "fuse/fuse_impl.h"

class FusePath {
  public:
    // keyId and secret enter a bucket URI as its user info, and only when both are given.
    // An empty path is a programming error of the caller: std::out_of_range.
    FusePath(FuseImplMode mode, const std::string& requestPath, const StringPtr& keyId = nullptr,
             const StringPtr& secret = nullptr);

    const StringPtr path;
    const StringPtr uriPath;
    const StringPtr uri;
    const StringPtr host;

  private:
    struct Parts {
        StringPtr path, uriPath, uri, host;
    };
    FusePath(Parts parts);
    static Parts build(FuseImplMode mode, const std::string& requestPath, const StringPtr& keyId,
                       const StringPtr& secret);
};

// Removes trailing "/" characters while the text is longer than one character.
std::string trimTrailingSlashes(std::string path);
