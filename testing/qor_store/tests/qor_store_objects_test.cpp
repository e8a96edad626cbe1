// Single-object operations of the local object-store server, through its HTTP API.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <thread>

#include "testing/qor_store/tests/qor_store_fixture.h"

namespace kestrun::testing {
namespace {

// Sends raw bytes on a fresh connection and returns everything the server sends back.
std::string RawExchange(uint16_t port, const std::string& bytes, bool half_close = true) {
    // A new io_context and socket per call, so each exchange uses its own connection.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(s, boost::asio::buffer(bytes));
    // Shutting down the send side gives the server end-of-input after the bytes, so it can finish
    // and close and the read loop below ends.
    if (half_close) s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        // Any error, end-of-file included, ends the loop; what was read up to then is returned.
        if (ec) break;
        out.append(buf, n);
    }
    return out;
}

TEST_F(QorStoreTest, PutGetHeadDeleteReplyShapes) {
    auto put = client().Put("b", "dir/a b", "hello world",
                            {{"x-qor-meta-hash-crc32ecma", "1234"}, {"x-qor-storage-class", "IA"}});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.Header("ETag"), "\"5eb63bbbe01eeed093cb22bb8f5acdc3\"");
    // The CRC64 header is the decimal form of Crc64 with seed 0 over all 11 body bytes.
    EXPECT_EQ(put.Header("x-qor-hash-crc64ecma"), std::to_string(Crc64(0, "hello world", 11)));
    EXPECT_FALSE(put.Header("x-qor-request-id").empty());
    EXPECT_FALSE(put.Header("x-qor-server-time").empty());

    auto get = client().Get("b", "dir/a b");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "hello world");
    EXPECT_EQ(get.Header("Content-Length"), "11");
    EXPECT_EQ(get.Header("ETag"), put.Header("ETag"));

    auto head = client().Head("b", "dir/a b");
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "11");
    EXPECT_EQ(head.Header("x-qor-storage-class"), "IA");
    EXPECT_EQ(head.Header("x-qor-meta-hash-crc32ecma"), "1234");
    EXPECT_EQ(head.Header("x-qor-hash-crc64ecma"), put.Header("x-qor-hash-crc64ecma"));
    EXPECT_TRUE(ParseHttpDate(head.Header("Last-Modified")).has_value());
    EXPECT_FALSE(head.HasHeader("x-qor-restore"));

    // HEAD with the objectMeta sub-resource still reports the size and ETag of the plain HEAD.
    auto meta = client().Head("b", "dir/a b", {{"objectMeta", ""}});
    ASSERT_EQ(meta.status, 200);
    EXPECT_EQ(meta.Header("Content-Length"), "11");
    EXPECT_EQ(meta.Header("ETag"), put.Header("ETag"));

    EXPECT_EQ(client().Delete("b", "dir/a b").status, 204);
    // Deleting a key that is already gone still answers 204.
    EXPECT_EQ(client().Delete("b", "dir/a b").status, 204);
    auto missing = client().Get("b", "dir/a b");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Code(), "NoSuchKey");
    EXPECT_FALSE(missing.Header("x-qor-request-id").empty());
    // The RequestId in the XML error body must equal the request-id header.
    EXPECT_EQ(missing.Xml("RequestId"), missing.Header("x-qor-request-id"));
    EXPECT_EQ(client().Head("b", "dir/a b").status, 404);
}

TEST_F(QorStoreTest, RangeTable) {
    ASSERT_EQ(client().Put("b", "r", "0123456789").status, 200);
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    };
    const Case cases[] = {
        {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
        {"bytes=5-", 206, "56789", "bytes 5-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=9-9", 206, "9", "bytes 9-9/10"},
        {"bytes=10-", 416, nullptr, "bytes */10"},
        {"bytes=5-2", 200, "0123456789", ""},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"items=0-1", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        auto r = client().Get("b", "r", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        // The 416 case has a null body, so only its status, code and Content-Range are checked.
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.range;
        }
        if (c.status == 416) {
            EXPECT_EQ(r.Code(), "InvalidRange");
        }
        // For plain 200 replies the expected Content-Range is the empty string.
        EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    }
}

TEST_F(QorStoreTest, AuthenticationFailures) {
    ASSERT_EQ(client().Put("b", "k", "x").status, 200);
    // TEMP needs token-1; OLD differs from the other entries by the 1000 in the last field and is
    // expected to answer SecurityTokenExpired.
    server().credentials().Put({"TEMP", "tsecret", "token-1", 0});
    server().credentials().Put({"OLD", "osecret", "token-2", 1000});
    struct Case {
        const char* id;
        const char* secret;
        const char* token;
        int status;
        const char* code;
    };
    // A token is refused with InvalidSecurityToken when missing for TEMP, wrong for TEMP, or sent
    // with AKID, which has none.
    const Case cases[] = {
        {"AKID", "secret", "", 200, ""},
        {"AKID", "wrong", "", 403, "SignatureDoesNotMatch"},
        {"NOPE", "secret", "", 403, "InvalidAccessKeyId"},
        {"TEMP", "tsecret", "token-1", 200, ""},
        {"TEMP", "tsecret", "", 403, "InvalidSecurityToken"},
        {"TEMP", "tsecret", "token-x", 403, "InvalidSecurityToken"},
        {"AKID", "secret", "token-1", 403, "InvalidSecurityToken"},
        {"OLD", "osecret", "token-2", 403, "SecurityTokenExpired"},
    };
    for (const auto& c : cases) {
        QorTestClient cl(server().port(), c.id, c.secret, c.token);
        auto r = cl.Get("b", "k");
        EXPECT_EQ(r.status, c.status) << c.id << "/" << c.token;
        EXPECT_EQ(r.Code(), c.code) << c.id << "/" << c.token;
        // No reply body may contain token text, whether the request passed or failed.
        EXPECT_EQ(r.body.find("token-"), std::string::npos) << "token echoed back";
    }
    // A request with no Authorization header is refused with AccessDenied rather than a signature
    // error.
    auto unsigned_reply = client().Raw("GET", "/b/k", "127.0.0.1", {}, "");
    EXPECT_EQ(unsigned_reply.status, 403);
    EXPECT_EQ(unsigned_reply.Code(), "AccessDenied");
    // Expire turns the token that passed above into an expired one.
    server().credentials().Expire("TEMP");
    QorTestClient expired(server().port(), "TEMP", "tsecret", "token-1");
    EXPECT_EQ(expired.Get("b", "k").Code(), "SecurityTokenExpired");
}

TEST_F(QorStoreTest, SignedHeadersAndSubResourcesCount) {
    // A tampered x-qor- header or sub-resource after signing must fail the check.
    ASSERT_EQ(client().Put("b", "k", "x").status, 200);
    auto ok = client().Send({"GET", "b", "k", {{"response-content-type", "a/b"}}, {}, ""});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Header("Content-Type"), "a/b");
    auto journal = server().controls().Journal();
    ASSERT_FALSE(journal.empty());
    const JournalEntry& last = journal.back();
    Pairs headers;
    // Host is left out because Raw is given its own host argument.
    for (const auto& [n, v] : last.headers) {
        if (strcasecmp(n.c_str(), "Host") != 0) headers.emplace_back(n, v);
    }
    // The same signature with response-content-type changed from a/b to a/c (slash
    // percent-encoded) must fail, so that parameter is covered by the signature.
    auto replay = client().Raw("GET", "/b/k?response-content-type=a%2Fc", "127.0.0.1", headers, "");
    EXPECT_EQ(replay.Code(), "SignatureDoesNotMatch");
    // Parameters outside the signed set may change freely.
    auto extra = client().Raw("GET", last.target + "&unsigned=1", "127.0.0.1", headers, "");
    EXPECT_EQ(extra.status, 200);
}

TEST_F(QorStoreTest, VirtualHostAndPathStyleAddressTheSameObject) {
    ASSERT_EQ(client().Put("vb", "x/y", "data").status, 200);
    QorTestClient vhost(server().port(), "AKID", "secret");
    vhost.virtual_host_endpoint = "qor.test";
    auto r = vhost.Get("vb", "x/y");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
    auto journal = server().controls().Journal();
    // The bucket is taken from the host name, so the target holds only the key, with its slash
    // encoded.
    EXPECT_EQ(journal.back().target, "/x%2Fy");
    EXPECT_EQ(journal.back().bucket, "vb");
    // Unknown host names still address the first label.
    vhost.virtual_host_endpoint = "other.example:80";
    // The host is not the configured endpoint, yet its first label still names the bucket.
    EXPECT_EQ(vhost.Get("vb", "x/y").body, "data");
    // Bucket names with dots under the listening address.
    vhost.virtual_host_endpoint = "127.0.0.1:" + std::to_string(server().port());
    // The path-style read that follows shows the dotted name was stored whole under the listening
    // address.
    ASSERT_EQ(vhost.Put("dotted.bucket", "k", "dots").status, 200);
    EXPECT_EQ(client().Get("dotted.bucket", "k").body, "dots");
}

TEST_F(QorStoreTest, KeysThatCouldEscapeTheRootAreRefused) {
    const std::string outside = dir_ + "/outside";
    // Each target decodes to a key with ".." segments, an encoded NUL, or both encoded and literal
    // traversal.
    const char* targets[] = {
        "/b/..%2F..%2Foutside", "/b/a%2F..%2F..%2Foutside", "/b/..", "/b/a%00b",
        "/b/%2e%2e%2Foutside",  "/b/x/../../outside",
    };
    for (const char* t : targets) {
        for (const char* method : {"GET", "PUT"}) {
            // Sign exactly what the server will decode, so only the key check can refuse it.
            auto decoded = PercentDecode(std::string(t).substr(3), false).value();
            // PUT requests carry a body so the write path is checked as well as the read path.
            auto r = client().Send({method, "b", decoded, {}, {}, method[0] == 'P' ? "evil" : ""});
            EXPECT_EQ(r.status, 400) << method << " " << t;
            EXPECT_EQ(r.Code(), "InvalidObjectName") << method << " " << t;
        }
    }
    // None of the refused writes created the file outside the root.
    EXPECT_FALSE(std::filesystem::exists(outside));
    // A bucket named ".." is refused, while "a..b" and a key whose segments only contain dots are
    // accepted.
    EXPECT_EQ(client().Put("..", "k", "x").Code(), "InvalidBucketName");
    EXPECT_EQ(client().Put("a..b", "k", "x").status, 200);
    EXPECT_EQ(client().Put("b", "a..b/..c", "x").status, 200);
    std::error_code ec;
    // Every entry under dir_ lies inside the root, so no request wrote anywhere else; the
    // error_code overload keeps a missing directory from throwing.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
        EXPECT_EQ(e.path().string().rfind(options_.root, 0), 0u) << e.path();
    }
}

TEST_F(QorStoreTest, MalformedRequestsGetA400AndTheServerKeepsServing) {
    // A single 64 KiB header value, sent as a complete request.
    std::string long_header =
        "GET /b/k HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    // A bad request line, the oversized header, an invalid percent escape and a non-numeric
    // Content-Length must each get a reply starting with a 400 status line.
    const std::string requests[] = {
        "NOT-HTTP\r\n\r\n",
        long_header,
        "GET /b/k?a=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    };
    for (const auto& req : requests) {
        std::string reply = RawExchange(server().port(), req);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 200);
    }
    // A body shorter than its Content-Length: the peer stops sending, nothing is stored.
    QorTestClient c(server().port(), "AKID", "secret");
    // Signed by hand so the request is valid in all but its body length.
    std::string date = HttpDate(WallClockMs());
    StringToSignParts parts{"PUT", "", "text/plain", date, {}, "/b/short", ""};
    std::string auth = "QOR AKID:" + HmacSha1Base64("secret", BuildStringToSign(parts));
    // Content-Length claims 100 bytes but only 10 follow, and RawExchange then half-closes the
    // socket.
    std::string reply =
        RawExchange(server().port(), "PUT /b/short HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date +
                                         "\r\nContent-Type: text/plain\r\nAuthorization: " + auth +
                                         "\r\nContent-Length: 100\r\n\r\nonly ten b");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_NE(reply.find("IncompleteBody"), std::string::npos);
    // The short upload left no object behind, and later requests are still served.
    EXPECT_EQ(client().Get("b", "short").status, 404);
    EXPECT_EQ(client().Put("b", "after", "still serving").status, 200);
    EXPECT_EQ(client().Get("b", "after").body, "still serving");
    std::error_code ec;
    // The tmp directory must be empty, so the partial upload left no leftover there.
    EXPECT_TRUE(std::filesystem::is_empty(options_.root + "/b/tmp", ec));
}

TEST_F(QorStoreTest, ChunkedPutContentMd5AndForbidOverwrite) {
    std::string body(300000, 'z');
    // A 300000-byte body sent with the extra true flag must come back unchanged.
    auto put = client().Send({"PUT", "b", "chunked", {}, {}, body, true});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(client().Get("b", "chunked").body, body);

    EXPECT_EQ(client().Put("b", "md5", "abc", {{"Content-MD5", ContentMd5("abc")}}).status, 200);
    // The Content-MD5 of "abc" on body "abd" fails with BadDigest, and the stored "abc" is kept.
    auto bad = client().Put("b", "md5", "abd", {{"Content-MD5", ContentMd5("abc")}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.Code(), "BadDigest");
    EXPECT_EQ(client().Get("b", "md5").body, "abc");

    // With the forbid-overwrite header an existing key gets 409 and keeps its value, while a new
    // key is still written.
    auto guarded = client().Put("b", "md5", "new", {{"x-qor-forbid-overwrite", "true"}});
    EXPECT_EQ(guarded.status, 409);
    EXPECT_EQ(guarded.Code(), "FileAlreadyExists");
    EXPECT_EQ(client().Get("b", "md5").body, "abc");
    EXPECT_EQ(client().Put("b", "fresh", "new", {{"x-qor-forbid-overwrite", "true"}}).status, 200);
    // "Hot" is not an accepted storage class.
    EXPECT_EQ(client().Put("b", "k", "x", {{"x-qor-storage-class", "Hot"}}).Code(),
              "InvalidStorageClass");
}

TEST_F(QorStoreTest, CopyObjectAndStorageClassChange) {
    ASSERT_EQ(client().Put("b", "src/a b", "payload", {{"x-qor-meta-hash-crc32ecma", "77"}}).status,
              200);
    auto copy =
        client().Send({"PUT", "b", "dst/c", {}, {{"x-qor-copy-source", "/b/src%2Fa%20b"}}, ""});
    ASSERT_EQ(copy.status, 200) << copy.body;
    // The copy's ETag is the quoted lowercase hex of the source body's 16-byte MD5.
    EXPECT_EQ(copy.Header("ETag"),
              "\"" +
                  HexLower(reinterpret_cast<const unsigned char*>(Md5Raw("payload").data()), 16) +
                  "\"");
    // The user metadata of the source is carried onto the copy.
    EXPECT_EQ(copy.Header("x-qor-meta-hash-crc32ecma"), "77");
    EXPECT_FALSE(copy.Header("Last-Modified").empty());
    EXPECT_EQ(client().Get("b", "dst/c").body, "payload");
    // The copy is independent of its source.
    ASSERT_EQ(client().Put("b", "src/a b", "changed").status, 200);
    EXPECT_EQ(client().Get("b", "dst/c").body, "payload");

    auto guarded = client().Send(
        {"PUT",
         "b",
         "dst/c",
         {},
         {{"x-qor-copy-source", "/b/src%2Fa%20b"}, {"x-qor-forbid-overwrite", "true"}},
         ""});
    EXPECT_EQ(guarded.Code(), "FileAlreadyExists");
    // A copy whose source does not exist fails with NoSuchKey.
    auto missing = client().Send({"PUT", "b", "dst/d", {}, {{"x-qor-copy-source", "/b/none"}}, ""});
    EXPECT_EQ(missing.Code(), "NoSuchKey");

    // Archiving copies an object onto itself with a new class.
    auto archive =
        client().Send({"PUT",
                       "b",
                       "dst/c",
                       {},
                       {{"x-qor-copy-source", "/b/dst%2Fc"}, {"x-qor-storage-class", "Archive"}},
                       ""});
    ASSERT_EQ(archive.status, 200);
    EXPECT_EQ(client().Head("b", "dst/c").Header("x-qor-storage-class"), "Archive");
}

TEST_F(QorStoreTest, RestoreOfArchivedObjects) {
    ASSERT_EQ(client().Put("b", "cold", "frozen", {{"x-qor-storage-class", "ColdArchive"}}).status,
              200);
    ASSERT_EQ(client().Put("b", "warm", "w").status, 200);
    // A ColdArchive object cannot be read until it is restored.
    auto denied = client().Get("b", "cold");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.Code(), "InvalidObjectState");
    EXPECT_FALSE(client().Head("b", "cold").HasHeader("x-qor-restore"));

    // Restore applies only to archived objects; an object of the default class is refused with
    // OperationNotSupported.
    EXPECT_EQ(client().Send({"POST", "b", "warm", {{"restore", ""}}, {}, ""}).Code(),
              "OperationNotSupported");
    EXPECT_EQ(client().Send({"POST", "b", "none", {{"restore", ""}}, {}, ""}).Code(), "NoSuchKey");
    auto started = client().Send({"POST", "b", "cold", {{"restore", ""}}, {}, ""});
    // The first restore answers 202; with the fixture's default options the HEAD and GET right
    // after it already see it finished.
    EXPECT_EQ(started.status, 202);
    auto head = client().Head("b", "cold");
    // The restore header reports the request as no longer ongoing.
    EXPECT_NE(head.Header("x-qor-restore").find("false"), std::string::npos);
    EXPECT_EQ(client().Get("b", "cold").body, "frozen");
    // Restoring an object that is already restored answers 200, not 202.
    EXPECT_EQ(client().Send({"POST", "b", "cold", {{"restore", ""}}, {}, ""}).status, 200);
    auto list = client().List("b", {});
    // Listings expose the same restore state as the HEAD header.
    EXPECT_NE(list.Xml("RestoreInfo").find("false"), std::string::npos);
}

class SlowRestoreTest : public QorStoreTest {
  protected:
    // A one-hour restore delay keeps every restore in this test pending.
    void Configure(QorStoreServerOptions& o) override { o.restore_delay_ms = 3600 * 1000; }
};

TEST_F(SlowRestoreTest, RestoreInProgressIsReported) {
    ASSERT_EQ(client().Put("b", "a", "x", {{"x-qor-storage-class", "Archive"}}).status, 200);
    EXPECT_EQ(client().Send({"POST", "b", "a", {{"restore", ""}}, {}, ""}).status, 202);
    // While the restore is pending the header reads exactly ongoing-request="true".
    EXPECT_EQ(client().Head("b", "a").Header("x-qor-restore"), "ongoing-request=\"true\"");
    EXPECT_EQ(client().Send({"POST", "b", "a", {{"restore", ""}}, {}, ""}).Code(),
              "RestoreAlreadyInProgress");
    // A pending restore does not make the object readable yet.
    EXPECT_EQ(client().Get("b", "a").Code(), "InvalidObjectState");
    EXPECT_NE(client().List("b", {}).Xml("RestoreInfo").find("true"), std::string::npos);
}

TEST_F(QorStoreTest, SymlinkAndPrefixLink) {
    ASSERT_EQ(client().Put("b", "a/f1", "one").status, 200);
    ASSERT_EQ(client().Put("b", "target", "t").status, 200);
    auto link = client().Send(
        {"PUT", "b", "b/", {{"symlink", ""}}, {{"x-qor-symlink-target", "a%2F"}}, ""});
    ASSERT_EQ(link.status, 200) << link.body;
    EXPECT_EQ(client().Get("b", "b/f1").body, "one");
    // The link only maps names; a key missing under a/ is missing under b/ too.
    EXPECT_EQ(client().Get("b", "b/f2").Code(), "NoSuchKey");
    // Written after the link was created, yet it shows up under b/ in the listings below.
    ASSERT_EQ(client().Put("b", "a/sub/f3", "three").status, 200);
    auto listed = client().List("b", {{"prefix", "b/"}, {"delimiter", "/"}});
    EXPECT_EQ(listed.Xml("Key"), "b/f1");
    // Xml takes a start offset, so this reads the Prefix inside CommonPrefixes rather than the
    // request's own prefix element.
    EXPECT_EQ(listed.Xml("Prefix", listed.body.find("<CommonPrefixes>")), "b/sub/");
    // With marker b/f1 and no delimiter, the listing moves on to the nested key.
    auto paged = client().List("b", {{"prefix", "b/"}, {"marker", "b/f1"}});
    EXPECT_EQ(paged.Xml("Key"), "b/sub/f3");
    ASSERT_EQ(
        client()
            .Send({"PUT", "b", "ln", {{"symlink", ""}}, {{"x-qor-symlink-target", "target"}}, ""})
            .status,
        200);
    // A link without a trailing slash resolves to the single key it names.
    EXPECT_EQ(client().Get("b", "ln").body, "t");
    auto mismatch =
        client().Send({"PUT", "b", "c/", {{"symlink", ""}}, {{"x-qor-symlink-target", "a"}}, ""});
    // A prefix link whose target lacks the trailing slash is refused.
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.Code(), "ObjectDoesNotMatchPrefixLink");
    // A symlink request without a target header is refused with InvalidArgument.
    EXPECT_EQ(client().Send({"PUT", "b", "d", {{"symlink", ""}}, {}, ""}).Code(),
              "InvalidArgument");
    // Links that point at each other end as missing, not as a loop.
    client().Send({"PUT", "b", "l1", {{"symlink", ""}}, {{"x-qor-symlink-target", "l2"}}, ""});
    client().Send({"PUT", "b", "l2", {{"symlink", ""}}, {{"x-qor-symlink-target", "l1"}}, ""});
    // Two links naming each other must end as NoSuchKey, not loop forever.
    EXPECT_EQ(client().Get("b", "l1").Code(), "NoSuchKey");
}

TEST_F(QorStoreTest, ConcurrentWritersOfOneKeyNeverTearTheObject) {
    constexpr int kWriters = 6;
    constexpr int kRounds = 8;
    constexpr size_t kSize = 256 * 1024;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            QorTestClient c(server().port(), "AKID", "secret");
            // Each writer uses its own letter, so a reply mixing bytes from two writers is not
            // uniform.
            std::string body(kSize, static_cast<char>('a' + w));
            for (int i = 0; i < kRounds; ++i) {
                if (c.Put("b", "hot", body).status != 200) torn = true;
                auto r = c.Get("b", "hot");
                // The size check comes first, so an empty or short body is caught before body[0]
                // is compared.
                if (r.status != 200 || r.body.size() != kSize ||
                    r.body.find_first_not_of(r.body[0]) != std::string::npos) {
                    torn = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    // Exactly one data file remains for the key, and no temporary file.
    size_t data_files = 0;
    // Only key "hot" was ever written to bucket b, so one entry is expected in its data directory.
    for (const auto& e : std::filesystem::directory_iterator(options_.root + "/b/data")) {
        (void)e;
        ++data_files;
    }
    EXPECT_EQ(data_files, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(options_.root + "/b/tmp"));
}

TEST_F(QorStoreTest, ObjectsSurviveARestartAndFilesArePrivate) {
    ASSERT_EQ(client().Put("b", "keep/me", "persisted", {{"x-qor-storage-class", "IA"}}).status,
              200);
    // Stop followed by Start on the same object must serve what was already stored.
    server_->Stop();
    // The same server object can start again.
    std::string again;
    ASSERT_TRUE(server_->Start(&again)) << again;
    EXPECT_EQ(QorTestClient(server_->port(), "AKID", "secret").Get("b", "keep/me").body,
              "persisted");
    server_->Stop();
    // A new server object over the same root must find the object and its storage class; its
    // credentials are added again first.
    server_ = std::make_unique<QorStoreServer>(options_);
    server_->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    QorTestClient c(server_->port(), "AKID", "secret");
    auto r = c.Get("b", "keep/me");
    EXPECT_EQ(r.body, "persisted");
    EXPECT_EQ(r.Header("x-qor-storage-class"), "IA");
    for (const auto& e : std::filesystem::recursive_directory_iterator(options_.root)) {
        auto perms = std::filesystem::status(e.path()).permissions();
        auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
        // No file or directory under the root may grant any group or other permission bits.
        EXPECT_EQ(perms & others, std::filesystem::perms::none) << e.path();
    }
}

TEST_F(QorStoreTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    ASSERT_EQ(client().Put("b", "k", "v").status, 200);
    std::string date = HttpDate(WallClockMs());
    StringToSignParts parts{"GET", "", "", date, {}, "/b/k", ""};
    std::string auth = "QOR AKID:" + HmacSha1Base64("secret", BuildStringToSign(parts));
    std::string one = "GET /b/k HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date +
                      "\r\nAuthorization: " + auth + "\r\n\r\n";
    // Three identical signed requests in one write must get three 200 replies on the same
    // connection.
    std::string reply = RawExchange(server().port(), one + one + one);
    size_t count = 0;
    for (size_t pos = reply.find("HTTP/1.1 200"); pos != std::string::npos;
         pos = reply.find("HTTP/1.1 200", pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace {

// Large bodies are read and hashed in pieces: the digests must cover every byte once, in order,
// and bytes that follow a body on the connection (a pipelined request) must stay for that
// request.
TEST_F(QorStoreTest, LargeBodiesHashWholeAndPipelinedRequestsFollow) {
    // 256 KiB and just over 3 MiB, the second not a round size.
    for (const size_t size : {size_t{256} * 1024, (size_t{3} << 20) + 17}) {
        std::string body(size, '\0');
        // The byte pattern depends on the position, so any piece hashed twice, skipped or out of
        // order changes the digests.
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
        const std::string date = HttpDate(WallClockMs());
        auto sign = [&](const std::string& method, const std::string& type) {
            StringToSignParts parts{method, "", type, date, {}, "/b/piped", ""};
            return "QOR AKID:" + HmacSha1Base64("secret", BuildStringToSign(parts));
        };
        const std::string put = "PUT /b/piped HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date +
                                "\r\nContent-Type: application/octet-stream\r\nAuthorization: " +
                                sign("PUT", "application/octet-stream") +
                                "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        // Connection: close makes the server close after this reply, which ends RawExchange's read
        // loop.
        const std::string get = "GET /b/piped HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date +
                                "\r\nAuthorization: " + sign("GET", "") +
                                "\r\nConnection: close\r\n\r\n";
        // The PUT head, its body and the GET go out in one write, so the GET arrives directly
        // behind the body.
        const std::string replies = RawExchange(server().port(), put + body + get);
        const std::string md5 = Md5Raw(body);
        const std::string etag =
            HexLower(reinterpret_cast<const unsigned char*>(md5.data()), md5.size());
        // Searching from offset 1 skips the first status line and finds the start of the GET's
        // reply.
        const size_t second = replies.find("HTTP/1.1", 1);
        ASSERT_NE(second, std::string::npos) << "size " << size;
        const std::string first = replies.substr(0, second);
        EXPECT_NE(first.find("200 OK"), std::string::npos) << first;
        EXPECT_NE(first.find(etag), std::string::npos) << first;
        EXPECT_NE(first.find(std::to_string(Crc64(0, body.data(), body.size()))),
                  std::string::npos)
            << first;
        EXPECT_NE(replies.find("200 OK", second), std::string::npos);
        // The GET reply's body comes last, so the final size bytes must equal the uploaded body.
        EXPECT_TRUE(replies.size() >= size &&
                    replies.compare(replies.size() - size, size, body) == 0)
            << "size " << size;
    }
}

TEST_F(QorStoreTest, PeerHangingUpMidReplyDoesNotHurtTheServer) {
    // 8 MiB, far more than the single read below takes in.
    std::string big(8 << 20, 'x');
    ASSERT_EQ(client().Put("b", "big", big).status, 200);
    for (int i = 0; i < 5; ++i) {
        std::string date = HttpDate(WallClockMs());
        StringToSignParts parts{"GET", "", "", date, {}, "/b/big", ""};
        std::string auth = "QOR AKID:" + HmacSha1Base64("secret", BuildStringToSign(parts));
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket s(ioc);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), server().port()});
        std::string req = "GET /b/big HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date +
                          "\r\nAuthorization: " + auth + "\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(req));
        char buf[1024];
        s.read_some(boost::asio::buffer(buf));
        // Reset instead of a clean close, so the server's next write fails at once.
        s.set_option(boost::asio::socket_base::linger(true, 0));
        s.close();
    }
    // After five aborted downloads the server still returns the full object.
    EXPECT_EQ(client().Get("b", "big").body.size(), big.size());
}

TEST_F(QorStoreTest, StopReturnsWhileIdleConnectionsAreOpen) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket idle(ioc);
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), server().port()});
    // An unfinished request line, without the blank line that ends a header, leaves the connection
    // idle mid-request.
    boost::asio::write(idle, boost::asio::buffer(std::string("GET /b/k HTTP/1.1\r\n")));
    auto start = std::chrono::steady_clock::now();
    server().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    char c;
    boost::system::error_code ec;
    idle.read_some(boost::asio::buffer(&c, 1), ec);
    // After Stop the idle connection has been closed, so the read fails instead of blocking.
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace {

TEST_F(QorStoreTest, EarlyRefusalOfALargeUploadStillReachesTheClient) {
    ASSERT_EQ(client().Put("b", "k", "old").status, 200);
    // Refused before the body is read; the client has already sent it all.
    auto r =
        client().Put("b", "k", std::string(4 << 20, 'n'), {{"x-qor-forbid-overwrite", "true"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.Code(), "FileAlreadyExists");
    EXPECT_EQ(client().Get("b", "k").body, "old");
}

}  // namespace
}  // namespace kestrun::testing

namespace kestrun::testing {
namespace {

// Reads from the socket until the text holds `marker`.
std::string ReadUntil(boost::asio::ip::tcp::socket& s, const std::string& marker) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    // Stops once the marker is seen or on any error, so the result may lack the marker or hold
    // bytes past it.
    while (out.find(marker) == std::string::npos) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        out.append(buf, n);
    }
    return out;
}

TEST_F(QorStoreTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
    ASSERT_EQ(client().Put("b", "taken", "x").status, 200);
    struct Case {
        const char* key;
        bool forbid_overwrite;
        const char* first_status;
    };
    // The free key should get the interim 100 Continue, while the taken key with forbid-overwrite
    // should get its 409 at once without any body sent.
    const Case cases[] = {
        {"fresh", false, "HTTP/1.1 100 Continue"},
        {"taken", true, "HTTP/1.1 409"},
    };
    for (const auto& c : cases) {
        std::string date = HttpDate(WallClockMs());
        StringToSignParts parts{"PUT", "", "text/plain", date, {}, std::string("/b/") + c.key, ""};
        // The forbid-overwrite header is sent below, so it must also be in the signed parts or the
        // signature would not match.
        if (c.forbid_overwrite) parts.qor_headers.emplace_back("x-qor-forbid-overwrite", "true");
        std::string auth = "QOR AKID:" + HmacSha1Base64("secret", BuildStringToSign(parts));
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket s(ioc);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), server().port()});
        std::string head =
            std::string("PUT /b/") + c.key +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nDate: " + date +
            "\r\nAuthorization: " + auth +
            (c.forbid_overwrite ? "\r\nx-qor-forbid-overwrite: true" : "") +
            "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(head));
        // Reads only up to the first blank line, which for a 100 reply is the end of that interim
        // response.
        std::string first = ReadUntil(s, "\r\n\r\n");
        EXPECT_EQ(first.rfind(c.first_status, 0), 0u) << first;
        if (std::string(c.first_status).find("100") != std::string::npos) {
            boost::asio::write(s, boost::asio::buffer(std::string("hello")));
            std::string final_reply = ReadUntil(s, "\r\n\r\n");
            EXPECT_EQ(final_reply.rfind("HTTP/1.1 200", 0), 0u) << final_reply;
        }
    }
    EXPECT_EQ(client().Get("b", "fresh").body, "hello");
    // The refused request never sent its body, so the taken key keeps its value.
    EXPECT_EQ(client().Get("b", "taken").body, "x");
}

}  // namespace
}  // namespace kestrun::testing
