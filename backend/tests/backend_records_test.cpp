// The backend's plain pieces, without a store: status conversions, operation contexts, URL parsers
// and the router's answers for every scheme and operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/backend_url_parser.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "backend/qor_backend.h"
#include "backend/qor_op_context.h"
#include "backend/s3_backend.h"
#include "common/generated/user_request_header_proto.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "qor/qor_records.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"
#include "s3/model/s3_records.h"

namespace {

// Builds a QorStatus whose message, request id and host id are each set or left null as given, so
// the conversion cases below can vary them independently.
QorStatusPtr qorStatus(int code, StringPtr message, StringPtr requestId, StringPtr hostId) {
    auto st = std::make_shared<QorStatus>();
    st->code = code;
    st->message = message;
    st->requestId = requestId;
    st->hostId = hostId;
    return st;
}

// asHandleCtx keeps the code and joins the status into one message: " [RequestId]: ", then "
// [HostId]: ", then " [ErrorMessage]: ", each present only when its field is set (an empty request
// id counts as unset). Every "\n" is removed and "\r" is kept. The result always has a message,
// the empty string when no part is present, and it must equal the status's own getErrMsgRequestId
// text.
TEST(HandleCtxTest, ObjectStoreStatusConversion) {
    struct Case {
        StringPtr message, requestId, hostId;
        std::string text;
    };
    // Worked cases: "a\nb\n" loses both newlines to give "ab", "\n\n" still yields the tag with
    // nothing after it, "x\r\ny" keeps the carriage return, and an empty request id adds no
    // [RequestId] part, just like a null one.
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, ""},
        {S("a\nb\n"), nullptr, nullptr, " [ErrorMessage]: ab"},
        {S("\n\n"), nullptr, nullptr, " [ErrorMessage]: "},
        {S("x\r\ny"), S(""), nullptr, " [ErrorMessage]: x\ry"},
        {S("boom"), S("rid"), S("hid"), " [RequestId]: rid [HostId]: hid [ErrorMessage]: boom"},
    };
    for (const auto& c : cases) {
        auto st = qorStatus(404, c.message, c.requestId, c.hostId);
        auto ctx = asHandleCtx(st);
        EXPECT_EQ(ctx->code, 404);
        ASSERT_TRUE(ctx->message);
        EXPECT_EQ(*ctx->message, c.text);
        EXPECT_EQ(ctx->requestId, c.requestId);  // the very string, absent when absent
        EXPECT_EQ(*ctx->message, *st->getErrMsgRequestId());
    }
    // A default-built QorStatus converts with code 0.
    EXPECT_EQ(asHandleCtx(std::make_shared<QorStatus>())->code, 0);
}

// The S3 conversion copies code and message without reformatting: an absent message stays absent,
// and the request id reads "UNKNOWN", as on a default HandleCtx.
TEST(HandleCtxTest, S3StatusAndConstructors) {
    auto st = std::make_shared<S3Status>();
    auto ctx = asS3HandleCtx(st);
    EXPECT_EQ(ctx->code, 0);
    EXPECT_FALSE(ctx->message);
    EXPECT_EQ(*ctx->requestId, "UNKNOWN");
    st->code = 403;
    st->message = S("denied");
    ctx = asS3HandleCtx(st);
    EXPECT_EQ(ctx->code, 403);
    // shared_ptr equality: the context holds the status's own message string, not a reformatted
    // copy.
    EXPECT_EQ(ctx->message, st->message);

    HandleCtx plain;
    EXPECT_EQ(plain.code, 0);
    EXPECT_FALSE(plain.message);
    EXPECT_EQ(*plain.requestId, "UNKNOWN");
    // The two-argument constructor keeps the given text as the message.
    HandleCtx failed(28000, "nope");
    EXPECT_EQ(*failed.message, "nope");
}

// A context built from a credential alone yields 5 retries, time-outs of 30000, 5000 and 30000,
// plain http, no second-level domain and no request headers.
TEST(QorOpContextTest, RequestOptionsDefaultsAndHeaders) {
    auto credential = std::make_shared<DezevCredentialInfo>(S("AK"), S("SK"), S("TOK"));
    QorOpContext ctx(credential);
    auto options = ctx.getRequestOptions();
    EXPECT_EQ(options->getRetryCount(), 5);
    EXPECT_EQ(options->getTimeout(), 30000);
    EXPECT_EQ(options->getConnectionTimeout(), 5000);
    EXPECT_EQ(options->getIdleTimeout(), 30000);
    EXPECT_FALSE(options->getEnableHttps());
    EXPECT_FALSE(options->getSecondLevelDomain());
    EXPECT_FALSE(options->getRequestHeaders());

    // Values of 0 or below fall back to the defaults when options are built: retry 0 gives 5 and
    // time-out -1 gives 30000. 7 is above 0 and is kept, and null headers leave none set.
    ctx.setRetryCount(0);
    ctx.setTimeout(-1);
    ctx.setConnectionTimeout(7);
    ctx.setEnableHttps(true);
    ctx.setUseSLD(true);
    ctx.setUserRequestHeaders(nullptr);
    options = ctx.getRequestOptions();
    EXPECT_EQ(options->getRetryCount(), 5);
    EXPECT_EQ(options->getTimeout(), 30000);
    EXPECT_EQ(options->getConnectionTimeout(), 7);
    EXPECT_TRUE(options->getEnableHttps());
    EXPECT_TRUE(options->getSecondLevelDomain());
    EXPECT_FALSE(ctx.getUserRequestHeaders());

    using kestrun::protocol::type::UserRequestHeaderProto;
    // Builds one header record from a key and a value.
    auto header = [](const char* k, const char* v) {
        auto h = std::make_shared<UserRequestHeaderProto>();
        h->setKey(S(k));
        h->setValue(S(v));
        return h;
    };
    // Header lists merge into one map keyed by header name. Within a list the first "x-a" wins and
    // the empty key is dropped. A later list only adds keys not yet present, so "x-a" stays "1"
    // while "x-b" is added, for 2 entries.
    auto list = std::make_shared<QorOpContext::UserRequestHeaderList>();
    list->push_back(header("x-a", "1"));
    list->push_back(header("x-a", "2"));
    list->push_back(header("", "ignored"));
    ctx.setUserRequestHeaders(list);
    auto later = std::make_shared<QorOpContext::UserRequestHeaderList>();
    later->push_back(header("x-a", "3"));
    later->push_back(header("x-b", "4"));
    ctx.setUserRequestHeaders(later);
    options = ctx.getRequestOptions();
    ASSERT_TRUE(options->getRequestHeaders());
    EXPECT_EQ(options->getRequestHeaders(), ctx.getUserRequestHeaders());  // shared map
    EXPECT_EQ(*options->getRequestHeaders()->at("x-a"), "1");
    EXPECT_EQ(*options->getRequestHeaders()->at("x-b"), "4");
    EXPECT_EQ(options->getRequestHeaders()->size(), 2u);

    // The context key joins access key, secret and token with no separator. A credential built
    // from the two-argument form keys by its first argument alone.
    EXPECT_EQ(*ctx.getContextKey(), "AKSKTOK");
    QorOpContext provider(std::make_shared<DezevCredentialInfo>(S("http://sts"), S("JSON")));
    EXPECT_EQ(*provider.getContextKey(), "http://sts");

    // A rename context built with false is non-atomic, has a lock time-out of 100000, and has
    // neither option nor table name set.
    QorRenameOpContext rename(false);
    EXPECT_FALSE(rename.isAtomicRename());
    EXPECT_EQ(rename.getLockTimeout(), 100000);
    EXPECT_FALSE(rename.getLodoOption());
    EXPECT_FALSE(rename.getLodoTableName());
}

TEST(BackendUrlParserTest, MembersAndFailures) {
    struct Case {
        std::string url;
        int code;
        std::string message;
        std::string bucket, key, endpoint, rawPath;
    };
    // "*" is accepted in the last segment but refused with 23008 in a directory segment. Failure
    // messages repeat the URL with any user info replaced by "***". User info of one piece or of
    // four pieces is refused, and it is judged before the bucket, so "x@.b" fails on user info
    // rather than on the empty bucket.
    const std::vector<Case> cases = {
        {"qor://bkt", 0, "", "bkt", "", "", "/"},
        {"qor://bkt.qor.example.com:8080/dir/", 0, "", "bkt", "dir/", "qor.example.com", "/dir/"},
        {"s3://b/a%20b/c", 0, "", "b", "a%20b/c", "", "/a%20b/c"},
        // Keys keep their blanks, "?" and "#": they are names, not URL syntax.
        {"qor://b/d/ x ", 0, "", "b", "d/ x ", "", "/d/ x "},
        {"qor://AK:SK@b.e:9/   ", 0, "", "b", "   ", "e", "/   "},
        {"qor://b/a b?c=1#d", 0, "", "b", "a b?c=1#d", "", "/a b?c=1#d"},
        {"qor://b/dir/*.txt", 0, "", "b", "dir/*.txt", "", "/dir/*.txt"},
        {"qor://b/d*/x", 23008, "Invalid url for the path qor://b/d*/x", "", "", "", ""},
        {"qor://AK:SK@b/d*/x", 23008, "Invalid url for the path qor://***@b/d*/x", "", "", "", ""},
        {"not a url", 23008, "Invalid url for the path not a url", "", "", "", ""},
        {"qor://.x/a", 23000, "Empty bucket", "", "", "", ""},
        {"qor://onlykey@b/a", 23008, "Invalid user info", "", "", "", ""},
        {"qor://a:b:c:d@b/a", 23008, "Invalid user info", "", "", "", ""},
        {"qor://x@.b/a", 23008, "Invalid user info", "", "", "", ""},
    };
    // Each URL goes through both parsers, which must agree on code and message; on success the S3
    // parser's key is compared as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QorUrlParser qor(c.url);
        S3UrlParser s3(c.url);
        EXPECT_EQ(qor.status->code, c.code);
        EXPECT_EQ(s3.status->code, c.code);
        if (c.code != 0) {
            ASSERT_TRUE(qor.status->message);
            EXPECT_EQ(*qor.status->message, c.message);
            EXPECT_EQ(*s3.status->message, c.message);
            // No failure message may contain the secret "SK" taken from the user info.
            EXPECT_EQ(qor.status->message->find("SK"), std::string::npos);
            continue;
        }
        EXPECT_EQ(*qor.bucket, c.bucket);
        EXPECT_EQ(*qor.objectKey, c.key);
        EXPECT_EQ(*qor.endpoint, c.endpoint);
        EXPECT_EQ(*qor.rawPath, c.rawPath);
        EXPECT_EQ(*s3.objectKey, c.key);
    }
    // A URL that fails to parse leaves bucket and key null rather than empty.
    QorUrlParser invalid("nothing");
    EXPECT_FALSE(invalid.bucket);
    EXPECT_FALSE(invalid.objectKey);

    // Two user-info pieces are access key id and secret with no token; a third piece becomes the
    // security token.
    QorUrlParser two("qor://AK:SK@b/a");
    EXPECT_EQ(two.status->code, 0);
    EXPECT_EQ(*two.accessKeyId, "AK");
    EXPECT_EQ(*two.accessKeySecret, "SK");
    EXPECT_FALSE(two.securityToken);
    QorUrlParser three("qor://AK::SK:TOK@b/a");  // the empty piece is dropped
    EXPECT_EQ(*three.accessKeySecret, "SK");
    EXPECT_EQ(*three.securityToken, "TOK");
    // User info of colons alone still parses, with an empty access key id.
    QorUrlParser colons("qor://::@b/a");
    EXPECT_EQ(colons.status->code, 0);
    EXPECT_EQ(*colons.accessKeyId, "");
}

// The router against backends that never reach a store: every path below names an empty bucket,
// which the object backends refuse while parsing.
class RouterTest : public ::testing::Test {
  protected:
    // No HDFS backend is set, so for HDFS paths the router's answer depends only on whether the
    // operation exists for HDFS at all.
    void SetUp() override {
        router.setQorBackend(std::make_shared<QorBackend>());
        router.setS3Backend(std::make_shared<S3Backend>(S3BackendConf()));
    }
    FsBackend router;
};

enum class Want { Qor, S3, NotSupported23000, Router28000Backend, Custom };

// One router operation under test: its name for the trace, and a call that builds a suitable
// request for a path and sends it.
struct Route {
    std::string op;
    std::function<HandleCtxPtr(FsBackend&, const StringPtr&)> call;
};

// Builds a request of type Req for the path. The requires-expression gives it a context from
// emptyCredential() only when Req has a context member, so one helper serves every request type.
template <class Req>
std::shared_ptr<Req> req(const StringPtr& path) {
    auto r = std::make_shared<Req>();
    r->path = path;
    if constexpr (requires { r->context; })
        r->context = std::make_shared<QorOpContext>(emptyCredential());
    return r;
}

// Each operation is sent every scheme and must be answered by a backend where one serves it. The
// router itself answers for schemes an operation does not serve and for unknown schemes.
TEST_F(RouterTest, EveryOperationBySchemeForBackendsThatExist) {
    InodeInfo info;
    std::vector<InodeInfo> entries;
    IOBufPtr data;
    StringPtr out;
    QorPutResult put;
    std::vector<QorListUploadInfo> uploads;
    StringPtrListPtr done, skipped;
    // Points each output member the request type has at a local holder, found by
    // requires-expressions, so the backends have somewhere to write.
    auto withHolders = [&](auto r) {
        using R = typename decltype(r)::element_type;
        if constexpr (requires { r->info; }) r->info = &info;
        if constexpr (requires { r->entries; }) r->entries = &entries;
        // The content-summary request's result is a shared summary rather than a pointer to a put
        // result, so it is excluded here and given its own object below.
        if constexpr (requires { r->result; } && !std::is_same_v<R, BeGetContentSummaryRequest>)
            r->result = &put;
        if constexpr (std::is_same_v<R, BeGetContentSummaryRequest>)
            r->result = std::make_shared<InodeInfoSummary>();
        return r;
    };
    std::vector<Route> routes = {
        {"getStatus",
         [&](FsBackend& b, const StringPtr& p) {
             return b.getStatus(withHolders(req<BeGetStatusRequest>(p)));
         }},
        {"mkdir",
         [&](FsBackend& b, const StringPtr& p) { return b.mkdir(req<BeMkdirRequest>(p)); }},
        {"remove",
         [&](FsBackend& b, const StringPtr& p) { return b.remove(req<BeRemoveRequest>(p)); }},
        {"rename",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeRenameRequest>(p);
             r->dstPath = p;
             return b.rename(r);
         }},
        {"list", [&](FsBackend& b,
                     const StringPtr& p) { return b.list(withHolders(req<BeListRequest>(p))); }},
        {"getContentSummary",
         [&](FsBackend& b, const StringPtr& p) {
             return b.getContentSummary(withHolders(req<BeGetContentSummaryRequest>(p)));
         }},
        {"renameFile",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeRenameRequest>(p);
             r->dstPath = p;
             return b.renameFile(r);
         }},
        {"read",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeReadRequest>(p);
             r->data = &data;
             return b.read(r);
         }},
        {"getFileChecksum",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeChecksumRequest>(p);
             r->checksum = &out;
             return b.getFileChecksum(r);
         }},
        {"getFileChecksum2",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeChecksumRequest>(p);
             r->checksum = &out;
             return b.getFileChecksum2(r);
         }},
        {"listMultipartUpload",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeListMultipartUploadRequest>(p);
             r->uploads = &uploads;
             return b.listMultipartUpload(r);
         }},
        {"copyPart",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeCopyPartRequest>(p);
             r->dstPath = p;
             r->etag = &out;
             return b.copyPart(r);
         }},
        {"abortUpload",
         [&](FsBackend& b, const StringPtr& p) {
             return b.abortUpload(req<BeAbortUploadRequest>(p));
         }},
        {"completeUpload",
         [&](FsBackend& b, const StringPtr& p) {
             return b.completeUpload(withHolders(req<BeCompleteUploadRequest>(p)));
         }},
        {"uploadPart",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeUploadPartRequest>(p);
             r->etag = &out;
             return b.uploadPart(r);
         }},
        {"put", [&](FsBackend& b,
                    const StringPtr& p) { return b.put(withHolders(req<BePutRequest>(p))); }},
        {"initUpload",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeInitUploadRequest>(p);
             r->uploadId = &out;
             return b.initUpload(r);
         }},
        {"archiveDir",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeArchiveDirRequest>(p);
             r->donePaths = &done;
             r->skippedPaths = &skipped;
             return b.archiveDir(r);
         }},
        {"unarchiveDir",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeUnarchiveDirRequest>(p);
             r->donePaths = &done;
             r->skippedPaths = &skipped;
             return b.unarchiveDir(r);
         }},
        {"restoreDir",
         [&](FsBackend& b, const StringPtr& p) {
             auto r = req<BeRestoreDirRequest>(p);
             r->donePaths = &done;
             r->skippedPaths = &skipped;
             return b.restoreDir(r);
         }},
    };
    // Operations the object backends serve but HDFS does not; for an HDFS path the router refuses
    // them itself.
    const std::vector<std::string> objectOnly = {
        "renameFile",          "read",     "getFileChecksum", "getFileChecksum2",
        "listMultipartUpload", "copyPart", "abortUpload",     "completeUpload",
        "uploadPart",          "put",      "initUpload"};
    // Operations only the QOR backend serves; S3 schemes and HDFS are refused for them.
    const std::vector<std::string> qorOnly = {"archiveDir", "unarchiveDir", "restoreDir"};
    auto in = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // Tells the router's own refusals (unknown scheme, or no backend set) from an answer a backend
    // produced.
    const auto isRouterAnswer = [](const HandleCtxPtr& r) {
        return r->message && (*r->message == "Filesystem scheme not supported" ||
                              r->message->find("Backend not set") != std::string::npos);
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.op);
        // Object store: qor, qorx; the backend answers (its parser refuses the empty bucket).
        for (const char* p : {"qor://.b/x", "qorx://.b/x"}) {
            auto r = route.call(router, S(p));
            EXPECT_FALSE(isRouterAnswer(r)) << p << " " << *r->message;
            EXPECT_NE(r->code, 0);
        }
        // s3, s3a, cosn and obs all reach the S3 backend, except for the QOR-only operations.
        for (const char* p : {"s3://.b/x", "s3a://.b/x", "cosn://.b/x", "obs://.b/x"}) {
            auto r = route.call(router, S(p));
            if (in(qorOnly, route.op)) {
                EXPECT_EQ(r->code, 23000);
                EXPECT_EQ(*r->message, "Filesystem scheme not supported");
            } else {
                EXPECT_FALSE(isRouterAnswer(r)) << p;
                EXPECT_EQ(r->code, 23000) << p;  // "Empty bucket" from the S3 parser
                EXPECT_EQ(*r->message, "Empty bucket");
            }
        }
        auto hdfs = route.call(router, S("hdfs://nn/x"));
        if (in(objectOnly, route.op) || in(qorOnly, route.op)) {
            EXPECT_EQ(hdfs->code, 23000);
            EXPECT_EQ(*hdfs->message, "Filesystem scheme not supported");
        } else {
            EXPECT_EQ(hdfs->code, 28000);  // no HDFS backend in this router
        }
        for (StringPtr p : {S("QOR://b/x"), S(""), StringPtr(), S("/local/x"), S("file:///x")}) {
            auto r = route.call(router, p);
            EXPECT_EQ(r->code, 23000);
            EXPECT_EQ(*r->message, "Filesystem scheme not supported");
        }
    }
}

// Truncate is refused with 28000 for object paths and for HDFS without a backend. A schemeless
// path also gets 28000 here, not the 23000 that other operations give it.
TEST_F(RouterTest, FixedAnswers) {
    auto truncate = [&](const char* p) { return router.truncate(req<BeTruncateRequest>(S(p))); };
    EXPECT_EQ(truncate("qor://b/x")->code, 28000);
    EXPECT_EQ(*truncate("qor://b/x")->message, "Not suppored");
    EXPECT_EQ(*truncate("s3://b/x")->message, "Not suppored");
    EXPECT_EQ(truncate("/x")->code, 28000);
    EXPECT_EQ(*truncate("/x")->message, "Filesystem scheme not supported");
    EXPECT_EQ(truncate("hdfs://nn/x")->code, 28000);

    // A batch rename is carried out by no backend: never a success without effect.
    auto batch = [&](const char* p) { return router.renameBatch(req<BeRenameRequest>(S(p))); };
    EXPECT_EQ(batch("qor://b/x")->code, 28000);
    EXPECT_EQ(batch("s3://b/x")->code, 28000);
    // Even with no HDFS backend set, an HDFS batch rename gets 23000 and its own message; an
    // unknown scheme also gets 23000.
    EXPECT_EQ(batch("hdfs://nn/x")->code, 23000);
    EXPECT_EQ(*batch("hdfs://nn/x")->message, "not support");
    EXPECT_EQ(batch("x://b")->code, 23000);

    // create exists on HDFS only, and leaves the caller's stream alone when refused.
    BackendFileOutputStreamPtr out;
    auto create = std::make_shared<BeCreateRequest>();
    create->path = S("qor://b/x");
    EXPECT_EQ(router.create(create, out)->code, 23000);
    EXPECT_FALSE(out);

    // open hands back the object streams without a request.
    BackendFileInputStreamPtr in;
    EXPECT_EQ(router.open(req<BeOpenRequest>(S("qor://b/x")), in)->code, 0);
    EXPECT_TRUE(in);
    // The stream is reset between calls so that each check sees only what that open handed out.
    in.reset();
    EXPECT_EQ(router.open(req<BeOpenRequest>(S("obs://b/x")), in)->code, 0);
    EXPECT_TRUE(in);
    in.reset();
    EXPECT_EQ(router.open(req<BeOpenRequest>(S("ftp://b/x")), in)->code, 23000);
    EXPECT_FALSE(in);

    // An empty router, and no request at all: refused, not dereferenced.
    FsBackend empty;
    auto status = req<BeMkdirRequest>(S("qor://b/x"));
    // A router with no backends set answers 28000.
    EXPECT_EQ(empty.mkdir(status)->code, 28000);
    // A null request gets 28000 as well.
    EXPECT_EQ(router.mkdir(nullptr)->code, 28000);
}

// isS3Path is a case-sensitive prefix test: "obs" matches with nothing after it, "ob" matches no
// prefix, and null is false.
TEST(IsS3PathTest, Prefixes) {
    EXPECT_TRUE(isS3Path(S("s3://b")));
    EXPECT_TRUE(isS3Path(S("s3n://b")));
    EXPECT_TRUE(isS3Path(S("cosn://b")));
    EXPECT_TRUE(isS3Path(S("obs")));
    EXPECT_FALSE(isS3Path(S("S3://b")));
    EXPECT_FALSE(isS3Path(nullptr));
    EXPECT_FALSE(isS3Path(S("ob")));
}

}  // namespace
