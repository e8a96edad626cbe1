#include <gtest/gtest.h>

#include <stdexcept>

#include "fuse/fuse_path.h"

namespace {

TEST(FusePath, TableOfRequestPaths) {
    auto s = [](const char* t) { return std::make_shared<std::string>(t); };
    struct Case {
        FuseImplMode mode;
        const char* request;
        StringPtr keyId, secret;
        const char *path, *uri, *host, *uriPath;
    };
    const Case cases[] = {
        {FUSE_CACHE_MODE, "/ns1/dir/file", nullptr, nullptr, "/ns1/dir/file", "vnf://ns1/dir/file",
         "ns1", "/dir/file"},
        {FUSE_CACHE_MODE, "/ns1/dir/", nullptr, nullptr, "/ns1/dir", "vnf://ns1/dir", "ns1",
         "/dir"},
        {FUSE_NONE_MODE, "/ns1", nullptr, nullptr, "/ns1", "vnf://ns1/", "ns1", "/"},
        {FUSE_NONE_MODE, "/ns1//", nullptr, nullptr, "/ns1", "vnf://ns1/", "ns1", "/"},
        {FUSE_BUCKET_MODE, "/alpha.host1/key", nullptr, nullptr, "/alpha.host1/key",
         "qor://alpha.host1/key", "alpha.host1", "/key"},
        {FUSE_BUCKET_MODE, "/alpha/key", s("AK"), s("SK"), "/alpha/key", "qor://AK:SK@alpha/key",
         "alpha", "/key"},
        // One of key id and secret alone is ignored.
        {FUSE_BUCKET_MODE, "/alpha/key", s("AK"), nullptr, "/alpha/key", "qor://alpha/key", "alpha",
         "/key"},
        {FUSE_BUCKET_MODE, "/alpha", nullptr, s("SK"), "/alpha", "qor://alpha/", "alpha", "/"},
        {FUSE_CACHE_MODE, "/", nullptr, nullptr, "/", "", "", ""},
        // Names keep blanks, "?", "#" and "%" exactly; only slashes are trimmed.
        {FUSE_CACHE_MODE, "/ns1/a b/ c?d#e%20 /", nullptr, nullptr, "/ns1/a b/ c?d#e%20 ",
         "vnf://ns1/a b/ c?d#e%20 ", "ns1", "/a b/ c?d#e%20 "},
        {FUSE_BUCKET_MODE, "/alpha.h:81/   ", s("AK"), s("SK"), "/alpha.h:81/   ",
         "qor://AK:SK@alpha.h:81/   ", "alpha.h", "/   "},
    };
    // The host is the first path component without any ":port", so "/alpha.h:81/   " gives host
    // "alpha.h" while the URI keeps the port.
    for (const auto& c : cases) {
        FusePath p(c.mode, c.request, c.keyId, c.secret);
        EXPECT_EQ(*p.path, c.path) << c.request;
        EXPECT_EQ(*p.uri, c.uri) << c.request;
        EXPECT_EQ(*p.host, c.host) << c.request;
        EXPECT_EQ(*p.uriPath, c.uriPath) << c.request;
    }
    EXPECT_THROW(FusePath(FUSE_CACHE_MODE, ""), std::out_of_range);
}

}  // namespace
