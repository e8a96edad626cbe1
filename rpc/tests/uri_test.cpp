/*
 * Runs URI::SetHttpURL over a table of accepted and rejected URLs and checks every field. It also
 * checks that ToString leaves out user info, and checks HttpHeader's case-insensitive names and
 * replacement rules.
 */
#include "rpc/uri.h"

#include <gtest/gtest.h>

#include "rpc/http_header.h"

namespace rpc {
namespace {

// One expected outcome. A port of -1 means none was given, and a rejected row (status -1) expects
// every field cleared.
struct UriCase {
    const char* url;
    int status;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
};

TEST(UriTest, SplitsUrls) {
    const UriCase cases[] = {
        {"http://example.com:8080/a/b?x=1#f", 0, "http", "example.com", 8080, "/a/b", "x=1"},
        {"vnf://cache_ns/dir/file", 0, "vnf", "cache_ns", -1, "/dir/file", ""},
        {"qor://bucket", 0, "qor", "bucket", -1, "", ""},
        {"s3://key:secret@bucket/obj", 0, "s3", "bucket", -1, "/obj", ""},
        {"vnf:///only/path", 0, "vnf", "", -1, "/only/path", ""},
        {"127.0.0.1:80/x", 0, "", "127.0.0.1", 80, "/x", ""},
        {"/just/path?q", 0, "", "", -1, "/just/path", "q"},
        {"  http://h/p  ", 0, "http", "h", -1, "/p", ""},
        {"http://h:65535/", 0, "http", "h", 65535, "/", ""},
        {"http://h:65536/", -1, "", "", -1, "", ""},
        {"http://h:8x/", -1, "", "", -1, "", ""},
        {"http://h:/", -1, "", "", -1, "", ""},
        {"http://h/a b", -1, "", "", -1, "", ""},
        {"1http://h/", -1, "", "", -1, "", ""},
        {"http://h/\x01", -1, "", "", -1, "", ""},
    };
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.url);
        URI uri;
        EXPECT_EQ(uri.SetHttpURL(c.url), c.status);
        // status() must agree with the value SetHttpURL returned.
        EXPECT_EQ(uri.status(), c.status);
        EXPECT_EQ(uri.scheme(), c.scheme);
        EXPECT_EQ(uri.host(), c.host);
        EXPECT_EQ(uri.port(), c.port);
        EXPECT_EQ(uri.path(), c.path);
        EXPECT_EQ(uri.query(), c.query);
    }
}

TEST(UriTest, PrintingLeavesOutUserInfo) {
    URI uri;
    ASSERT_EQ(uri.SetHttpURL("s3://AK:SECRET@bucket:9000/obj?x=1"), 0);
    EXPECT_EQ(uri.user_info(), "AK:SECRET");
    // The port survives in ToString while the user info is dropped; RequestTarget carries only the
    // path and query.
    EXPECT_EQ(uri.ToString(), "s3://bucket:9000/obj?x=1");
    EXPECT_EQ(uri.RequestTarget(), "/obj?x=1");
}

// Setting a name again in another case replaces the value but keeps the first spelling and
// position. Clear empties the headers and resets the method to GET.
TEST(HttpHeaderTest, NamesIgnoreCaseAndLastSetWins) {
    HttpHeader h;
    h.SetHeader("Content-Length", "1");
    h.SetHeader("x-a", "a");
    h.SetHeader("content-length", "2");
    ASSERT_NE(h.GetHeader("CONTENT-LENGTH"), nullptr);
    EXPECT_EQ(*h.GetHeader("CONTENT-LENGTH"), "2");
    EXPECT_EQ(h.HeaderCount(), 2u);
    EXPECT_EQ(h.HeaderBegin()->first, "Content-Length");  // first place kept
    h.RemoveHeader("X-A");
    EXPECT_EQ(h.GetHeader("x-a"), nullptr);
    EXPECT_STREQ(HttpMethodName(HTTP_METHOD_PUT), "PUT");
    h.Clear();
    EXPECT_EQ(h.HeaderCount(), 0u);
    EXPECT_EQ(h.method(), HTTP_METHOD_GET);
}

}  // namespace
}  // namespace rpc
