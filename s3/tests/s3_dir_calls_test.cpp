// The S3 call layer and the directory operations against moto_server: region cache, object
// calls, path kinds, listings with paging, mkdir, deletes (plain, recursive, globs, versions),
// batch deletes in chunks, renames and a copy failure in the middle of a directory rename.
#include <gtest/gtest.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/dezev_credential_info.h"
#include "rpc/iobuf.h"
#include "s3/call/base/s3_call_base.h"
#include "s3/call/base/s3_list_calls.h"
#include "s3/call/base/s3_multipart_calls.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/compose/s3_glob_resolver.h"
#include "s3/call/compose/s3_list_path_call.h"
#include "s3/call/compose/s3_path_change_calls.h"
#include "s3/call/internal/s3_dir_change_calls.h"
#include "s3/call/internal/s3_file_status_call.h"
#include "s3/call/internal/s3_rename_calls.h"
#include "s3/call/s3_client_factory.h"
#include "s3/common/s3_http_client.h"
#include "s3/tests/moto_process.h"

namespace {

// Started by this suite alone, so that the other tests of the program do not pay for it.
s3test::MotoProcess* gDirCallsMoto = nullptr;

// Builds the options every call in this suite uses: a fixed test credential and two attempts per
// request. With withRegion false no location is set, so a call has to get its region through
// S3GetBucketLocationCache, which the region test relies on.
std::shared_ptr<S3RequestOptions> makeOptions(const std::string& endpoint, bool withRegion) {
    auto options = std::make_shared<S3RequestOptions>(
        S(endpoint), std::make_shared<DezevCredentialInfo>(S("AKIDDIRCALLS"), S("secret"), S("")));
    options->setAuthType(2);
    options->setSecondLevelDomain(true);
    if (withRegion) options->setLocation(S("us-east-1"));
    // moto answers concurrent writes of one key with an occasional 500, which a second attempt
    // absorbs; missing keys are final at the first attempt whatever the retry count.
    options->setRetryCount(2);
    return options;
}

// Each test works in its own bucket, named after the test and created in SetUp, so keys never leak
// between tests. All tests share the one moto process made in SetUpTestSuite.
class S3DirCallsTest : public ::testing::Test {
  public:
    // The process is created once for the suite and deleted in TearDownTestSuite. The pointer is
    // reset so that SetUp sees a missing process as "not available" rather than using freed
    // memory.
    static void SetUpTestSuite() { gDirCallsMoto = new s3test::MotoProcess(); }
    static void TearDownTestSuite() {
        delete gDirCallsMoto;
        gDirCallsMoto = nullptr;
    }

  protected:
    // Skips instead of failing when moto is not running. Derives the bucket from the test name,
    // because S3 bucket names must be lowercase and cannot hold '_' or '/'. For example
    // "RenameTable" becomes "t-renametable". Cutting the name at 50 characters keeps it under the
    // 63-character bucket limit.
    void SetUp() override {
        if (gDirCallsMoto == nullptr || !gDirCallsMoto->ready())
            GTEST_SKIP() << "moto_server is not available";
        options_ = makeOptions(gDirCallsMoto->address(), true);
        // The client comes from the factory's cache, so this no-op sleep applies to every call
        // made with these options. Retries then happen without real pauses.
        S3ClientFactory::getInstance()->getHttpClient(options_)->setSleepForTest([](int64_t) {});
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::replace(name.begin(), name.end(), '_', '-');
        std::replace(name.begin(), name.end(), '/', '-');
        bucket_ = S("t-" + name.substr(0, 50));
        // A failed bucket creation is a fatal failure inside send. gtest then skips the test body
        // after SetUp.
        send(S3_PUT, "", "");
    }

    // A raw bucket-level request (bucket creation, versioning).
    void send(s3::HTTP_METHOD method, const std::string& query, const std::string& body) {
        auto req = std::make_shared<S3AbstractHttpRequest>();
        s3call::applyOptions(*options_, *req);
        req->setBucket(bucket_);
        req->setMethod(method);
        if (!query.empty()) req->setQueryParas(query, S(""));
        if (!body.empty()) req->setBody(S(body));
        auto resp = std::make_shared<S3AbstractHttpResponse>();
        S3ClientFactory::getInstance()->getHttpClient(options_)->sendS3Request(req, resp);
        ASSERT_EQ(resp->getStatus()->code, 0);
    }

    void enableVersioning() {
        send(S3_PUT, "versioning",
             "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
             "<Status>Enabled</Status></VersioningConfiguration>");
    }

    // An empty body leaves the request without a body, which stores a zero-length object.
    // ListPathCompletesSubdirectoriesUnlessSummary uses this to write the marker "m/sub/".
    std::shared_ptr<S3Status> put(const std::string& key, const std::string& body = "x") {
        S3PutObjectCall call(options_);
        call.request->setBucket(bucket_);
        call.request->setObject(S(key));
        if (!body.empty()) call.request->setBody(S(body));
        return call.execute();
    }

    // Writes the keys in parallel on a tbb task group. Failures are counted in an atomic because
    // the tasks run on several threads. The assertion comes only after wait(), once every put has
    // finished.
    void putAll(const std::vector<std::string>& keys) {
        std::atomic<int> failed{0};
        tbb::task_group group;
        for (const auto& k : keys) {
            group.run([&, k] {
                if (put(k)->code != 0) ++failed;
            });
        }
        group.wait();
        ASSERT_EQ(failed.load(), 0);
    }

    // Every key of the bucket, in key order.
    std::vector<std::string> keys() {
        // No path is set, so the whole bucket is listed. EXPECT is used instead of ASSERT because
        // gtest's ASSERT macros can only appear in functions returning void.
        S3ListDirInternalCall list(options_);
        list.setBucket(bucket_);
        list.setMaxKeys(1000);
        EXPECT_EQ(list.execute()->code, 0);
        std::vector<std::string> out;
        for (const auto& o : *list.getResponse()->getObjectList()) out.push_back(*o->getKey());
        return out;
    }

    // The response is handed out even when the call fails. PathKinds reads the name and folder
    // flag of not-found paths through it.
    std::shared_ptr<S3Status> status(const std::string& path, bool versions = false,
                                     std::shared_ptr<S3GetFileStatusInnerResponse>* out = nullptr) {
        S3GetFileStatusInternalCall call(options_);
        call.setBucket(bucket_);
        call.setPath(S(path));
        call.setVersions(versions);
        auto st = call.execute();
        if (out) *out = call.getResponse();
        return st;
    }

    std::shared_ptr<S3Status> deletePath(const std::string& path, bool recursive,
                                         bool ignoreHidden = false, bool versions = false) {
        S3DeletePathCall call(options_);
        call.request->setBucket(bucket_);
        call.request->setPath(S(path));
        call.request->setRecursive(recursive);
        call.request->setIgnoreHidden(ignoreHidden);
        call.request->setDeleteWithVersions(versions);
        return call.execute();
    }

    // Source and destination are in the same bucket. appendName is passed through for the glob
    // rename test.
    std::shared_ptr<S3Status> rename(const std::string& src, const std::string& dst,
                                     bool appendName = false) {
        S3RenamePathCall call(options_);
        call.request->setSrcBucket(bucket_);
        call.request->setDstBucket(bucket_);
        call.request->setSrcPath(S(src));
        call.request->setDstPath(S(dst));
        call.request->setAppendName(appendName);
        return call.execute();
    }

    std::shared_ptr<S3RequestOptions> options_;
    StringPtr bucket_;
};

using Keys = std::vector<std::string>;

// Cleared first so that entries cached by earlier tests cannot answer these lookups.
TEST_F(S3DirCallsTest, RegionCacheStoresSuccessAndRetriesFailure) {
    auto& cache = S3GetBucketLocationCache::getInstance();
    cache.clearForTest();
    EXPECT_EQ(*cache.Get(options_, S("")), "us-east-1");
    EXPECT_EQ(*cache.Get(options_, nullptr), "us-east-1");

    StringPtr region = cache.Get(options_, bucket_);
    ASSERT_TRUE(region);
    // Stored: an options object pointing at a dead endpoint gets the same region, no request.
    auto dead = makeOptions("127.0.0.1:1", false);
    // Compares pointers, not text. The very string stored by the first lookup comes back, which
    // shows that nothing was asked of the dead endpoint.
    EXPECT_EQ(cache.Get(dead, bucket_).get(), region.get());
    // A failed lookup gives the endpoint's region (none for a plain address), and is not kept.
    EXPECT_EQ(*cache.Get(dead, S("never-created")), "");

    // A call without a region in its options fills it in from the cache.
    auto noRegion = makeOptions(gDirCallsMoto->address(), false);
    S3HeadObjectCall head(noRegion);
    head.request->setBucket(bucket_);
    head.request->setObject(S("missing"));
    // The status is ignored because the key is missing. Only the region filled into the request
    // matters, and it is the cached string object itself.
    head.execute();
    EXPECT_EQ(head.request->getLocation().get(), region.get());
}

TEST_F(S3DirCallsTest, ObjectCalls) {
    ASSERT_EQ(put("dir/obj", "0123456789abcdef")->code, 0);

    S3GetObjectCall get(options_);
    get.request->setBucket(bucket_);
    get.request->setObject(S("dir/obj"));
    // Both ends of the range are inclusive: bytes 2 to 5 of "0123456789abcdef" are the 4 bytes
    // "2345".
    get.request->setRange(2, 5);
    auto got = get.execute();
    ASSERT_EQ(got->code, 0);
    EXPECT_EQ(got->length, 4);
    EXPECT_EQ(get.response->getObjectData()->to_string(), "2345");

    S3HeadObjectCall head(options_);
    head.request->setBucket(bucket_);
    head.request->setObject(S("dir/obj"));
    ASSERT_EQ(head.execute()->code, 0);
    EXPECT_EQ(head.response->getSize(), 16);

    S3HeadObjectCall missing(options_);
    missing.request->setBucket(bucket_);
    missing.request->setObject(S("dir/none"));
    auto st = missing.execute();
    EXPECT_EQ(st->code, 404);
    ASSERT_TRUE(st->message);
    // rfind with position 0 tests for a prefix: the message must begin with the store's error
    // text, and it must also contain the HTTP status.
    EXPECT_EQ(st->message->rfind("NoSuchKey. The specified key does not exist.", 0), 0u);
    EXPECT_NE(st->message->find("404"), std::string::npos);

    S3CopyObjectCall copy(options_);
    copy.request->setSrcBucket(bucket_);
    copy.request->setSrcObject(S("dir/obj"));
    copy.request->setDstBucket(bucket_);
    copy.request->setDstObject(S("dir/copy"));
    ASSERT_EQ(copy.execute()->code, 0);

    S3DeleteObjectCall del(options_);
    del.request->setBucket(bucket_);
    del.request->setObject(S("dir/obj"));
    ASSERT_EQ(del.execute()->code, 0);
    // Only the copy remains, which shows that the copy wrote dir/copy and that the delete removed
    // only dir/obj.
    EXPECT_EQ(keys(), (Keys{"dir/copy"}));
}

TEST_F(S3DirCallsTest, MultipartCallsAndListingAllUploads) {
    S3CreateMultipartUploadCall create(options_);
    create.request->setBucket(bucket_);
    create.request->setObject(S("mp/one"));
    ASSERT_EQ(create.execute()->code, 0);
    StringPtr uploadId = create.response->getUploadId();

    S3ListAllMultipartUploadsCall all(options_);
    all.request->setBucket(bucket_);
    all.request->setPrefix(S("mp/"));
    ASSERT_EQ(all.execute()->code, 0);
    // The upload is listed while it is still open, before any part is sent.
    ASSERT_EQ(all.response->getUploadList().size(), 1u);
    EXPECT_EQ(*all.response->getUploadList()[0].getUploadId(), *uploadId);

    // One byte above the process's minimum part size.
    const std::string part(s3test::MotoProcess::kPartMinSize + 1, 'p');
    S3UploadPartCall upload(options_);
    upload.request->setBucket(bucket_);
    upload.request->setObject(S("mp/one"));
    upload.request->setUploadId(uploadId);
    upload.request->setPartNum(1);
    upload.request->setBody(S(part));
    ASSERT_EQ(upload.execute()->code, 0);
    auto info = std::make_shared<S3PartInfo>();
    info->setPartNum(1);
    // The ETag returned for the part is what the completion request uses to identify part 1.
    info->setPartEtag(upload.response->getEtag());
    auto parts = std::make_shared<S3PartInfoList>();
    parts->push_back(info);
    S3CompleteMultipartUploadCall complete(options_);
    complete.request->setBucket(bucket_);
    complete.request->setObject(S("mp/one"));
    complete.request->setUploadId(uploadId);
    complete.request->setParts(parts);
    ASSERT_EQ(complete.execute()->code, 0);

    S3ListAllMultipartUploadsCall none(options_);
    none.request->setBucket(bucket_);
    none.request->setPrefix(S("mp/"));
    ASSERT_EQ(none.execute()->code, 0);
    // Once the upload is completed, it no longer appears among the uploads.
    EXPECT_TRUE(none.response->getUploadList().empty());
}

// "marked/" is a stored directory marker, so it has a time and its name keeps the slash.
// "implicit" exists only as a key prefix, so it has no time (-1). "a/b" is a string prefix of
// "a/bc" but not a whole path component, so it is not found. Folders report size -1, and the root
// "" and "/" keep their own spelling as their name.
TEST_F(S3DirCallsTest, PathKinds) {
    putAll({"file", "marked/", "implicit/deep/x", "a/bc"});
    struct Case {
        std::string path;
        int code;
        bool folder;
        std::string name;
        bool hasTime;
    } cases[] = {
        {"", 0, true, "", false},
        {"/", 0, true, "/", false},
        {"file", 0, false, "file", true},
        {"/file", 0, false, "file", true},
        {"marked", 0, true, "marked/", true},
        {"marked/", 0, true, "marked/", true},
        {"implicit", 0, true, "implicit", false},
        {"implicit/deep", 0, true, "implicit/deep", false},
        {"a/b", 25002, false, "", false},
        {"nothing", 25002, false, "", false},
    };
    for (const auto& c : cases) {
        std::shared_ptr<S3GetFileStatusInnerResponse> r;
        auto st = status(c.path, false, &r);
        EXPECT_EQ(st->code, c.code) << c.path;
        EXPECT_EQ(r->getIsFolder(), c.folder) << c.path;
        EXPECT_EQ(*r->getName(), c.name) << c.path;
        EXPECT_EQ(r->getModifyTime() != -1, c.hasTime) << c.path;
        if (c.code == 0 && !c.folder) {
            EXPECT_EQ(r->getSize(), 1) << c.path;
        }
        if (c.folder) {
            EXPECT_EQ(r->getSize(), -1) << c.path;
        }
    }
    EXPECT_EQ(*status("a/b")->message, "File not found: a/b in bucket " + *bucket_);
}

// After the delete, the newest entry of v/gone is a delete marker. Without versions, "v" is not
// found. With versions, the older version under it makes "v" a folder.
TEST_F(S3DirCallsTest, PathOfOnlyOlderVersionsIsADirectoryWithVersionsOnly) {
    enableVersioning();
    ASSERT_EQ(put("v/gone")->code, 0);
    S3DeleteObjectCall del(options_);
    del.request->setBucket(bucket_);
    del.request->setObject(S("v/gone"));
    ASSERT_EQ(del.execute()->code, 0);
    EXPECT_EQ(status("v", false)->code, 25002);
    std::shared_ptr<S3GetFileStatusInnerResponse> r;
    EXPECT_EQ(status("v", true, &r)->code, 0);
    EXPECT_TRUE(r->getIsFolder());
}

TEST_F(S3DirCallsTest, ListingsPageThroughOneLevelAndRecursive) {
    Keys all;
    // The numbers are zero-padded, so key order matches the order of i. Together with "big/" and
    // "big/sub/inner" this makes 252 keys.
    for (int i = 0; i < 250; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "big/k%03d", i);
        all.push_back(name);
    }
    all.push_back("big/");
    all.push_back("big/sub/inner");
    putAll(all);

    for (bool recursive : {false, true}) {
        S3ListPathCall list(options_);
        list.request->setBucket(bucket_);
        list.request->setPath(S("big/"));
        list.request->setRecursive(recursive);
        ASSERT_EQ(list.execute()->code, 0);
        Keys got;
        for (const auto& o : *list.response->getObjectList()) got.push_back(*o->getKey());
        // Never the directory's own marker; files in key order, then the subdirectory entry.
        Keys want(all.begin(), all.begin() + 250);
        // Files come first and then the subdirectory. "big/k249" sorts before "big/sub" since 'k'
        // < 's'. One level gives the prefix "big/sub/"; recursion gives the key under it.
        want.push_back(recursive ? "big/sub/inner" : "big/sub/");
        EXPECT_EQ(got.size(), want.size()) << recursive;
        EXPECT_EQ(got, want) << recursive << " last " << got.back();
    }

    // A file path gives one entry; a missing one 25002.
    S3ListPathCall file(options_);
    file.request->setBucket(bucket_);
    file.request->setPath(S("big/k007"));
    ASSERT_EQ(file.execute()->code, 0);
    ASSERT_EQ(file.response->getObjectList()->size(), 1u);
    EXPECT_EQ(*(*file.response->getObjectList())[0]->getKey(), "big/k007");

    // The internal listing takes the path as given: "big" without a trailing slash gives -1.
    // S3ListPathCall accepts the same path.
    S3ListDirInternalCall bad(options_);
    bad.setBucket(bucket_);
    bad.setPath(S("big"));
    EXPECT_EQ(bad.execute()->code, -1);
}

// m/x is a file, m/sub/ is a marker, and m/imp/ exists only through m/imp/y. In both modes the
// file comes before the two directories, and the directories appear in key order.
TEST_F(S3DirCallsTest, ListPathCompletesSubdirectoriesUnlessSummary) {
    ASSERT_EQ(put("m/x")->code, 0);
    ASSERT_EQ(put("m/sub/", "")->code, 0);
    ASSERT_EQ(put("m/imp/y")->code, 0);
    for (bool summary : {false, true}) {
        S3ListPathCall list(options_);
        list.request->setBucket(bucket_);
        list.request->setPath(S("m/"));
        list.request->setSummary(summary);
        ASSERT_EQ(list.execute()->code, 0);
        const auto& got = *list.response->getObjectList();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(*got[0]->getKey(), "m/x");
        EXPECT_EQ(*got[1]->getKey(), "m/imp/");
        EXPECT_EQ(*got[2]->getKey(), "m/sub/");
        EXPECT_TRUE(got[1]->isDir() && got[2]->isDir());
        // The marked subdirectory gets its marker's time; the implicit one keeps none.
        EXPECT_EQ(got[1]->getLastModified(), 0) << summary;
        EXPECT_EQ(got[2]->getLastModified() > 0, !summary) << summary;
    }
}

TEST_F(S3DirCallsTest, CreateDirWritesMissingMarkersAndRefusesFiles) {
    putAll({"p/x", "f"});
    auto mkdir = [&](const std::string& path) {
        S3CreateDirInternalCall call(options_);
        call.setBucket(bucket_);
        call.setPath(S(path));
        return call.execute();
    };
    // One call writes a marker for every missing level: a/, a/b/ and a/b/c/. For "p/q/" it adds p/
    // even though p already existed through p/x. The trailing slash is not doubled, and the root
    // writes nothing.
    ASSERT_EQ(mkdir("a/b/c")->code, 0);
    ASSERT_EQ(mkdir("p/q/")->code, 0);
    ASSERT_EQ(mkdir("")->code, 0);
    EXPECT_EQ(keys(), (Keys{"a/", "a/b/", "a/b/c/", "f", "p/", "p/q/", "p/x"}));

    // f is a file, so no directory can be made below or at it. The message names the file as /f.
    // The listing that follows shows that a refused call writes no marker.
    auto st = mkdir("f/g");
    EXPECT_EQ(st->code, 25000);
    EXPECT_EQ(*st->message, "File already exists: /f");
    EXPECT_EQ(mkdir("f")->code, 25000);
    EXPECT_EQ(keys(), (Keys{"a/", "a/b/", "a/b/c/", "f", "p/", "p/q/", "p/x"}));
}

// The cases run in order against one bucket, so each sees what the earlier ones left. A trailing
// slash on a file path still deletes the file (d/slash/). The root is refused with recursion
// (25008). Without recursion it fails like any non-empty directory, because d/full is still there.
TEST_F(S3DirCallsTest, DeletePathTable) {
    putAll(
        {"top", "d/file", "d/slash", "d/empty/", "d/full/x", "d/full/y", "d/tree/a/b", "d/tree/c"});
    struct Case {
        std::string path;
        bool recursive;
        int code;
    } cases[] = {
        {"missing", false, 25002}, {"top", false, 0},     {"d/file", false, 0},
        {"d/slash/", false, 0},    {"d/empty", false, 0}, {"d/full", false, 25009},
        {"d/tree/", true, 0},      {"", true, 25008},     {"/", true, 25008},
        {"", false, 25009},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deletePath(c.path, c.recursive)->code, c.code) << c.path;
    }
    // The parent of a deleted child goes on existing through its marker.
    EXPECT_EQ(keys(), (Keys{"d/", "d/full/x", "d/full/y"}));
    EXPECT_EQ(*deletePath("d/full", false)->message,
              "Dir is not empty but recursive is false: d/full");
}

TEST_F(S3DirCallsTest, DeleteGlobsMatchPerComponentAndSkipHidden) {
    putAll({"logs/part-0", "logs/part-1", "logs/other", "logs/_tmp", "logs/.x", "logs/a_b",
            "logs/sub/in", "logs/axb", "logs/a*b", "top-1", "top-2", "_hidden"});
    EXPECT_EQ(deletePath("logs/part-*", false)->code, 0);
    // '?' matches exactly one character of any kind, including '_' and a literal '*'. So axb, a_b
    // and a*b all go, while "logs/other" does not match.
    EXPECT_EQ(deletePath("logs/a?b", false)->code, 0);  // axb, a*b and a_b
    // A pattern with no matches still succeeds.
    EXPECT_EQ(deletePath("logs/nothing*", false)->code, 0);
    EXPECT_EQ(deletePath("top-*", false)->code, 0);
    EXPECT_EQ(keys(),
              (Keys{"_hidden", "logs/", "logs/.x", "logs/_tmp", "logs/other", "logs/sub/in"}));

    // A non-empty subdirectory fails without recursion; the rest is deleted.
    auto st = deletePath("logs/*", false, true);
    EXPECT_EQ(st->code, 25009);
    EXPECT_EQ(keys(), (Keys{"_hidden", "logs/", "logs/.x", "logs/_tmp", "logs/sub/in"}));
    EXPECT_EQ(deletePath("logs/*", true, false)->code, 0);
    EXPECT_EQ(keys(), (Keys{"_hidden", "logs/"}));

    // Wildcards match inside one path component only: '*' does not cross '/', so "*.csv" misses
    // "dir/a.csv".
    EXPECT_TRUE(s3call::globMatch("part-[0-9]", "part-7"));
    EXPECT_FALSE(s3call::globMatch("*.csv", "dir/a.csv"));
}

TEST_F(S3DirCallsTest, DeleteVersionedFileRemovesEveryVersion) {
    enableVersioning();
    ASSERT_EQ(put("v/f", "one")->code, 0);
    ASSERT_EQ(put("v/f", "two")->code, 0);
    ASSERT_EQ(put("v/f2", "keep")->code, 0);
    ASSERT_EQ(deletePath("v/f", false, false, true)->code, 0);

    S3ListDirInternalCall versions(options_);
    versions.setBucket(bucket_);
    versions.setVersions(true);
    ASSERT_EQ(versions.execute()->code, 0);
    std::multiset<std::string> left;
    // A multiset is used because a versioned listing gives one entry per version. A count of 1 for
    // v/f2 shows its single version untouched, and 0 for v/f shows no delete marker either.
    for (const auto& o : *versions.getResponse()->getObjectList()) left.insert(*o->getKey());
    // Every version of v/f is gone (no delete marker left behind); v/f2 is untouched.
    EXPECT_EQ(left.count("v/f"), 0u);
    EXPECT_EQ(left.count("v/f2"), 1u);

    // A directory deleted with versions loses every version and delete marker below it.
    ASSERT_EQ(put("w/a", "1")->code, 0);
    ASSERT_EQ(put("w/a", "2")->code, 0);
    ASSERT_EQ(put("w/b/c")->code, 0);
    ASSERT_EQ(deletePath("w", true, false, true)->code, 0);
    S3ListDirInternalCall after(options_);
    after.setBucket(bucket_);
    after.setVersions(true);
    ASSERT_EQ(after.execute()->code, 0);
    for (const auto& o : *after.getResponse()->getObjectList()) {
        // No version and no delete marker with a key under w/ may remain.
        EXPECT_NE(o->getKey()->rfind("w/", 0), 0u) << *o->getKey();
    }
}

TEST_F(S3DirCallsTest, BatchDeleteInChunks) {
    // Every chunk holds some stored keys; the rest of the names do not exist, which a
    // multi-object delete accepts. An empty bucket afterwards shows that every chunk was sent.
    for (size_t count : {size_t{1000}, size_t{2500}}) {
        Keys stored;
        auto objects = std::make_shared<S3ObjectSummaryList>();
        for (size_t i = 0; i < count; ++i) {
            const std::string name = "b/" + std::to_string(i);
            // Stores every 97th name plus the last one. For 1000 names that is 11 multiples of 97
            // (0 to 970) plus "b/999", so 12 keys. For 2500 it is 26 (0 to 2425) plus "b/2499", so
            // 27 keys. A multi-object delete takes at most 1000 keys, so 2500 names need at least
            // three requests, and the last, partial one still holds a stored key.
            if (i % 97 == 0 || i + 1 == count) stored.push_back(name);
            auto s = std::make_shared<S3ObjectSummary>();
            s->setKey(S(name));
            objects->push_back(s);
        }
        putAll(stored);
        // The count is checked before the delete, so an empty bucket afterwards can only come from
        // the delete.
        ASSERT_EQ(keys().size(), stored.size());
        S3DeleteFilesInternalCall call(options_);
        call.setBucket(bucket_);
        call.setObjects(objects);
        ASSERT_EQ(call.execute()->code, 0) << count;
        EXPECT_TRUE(keys().empty()) << count;
    }
}

TEST_F(S3DirCallsTest, RenameTable) {
    putAll({"a/x", "a/y", "d/", "dir/f1", "dir/sub/f2", "exists", "top", "pf"});
    struct Case {
        std::string src;
        std::string dst;
        int code;
    } cases[] = {
        {"missing", "z", 25002},      // no source
        {"a/x", "a/x", 25026},        // a file onto itself
        {"dir", "dir", 25025},        // a directory onto itself
        {"dir", "dir/sub", 25010},    // into its own subtree
        {"dir", "dir/new", 25010},    // into its own subtree, destination new
        {"a/x", "exists", 25015},     // onto another file
        {"a/x", "no/parent", 25012},  // missing parent
        {"a/x", "pf/child", 25013},   // parent is a file
        {"a/x", "d", 0},              // into a directory: d/x
        {"a/y", "d", 25015},          // d/y does not exist, but ...
    };
    // The last case needs d/y to exist first.
    ASSERT_EQ(put("d/y")->code, 0);
    for (const auto& c : cases) EXPECT_EQ(rename(c.src, c.dst)->code, c.code) << c.src;
    EXPECT_EQ(rename("top", "newtop")->code, 0);
    // Moving a whole directory carries its subtree along: dir/sub/f2 becomes moved/sub/f2.
    EXPECT_EQ(rename("dir", "moved")->code, 0);
    EXPECT_EQ(keys(), (Keys{"a/y", "d/", "d/x", "d/y", "exists", "moved/f1", "moved/sub/f2",
                            "newtop", "pf"}));
}

TEST_F(S3DirCallsTest, GlobRenameWithAppendName) {
    putAll({"src/a1", "src/a2", "src/b", "out/a1"});
    // src/a1 would collide with out/a1, so with appendName it is stored as "out/a1_" plus 8 more
    // characters, sorting right after out/a1. src/a2 lands at out/a2 unchanged, and src/b does not
    // match.
    ASSERT_EQ(rename("src/a*", "out", true)->code, 0);
    Keys got = keys();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "out/a1");
    EXPECT_EQ(got[1].rfind("out/a1_", 0), 0u);
    EXPECT_EQ(got[1].size(), std::string("out/a1_").size() + 8);
    EXPECT_EQ(got[2], "out/a2");
    EXPECT_EQ(got[3], "src/b");
    putAll({"src/b2", "out/b2"});
    // Without appendName, the same kind of collision fails the rename with 25015.
    EXPECT_EQ(rename("src/b*", "out", false)->code, 25015);
}

TEST_F(S3DirCallsTest, RenameToAnotherBucketWritesThere) {
    auto other = S(*bucket_ + "-b");
    {
        // Creates the second bucket with the same raw request as send, but pointed at the other
        // bucket.
        auto req = std::make_shared<S3AbstractHttpRequest>();
        s3call::applyOptions(*options_, *req);
        req->setBucket(other);
        req->setMethod(S3_PUT);
        auto resp = std::make_shared<S3AbstractHttpResponse>();
        S3ClientFactory::getInstance()->getHttpClient(options_)->sendS3Request(req, resp);
        ASSERT_EQ(resp->getStatus()->code, 0);
    }
    putAll({"d/one", "d/two/three"});
    S3RenamePathCall call(options_);
    call.request->setSrcBucket(bucket_);
    call.request->setDstBucket(other);
    call.request->setSrcPath(S("d"));
    call.request->setDstPath(S("e"));
    ASSERT_EQ(call.execute()->code, 0);
    // The source bucket ends up empty. In the other bucket, "d" was renamed to the new name "e"
    // with its subtree.
    EXPECT_TRUE(keys().empty());
    S3ListDirInternalCall list(options_);
    list.setBucket(other);
    ASSERT_EQ(list.execute()->code, 0);
    Keys got;
    for (const auto& o : *list.getResponse()->getObjectList()) got.push_back(*o->getKey());
    EXPECT_EQ(got, (Keys{"e/one", "e/two/three"}));
}

TEST_F(S3DirCallsTest, RenameStopsWhenTheDestinationCannotBeLookedUp) {
    // The destination bucket does not exist: its lookup fails with the store's error, not with
    // "not found", and the rename must not go on to copy or delete anything.
    putAll({"d/one"});
    S3RenamePathCall call(options_);
    call.request->setSrcBucket(bucket_);
    call.request->setDstBucket(S(*bucket_ + "-none"));
    call.request->setSrcPath(S("d/one"));
    call.request->setDstPath(S("e"));
    // The rename has to fail, but not as a missing parent (25012). The source key is still in
    // place.
    auto st = call.execute();
    EXPECT_NE(st->code, 0);
    EXPECT_NE(st->code, 25012);
    EXPECT_EQ(keys(), (Keys{"d/one"}));
}

TEST_F(S3DirCallsTest, CopyFailureMidRenameLeavesSourceWhole) {
    // The copy of the long key is refused by the client (its copy source is too long), while
    // the others succeed: nothing of the source may be deleted.
    const std::string longKey = "s/" + std::string(1030, 'k');
    Keys source = {"s/a", "s/b", "s/c"};
    putAll(source);
    const bool longStored = put(longKey)->code == 0;
    if (!longStored) GTEST_SKIP() << "the store refuses keys of this length";
    source.push_back(longKey);
    // Sorted to match keys(), which returns key order.
    std::sort(source.begin(), source.end());
    auto st = rename("s", "t");
    EXPECT_NE(st->code, 0);
    Keys after = keys();
    Keys stillThere;
    for (const auto& k : after) {
        if (k.rfind("s/", 0) == 0) stillThere.push_back(k);
    }
    // All four source keys, including the ones whose copies succeeded, must still be under s/.
    EXPECT_EQ(stillThere, source);
}

}  // namespace
