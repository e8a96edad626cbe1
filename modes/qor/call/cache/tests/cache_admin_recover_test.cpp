// The recover call against the local Qor store and the fake namespace service: files staged by the
// recoverable writer (multipart and single put), directory scans, store faults, manifests that are
// not the writer's, the request checks, and the writers' namespace-service hooks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_delete_request_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/kestrun_url.h"
#include "modes/qor/cache_list_files_iterator.h"
#include "modes/qor/call/cache/cache_mode_hooks.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/qor/call/cache/tests/cache_recover_rig.h"

namespace kestrun::testing {
namespace {

// Stores `body` under a key of the bucket (not below "prefix/").
void putKey(CallRig& rig, const std::string& key, const std::string& body) {
    // Sends the put straight to the file-system backend, so the key is written exactly as given,
    // with no staging writer in between; `r->buffer` points into `body`, which must outlive the
    // put.
    auto r = std::make_shared<BePutRequest>();
    r->path = S("qor://bkt/" + key);
    r->buffer = body.data();
    r->size = static_cast<int64_t>(body.size());
    r->context = rig.context();
    QorPutResult result;
    // `result` lives on this frame, so the backend has to be done with it by the time `put`
    // returns; the returned code is checked in the same statement.
    r->result = &result;
    // A failing ASSERT in a void helper returns from `putKey` only, not from the calling test.
    ASSERT_EQ(rig.main->getCacheService()->getFsBackend()->put(r)->code, 0);
}

// Asks the store itself with a HEAD of the raw key, so staging objects such as manifests can be
// seen; any store error counts as absent.
bool hasKey(CallRig& rig, const std::string& key) {
    ObjectMeta meta;
    return rig.store->store().Head("bkt", key, &meta).ok();
}

// Counts only the writing methods PUT, POST and DELETE; reads such as HEAD are left out, so a call
// that only reads leaves this unchanged.
size_t changesSent(CallRig& rig) {
    return rig.storeRequests("PUT") + rig.storeRequests("POST") + rig.storeRequests("DELETE");
}

// Settings that turn the namespace service on; `metaCache` is passed through unchanged.
RigSettings serviceRig(bool metaCache = false) {
    RigSettings s;
    s.withService = true;
    s.metaCache = metaCache;
    return s;
}

// Fixture around CallRig: the constructor answers every permission check and every delete with an
// empty reply, then enables the writers, so tests start with access granted unless they script a
// failure.
struct RecoverRig {
    explicit RecoverRig(bool metaCache = false) : rig(serviceRig(metaCache)) {
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        rig.nss->always(kNssCacheDelete, FakeOutcome::reply(""));
        enableWriters(rig);
    }
    CallRig rig;
};

TEST(CacheAdminRecoverTest, MultipartAndSinglePutFilesAreMadeAndTheirStagingRemoved) {
    RecoverRig r;
    CallRig& rig = r.rig;
    // The big file gets 8*kRecoverMiB+300000 bytes, written as 8*kRecoverMiB+100000 and then the
    // remaining 200000, with a flush after each; the small file is 70000 bytes with one flush. The
    // test name makes these the multipart and single-put cases.
    const std::string big = seededBytes(8 * kRecoverMiB + 300000, 1);
    const std::string small = seededBytes(70000, 2);
    {
        StagedFile a(rig, "big");
        ASSERT_EQ(a.write(big.substr(0, 8 * kRecoverMiB + 100000)), 0);
        ASSERT_EQ(a.flush(), 0);
        ASSERT_EQ(a.write(big.substr(8 * kRecoverMiB + 100000)), 0);
        ASSERT_EQ(a.flush(), 0);
        StagedFile b(rig, "small");
        ASSERT_EQ(b.write(small), 0);
        ASSERT_EQ(b.flush(), 0);
        // The writers are dropped without close, as a lost process leaves them.
    }
    // After the flushes the data lives only in staging: the manifest exists under stage/prefix/big
    // while the object `big` itself does not.
    ASSERT_TRUE(hasKey(rig, "stage/prefix/big/manifest.json"));
    ASSERT_FALSE(rig.exists("big"));

    // Recovery of one file by its namespace path; the third argument is left at its default (not a
    // directory scan).
    auto call = recover(rig, "vnf://ns1/big");
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_TRUE(objectBytes(rig, "big") == big);
    auto recorded = recordedOf(call);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, "vnf://ns1/big");  // a single file keeps the request's path
    // The recorded checksum is that of the whole content, both flushes together.
    EXPECT_EQ(recorded[0].checksum, crcText(big));
    // A successful recovery empties the staging folder of that file.
    EXPECT_TRUE(keysBelow(rig, "stage/prefix/big/").empty());
    // The client request must carry a backend request id once the call has run.
    EXPECT_TRUE(call->getClientRequest()->getBackendRequestId());

    // The same recovery also accepts the store URL of the object instead of the namespace path.
    auto single = recover(rig, "qor://bkt/prefix/small");
    ASSERT_EQ(CallRig::code(single), 0) << CallRig::message(single);
    EXPECT_TRUE(rig.get("small") == small);
    EXPECT_TRUE(keysBelow(rig, "stage/prefix/small/").empty());
    // Without the metadata cache the namespace service hears nothing of the staging folder.
    EXPECT_EQ(rig.nss->count(kNssCacheDelete), 0u);

    // A second recovery finds nothing: a file has no manifest, a directory no staged files.
    auto again = recover(rig, "vnf://ns1/big");
    // With the staging folder gone, a single-file recovery fails, and its message still reports
    // the count, here 0 of 1.
    EXPECT_NE(CallRig::code(again), 0);
    EXPECT_NE(CallRig::message(again).find("recovered 0 of 1 files"), std::string::npos);
    // A directory scan that finds no staged files succeeds and records nothing, unlike the single
    // file above.
    auto scan = recover(rig, "vnf://ns1/", true);
    ASSERT_EQ(CallRig::code(scan), 0) << CallRig::message(scan);
    EXPECT_TRUE(recordedOf(scan).empty());
}

TEST(CacheAdminRecoverTest, DirectoryWithOneBrokenFileRecoversTheOthers) {
    RecoverRig r;
    CallRig& rig = r.rig;
    std::vector<std::string> data;
    for (int i = 0; i < 3; ++i) {
        // Three files of 200000, 201000 and 202000 bytes with seeds 10, 11 and 12, each flushed
        // once.
        data.push_back(seededBytes(200000 + i * 1000, 10 + i));
        StagedFile f(rig, "dir/f" + std::to_string(i));
        ASSERT_EQ(f.write(data.back()), 0);
        ASSERT_EQ(f.flush(), 0);
    }
    // Only f1's manifest is overwritten with bad JSON; its partitions stay as the writer left
    // them.
    putKey(rig, "stage/prefix/dir/f1/manifest.json", "{ not json");

    auto call = recover(rig, "vnf://ns1/dir", true);
    // One broken file makes the whole scan fail with kBadRequestCode, even though the other two
    // were recovered; the message joins the file's fault and the count with "; ".
    EXPECT_EQ(CallRig::code(call), kBadRequestCode);
    EXPECT_NE(CallRig::message(call).find("not valid JSON"), std::string::npos)
        << CallRig::message(call);
    EXPECT_NE(CallRig::message(call).find("; recovered 2 of 3 files"), std::string::npos);
    EXPECT_TRUE(rig.get("dir/f0") == data[0]);
    EXPECT_TRUE(rig.get("dir/f2") == data[2]);
    EXPECT_FALSE(rig.exists("dir/f1"));
    EXPECT_TRUE(hasKey(rig, "stage/prefix/dir/f1/manifest.json"));
    // The broken file's folder still holds at least the manifest and one more key, so nothing of
    // f1 was deleted.
    EXPECT_FALSE(keysBelow(rig, "stage/prefix/dir/f1/").size() < 2u);
    EXPECT_TRUE(keysBelow(rig, "stage/prefix/dir/f0/").empty());

    // Once mended (here: removed), a scan records rebuilt object-store URLs.
    ASSERT_TRUE(rig.store->store().Delete("bkt", "stage/prefix/dir/f1/manifest.json").ok());
    StagedFile again(rig, "dir/sub/f3");
    ASSERT_EQ(again.write("tail bytes"), 0);
    ASSERT_EQ(again.flush(), 0);
    auto scan = recover(rig, "vnf://ns1/dir", true);
    ASSERT_EQ(CallRig::code(scan), 0) << CallRig::message(scan);
    auto recorded = recordedOf(scan);
    ASSERT_EQ(recorded.size(), 1u);
    // A file found by a scan is recorded with the store URL rebuilt from its staging key, not with
    // the request's namespace path as in the single-file case.
    EXPECT_EQ(recorded[0].path, "qor://bkt/prefix/dir/sub/f3");
    EXPECT_EQ(rig.get("dir/sub/f3"), "tail bytes");
}

TEST(CacheAdminRecoverTest, StagingFolderSpellingsNameTheSameFolder) {
    RecoverRig r;
    CallRig& rig = r.rig;
    // The four spellings differ only in their leading and trailing slash.
    const std::vector<std::string> spellings = {"stage/", "/stage", "/stage/", "stage"};
    for (size_t i = 0; i < spellings.size(); ++i) {
        const std::string key = "sp" + std::to_string(i);
        StagedFile f(rig, key, spellings[i]);
        ASSERT_EQ(f.write("bytes of " + key), 0);
        ASSERT_EQ(f.flush(), 0);
        // Every spelling makes the writer stage the manifest under the same stage/prefix/ folder.
        ASSERT_TRUE(hasKey(rig, "stage/prefix/" + key + "/manifest.json")) << spellings[i];
        // The recovery uses the next spelling, (i + 1) % 4; for i = 3 that wraps to "stage/", so
        // writer and recovery never use the same spelling.
        auto call = recover(rig, "vnf://ns1/" + key, false, spellings[(i + 1) % spellings.size()]);
        ASSERT_EQ(CallRig::code(call), 0) << spellings[i] << ": " << CallRig::message(call);
        EXPECT_EQ(rig.get(key), "bytes of " + key);
    }
}

// Store faults at each step: the file fails with the store's code, and a file that failed before
// its staging folder was deleted can be recovered once the fault is gone.
TEST(CacheAdminRecoverTest, StoreFaultsKeepTheStagingFolder) {
    // `rules` are injected after staging; `recoverableAgain` says whether a second recovery is
    // expected to succeed once the faults are cleared.
    struct Case {
        const char* name;
        std::vector<FaultRule> rules;
        bool recoverableAgain;
    };
    // The faults hit part PUTs with an uploadId, the completing POST, the manifest HEAD, and both
    // the single DELETE and the batch POST with `delete` under stage/. The `times` values are set
    // to outlast the store client's retries.
    const std::vector<Case> cases = {
        {"part upload",
         {{.method = "PUT",
           .key_prefix = "prefix/f",
           .query_param = "uploadId",
           .status = 500,
           .error_code = "InternalError",
           .times = 10}},
         true},
        {"completion",
         {{.method = "POST",
           .key_prefix = "prefix/f",
           .query_param = "uploadId",
           .status = 500,
           .error_code = "InternalError",
           .times = 10}},
         true},
        {"manifest head",
         {{.method = "HEAD",
           .key_prefix = "stage/prefix/f/manifest.json",
           .status = 503,
           .error_code = "SlowDown",
           .times = 10}},
         true},
        {"folder delete",
         {{.method = "DELETE",
           .key_prefix = "stage/",
           .status = 500,
           .error_code = "InternalError",
           .times = 100},
          {.method = "POST",
           .query_param = "delete",
           .status = 500,
           .error_code = "InternalError",
           .times = 100}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecoverRig r;
        CallRig& rig = r.rig;
        // 8*kRecoverMiB+5000 bytes, so the recovery has more to upload than one 8*kRecoverMiB
        // part.
        const std::string data = seededBytes(8 * kRecoverMiB + 5000, 7);
        {
            StagedFile f(rig, "f");
            ASSERT_EQ(f.write(data), 0);
            ASSERT_EQ(f.flush(), 0);
        }
        // The faults go in only after the writer has flushed, so staging itself is unaffected.
        for (const auto& rule : c.rules) rig.store->controls().Inject(rule);
        auto call = recover(rig, "vnf://ns1/f");
        EXPECT_NE(CallRig::code(call), 0);
        EXPECT_NE(CallRig::message(call).find("recovered 0 of 1 files"), std::string::npos)
            << CallRig::message(call);
        // In every case the manifest survives the failed recovery.
        EXPECT_TRUE(hasKey(rig, "stage/prefix/f/manifest.json"));
        rig.store->controls().ClearFaults();
        // In the folder-delete case the object was already written, so only its bytes are checked
        // and no second recovery is run.
        if (c.recoverableAgain) {
            auto again = recover(rig, "vnf://ns1/f");
            EXPECT_EQ(CallRig::code(again), 0) << CallRig::message(again);
            EXPECT_TRUE(objectBytes(rig, "f") == data);
            EXPECT_TRUE(keysBelow(rig, "stage/prefix/f/").empty());
        } else {
            // The object was made and checked before the delete failed.
            EXPECT_TRUE(objectBytes(rig, "f") == data);
        }
    }
}

TEST(CacheAdminRecoverTest, CrcMismatchKeepsTheStagingFolder) {
    RecoverRig r;
    CallRig& rig = r.rig;
    const std::string data = seededBytes(100000, 3);
    {
        StagedFile f(rig, "c");
        ASSERT_EQ(f.write(data), 0);
        ASSERT_EQ(f.flush(), 0);
    }
    // A partition changed in the store after the flush (same size, other bytes).
    const std::vector<std::string> keys = keysBelow(rig, "stage/prefix/c/");
    std::string partition;
    for (const auto& k : keys) {
        if (k.find("manifest") == std::string::npos) partition = k;
    }
    ASSERT_FALSE(partition.empty());
    // Replaces the partition with bytes of the same length from another seed, so only the checksum
    // can tell them apart.
    putKey(rig, partition, seededBytes(data.size(), 4));

    auto call = recover(rig, "vnf://ns1/c");
    // The mismatch has its own code, and the message gives both the server's CRC-64 and the
    // manifest's.
    EXPECT_EQ(CallRig::code(call), kRecoverCrcMismatch);
    EXPECT_NE(CallRig::message(call).find("Failed to check crc64 server:"), std::string::npos);
    EXPECT_NE(CallRig::message(call).find(", manifest:" + crcText(data)), std::string::npos)
        << CallRig::message(call);
    // Neither the manifest nor the corrupted partition is deleted, so the folder is left for a
    // later attempt.
    EXPECT_TRUE(hasKey(rig, "stage/prefix/c/manifest.json"));
    EXPECT_TRUE(hasKey(rig, partition));
}

// Manifests that are not what the writer writes: each fails its file with 23000 before anything
// is uploaded, completed, put or deleted.
TEST(CacheAdminRecoverTest, ManifestTable) {
    RecoverRig r;
    CallRig& rig = r.rig;
    // The folder is spelled with JSON-escaped slashes ("\/") as it appears inside the manifest
    // text; JSON decodes "\/" to "/".
    const std::string folder = "\\/stage\\/prefix\\/m";
    // Two 5*kRecoverMiB partitions together pass the per-part limit that the "oversize partitions"
    // case expects in the message; the key under "other" is the target of the two
    // outside-the-folder cases.
    putKey(rig, "stage/prefix/m/1-1", std::string(5 * kRecoverMiB, 'a'));
    putKey(rig, "stage/prefix/m/1-2", std::string(5 * kRecoverMiB, 'b'));
    putKey(rig, "stage/prefix/other/1-1", "elsewhere");
    struct Case {
        const char* name;
        std::string manifest;
        const char* fault;
    };
    const std::string crc0 = "\"crc\": \"0\"";
    // 18446744073709551616 is 2^64, one past the largest 64-bit value, and 2147483648 is 2^31, one
    // past the largest signed 32-bit value.
    const std::vector<Case> cases = {
        {"bad JSON", "{\"uploadId\": ", "not valid JSON"},
        {"no crc", "{\"flushPartId\": \"1\"}", "has no crc"},
        {"crc not a number", "{\"crc\": \"12ab\"}", "crc"},
        {"crc over 64 bits", "{\"crc\": \"18446744073709551616\"}", "crc"},
        {"flushPartId 0", "{\"uploadId\": \"u\", \"flushPartId\": \"0\", " + crc0 + "}",
         "flushPartId"},
        {"flushPartId over 32 bits",
         "{\"uploadId\": \"u\", \"flushPartId\": \"2147483648\", " + crc0 + "}", "flushPartId"},
        {"missing etag below",
         "{\"uploadId\": \"u\", \"flushPartId\": \"3\", " + crc0 +
             ", \"parts\": {\"1\": {\"partId\": \"1\", \"etag\": \"e\"}}}",
         "part 2 below flushPartId 3 has no etag"},
        {"oversize partitions",
         "{" + crc0 + ", \"parts\": {\"1\": {\"partitions\": {\"1\": \"" + folder +
             "\\/1-1\", \"2\": \"" + folder + "\\/1-2\"}}}}",
         "exceed 8388608 bytes"},
        {"dot-dot key",
         "{" + crc0 + ", \"parts\": {\"1\": {\"partitions\": {\"1\": \"" + folder +
             "\\/..\\/other\\/1-1\"}}}}",
         "outside the staging folder"},
        {"key outside the folder",
         "{" + crc0 +
             ", \"parts\": {\"1\": {\"partitions\": {\"1\": "
             "\"\\/stage\\/prefix\\/other\\/1-1\"}}}}",
         "outside the staging folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same manifest, and the journal is cleared after that put, so
        // the journal then holds only what the recovery itself sends.
        putKey(rig, "stage/prefix/m/manifest.json", c.manifest);
        rig.store->controls().ClearJournal();
        auto call = recover(rig, "vnf://ns1/m");
        EXPECT_EQ(CallRig::code(call), kBadRequestCode) << CallRig::message(call);
        EXPECT_NE(CallRig::message(call).find(c.fault), std::string::npos)
            << CallRig::message(call);
        // No bad manifest may lead to any store write: no upload, completion, put or delete.
        EXPECT_EQ(changesSent(rig), 0u);
        EXPECT_FALSE(rig.exists("m"));
        EXPECT_TRUE(hasKey(rig, "stage/prefix/m/manifest.json"));
    }
}

// A manifest whose flushed part already carries its etag completes the upload from the etags
// alone; one without upload id is put from the partitions of part 1.
TEST(CacheAdminRecoverTest, ManifestsOfTheWritersTwoOtherShapes) {
    RecoverRig r;
    CallRig& rig = r.rig;
    auto fs = rig.main->getCacheService()->getFsBackend();
    StringPtr uploadId;
    // Starts a real multipart upload through the backend and uploads part 1, which yields the
    // upload id and etag that the hand-written manifest below uses.
    auto init = std::make_shared<BeInitUploadRequest>();
    init->path = S("qor://bkt/prefix/e");
    init->uploadId = &uploadId;
    init->context = rig.context();
    ASSERT_EQ(fs->initUpload(init)->code, 0);
    const std::string body = "the only part";
    StringPtr etag;
    auto part = std::make_shared<BeUploadPartRequest>();
    part->path = init->path;
    part->uploadId = uploadId;
    part->buffer = body.data();
    part->size = static_cast<int64_t>(body.size());
    part->partNumber = 1;
    part->etag = &etag;
    part->context = rig.context();
    ASSERT_EQ(fs->uploadPart(part)->code, 0);
    // The manifest gives flushPartId 1 together with its etag, and its CRC carries two leading
    // zeros.
    putKey(rig, "stage/prefix/e/manifest.json",
           "{\"uploadId\": \"" + *uploadId + "\", \"flushPartId\": \"1\", \"crc\": \"00" +
               crcText(body) + "\", \"parts\": {\"1\": {\"partId\": \"1\", \"etag\": " + "\"" +
               *etag + "\"}}}");
    rig.store->controls().ClearJournal();
    auto call = recover(rig, "vnf://ns1/e");
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    EXPECT_EQ(rig.get("e"), body);
    // Checks that no part was uploaded: any PUT in the journal has to be under stage/.
    for (const auto& e : rig.store->controls().Journal()) {
        // Nothing uploaded: the only write is the folder delete's marker of the parent.
        if (e.method == "PUT") {
            EXPECT_TRUE(e.key.rfind("stage/", 0) == 0) << e.key;
        }
    }
    // The leading zeros of the manifest's CRC-64 compare as the number.
    EXPECT_EQ(recordedOf(call).at(0).checksum, crcText(body));

    // Two partitions with no upload id in the manifest; the object must be their concatenation in
    // partition order, "first " then "second".
    putKey(rig, "stage/prefix/p/1-1", "first ");
    putKey(rig, "stage/prefix/p/1-2", "second");
    putKey(rig, "stage/prefix/p/manifest.json",
           "{\"flushPartId\": \"1\", \"crc\": \"" + crcText("first second") +
               "\", \"parts\": {\"1\": {\"partitions\": {\"1\": \"\\/stage\\/prefix\\/p\\/1-1\", "
               "\"2\": \"\\/stage\\/prefix\\/p\\/1-2\"}}}}");
    auto put = recover(rig, "vnf://ns1/p");
    ASSERT_EQ(CallRig::code(put), 0) << CallRig::message(put);
    EXPECT_EQ(rig.get("p"), "first second");
}

TEST(CacheAdminRecoverTest, ChecksEndTheCallBeforeAnyEffect) {
    RecoverRig r;
    CallRig& rig = r.rig;
    {
        StagedFile f(rig, "k");
        ASSERT_EQ(f.write("kept"), 0);
        ASSERT_EQ(f.flush(), 0);
    }
    struct HeaderCase {
        const char* name;
        bool withHeader, useToken, withToken, withProvider;
        int32_t code;
    };
    // Each header fault has its own code: no header at all, a token flag without a token, and
    // credentials without a provider.
    const std::vector<HeaderCase> headerCases = {
        {"no header", false, false, false, false, kNoRequestHeader},
        {"token flag without token", true, true, false, false, kBadTokenCredential},
        {"no provider", true, false, false, false, kBadCredentialProvider},
    };
    for (const auto& c : headerCases) {
        SCOPED_TRACE(c.name);
        auto header = rig.header();
        header->setCredentialsData(
            CallRig::credentialData(c.useToken, c.withToken, c.withProvider));
        auto request = recoverRequest(rig, "vnf://ns1/k", false, "/stage", true, header);
        // Without its header the request reaches the call with `_requestHeader` empty.
        if (!c.withHeader) request->_requestHeader.reset();
        // Built by hand instead of through runAdmin because this constructor takes the main object
        // and a namespace rather than the library root.
        auto call = std::make_shared<clCacheRecoverCall>(rig.main, S("ns1"), StringPtr());
        call->setClientRequest(request);
        call->execute();
        // As in runAdmin, `wait_for` returning false means the call finished within the wait.
        ASSERT_FALSE(call->_waiter.wait_for(30));
        EXPECT_EQ(CallRig::code(call), c.code);
    }
    {
        auto header = rig.header();
        // A header with no credential data at all gives kNoCredentials.
        header->setCredentialsData(nullptr);
        auto request = recoverRequest(rig, "vnf://ns1/k", false, "/stage", true, header);
        auto call = runAdmin<clCacheRecoverCall>(rig, request);
        EXPECT_EQ(CallRig::code(call), kNoCredentials);
    }
    {
        auto request = recoverRequest(rig, "vnf://ns1/k");
        // A body that does not parse as the request flatbuffer ends the call with 23007.
        request->_request = S("not a flatbuffer");
        auto call = runAdmin<clCacheRecoverCall>(rig, request);
        EXPECT_EQ(CallRig::code(call), 23007);
    }
    EXPECT_EQ(CallRig::message(recover(rig, "")), "path invalid");
    // An empty staging folder disables flush; "/" is one of the spellings that fixFlushStagingPath
    // reduces to the empty string.
    for (const std::string dir : {"", "/", "//"}) {
        auto call = recover(rig, "vnf://ns1/k", false, dir);
        EXPECT_EQ(CallRig::code(call), -1) << dir;
        EXPECT_EQ(CallRig::message(call), "flush disabled") << dir;
    }
    {
        // The fifth argument false, and a request message with no staging folder set at all, also
        // end with "flush disabled".
        auto call = runAdmin<clCacheRecoverCall>(
            rig, recoverRequest(rig, "vnf://ns1/k", false, "/stage", false));
        EXPECT_EQ(CallRig::message(call), "flush disabled");
        auto message = std::make_shared<pt::CltRecoverRequestProto>();
        message->setPath(S("vnf://ns1/k"));
        auto none = runAdmin<clCacheRecoverCall>(rig, CallRig::request(message, rig.header()));
        EXPECT_EQ(CallRig::message(none), "flush disabled");
    }
    // The writer's flush above sent PUTs, so PUTs are left out; none of the checks sent a POST or
    // DELETE, and the staged manifest is still there.
    EXPECT_EQ(changesSent(rig) - rig.storeRequests("PUT"), 0u);
    EXPECT_TRUE(hasKey(rig, "stage/prefix/k/manifest.json"));

    // The permission question is the write check of the parent, and a refusal ends the call.
    const size_t before = rig.storeRequests();
    // Scripts a single refusal of the next permission check.
    rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(kNoPermission, "refused")});
    auto refused = recover(rig, "vnf://ns1/k");
    EXPECT_EQ(CallRig::code(refused), kNoPermission);
    // The refusal comes before the store is touched: the store's request count is unchanged.
    EXPECT_EQ(rig.storeRequests(), before);
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked->getOperation(), "cacheRecoverRequest");
    EXPECT_EQ(asked->getParentAccess(), 3);
    EXPECT_EQ(asked->getAccess(), 0);
}

TEST(CacheAdminRecoverTest, MetadataOfTheStagingFolderIsDeletedOnlyWithTheMetadataCache) {
    // With the metadata cache on, recovery also asks the namespace service to delete the staging
    // folder's metadata.
    RecoverRig r(true);
    CallRig& rig = r.rig;
    for (const std::string key : {"m1", "m2"}) {
        StagedFile f(rig, key);
        ASSERT_EQ(f.write("bytes of " + key), 0);
        ASSERT_EQ(f.flush(), 0);
    }
    auto call = recover(rig, "vnf://ns1/m1");
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // One recovery sends one delete: a recursive one of the file's staging folder, given as a
    // store URL.
    ASSERT_EQ(rig.nss->count(kNssCacheDelete), 1u);
    auto sent = pt::NssFileletDeleteRequestProto::fromData(
        S(rig.nss->received(kNssCacheDelete).back().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getPath(), "qor://bkt/stage/prefix/m1");
    EXPECT_TRUE(sent->getRecursive());

    // A refused metadata delete is logged; the recovery goes on.
    rig.nss->script(kNssCacheDelete, {FakeOutcome::failure(25002, "gone")});
    LogCapture log;
    auto second = recover(rig, "vnf://ns1/m2");
    ASSERT_EQ(CallRig::code(second), 0) << CallRig::message(second);
    // The failure only reaches the log, and the staging folder in the store is still emptied.
    EXPECT_TRUE(log.has("Failed to delete metadata cache of recover folder"));
    EXPECT_TRUE(keysBelow(rig, "stage/prefix/m2/").empty());
}

TEST(CacheAdminRecoverTest, PathFunctions) {
    KestrunUrl url("qor://b.e/data/a.txt");
    // Normalizes to a leading slash and no trailing one; "/" alone becomes the empty string.
    EXPECT_EQ(*clCacheRecoverCall::fixFlushStagingPath(S("stage/")), "/stage");
    EXPECT_EQ(*clCacheRecoverCall::fixFlushStagingPath(S("/stage")), "/stage");
    EXPECT_EQ(*clCacheRecoverCall::fixFlushStagingPath(S("/")), "");
    // The staging folder goes between the bucket and the object key, and the manifest sits inside
    // the object's staging folder.
    EXPECT_EQ(*clCacheRecoverCall::getQorFlushStagingPath(url, S("/stage")),
              "qor://b.e/stage/data/a.txt");
    EXPECT_EQ(*clCacheRecoverCall::getQorManifestPath(url, S("/stage")),
              "qor://b.e/stage/data/a.txt/manifest.json");
    EXPECT_EQ(*clCacheRecoverCall::getQorPath(url, S("k/x")), "qor://b.e/k/x");
    KestrunUrl dir("qor://b.e/data");
    // Maps a staging manifest key back to its object under the scanned directory.
    EXPECT_EQ(
        *clCacheRecoverCall::getQorRealPath(dir, S("/stage"), S("/stage/data/a.txt/manifest.json")),
        "qor://b.e/data/a.txt");
    // A manifest outside the staging folder maps to nothing; "/stagex" does not count as being
    // inside "/stage", so the match is by whole path segment, not by string prefix.
    EXPECT_FALSE(clCacheRecoverCall::getQorRealPath(dir, S("/stage"), S("/other/a/manifest.json")));
    EXPECT_FALSE(
        clCacheRecoverCall::getQorRealPath(dir, S("/stage"), S("/stagex/data/a/manifest.json")));
    // The manifest is told apart from a partition such as "1-1" by its last path segment.
    EXPECT_TRUE(clCacheRecoverCall::isManifest(S("qor://b.e/s/a/manifest.json")));
    EXPECT_FALSE(clCacheRecoverCall::isManifest(S("qor://b.e/s/a/1-1")));
}

// The writers' close registers the file with the namespace service once the hooks are installed.
TEST(CacheAdminRecoverHooksTest, CloseWithTheMetadataCacheRegistersTheFile) {
    // The hooks are installed before the rig is built.
    installCacheModeHooks();
    RecoverRig r(true);
    CallRig& rig = r.rig;
    rig.nss->always(kNssCacheFinalize, FakeOutcome::reply(""));
    {
        StagedFile f(rig, "closed");
        ASSERT_EQ(f.write("closed bytes"), 0);
        ASSERT_EQ(f.flush(), 0);
        // Close after flush registers the file with the namespace service once, under its store
        // URL.
        auto close = f.close();
        EXPECT_EQ(CallRig::code(close), 0) << CallRig::message(close);
    }
    EXPECT_EQ(rig.get("closed"), "closed bytes");
    ASSERT_EQ(rig.nss->count(kNssCacheFinalize), 1u);
    auto sent = pt::NssFileletCreateRequestProto::fromData(
        S(rig.nss->received(kNssCacheFinalize).back().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getPath(), "qor://bkt/prefix/closed");
    InodeInfo status;
    ASSERT_TRUE(sent->getStatusData());
    EXPECT_TRUE(status.decodeForRpc(sent->getStatusData()));
    // 12 is the length of "closed bytes".
    EXPECT_EQ(status.size, 12);

    // A scripted refusal of the next registration; the file is closed without a flush.
    rig.nss->script(kNssCacheFinalize, {FakeOutcome::failure(kNoPermission, "not yours")});
    StagedFile g(rig, "refused");
    ASSERT_EQ(g.write("refused bytes"), 0);
    auto close = g.close();
    // The close fails with the service's code, and its message is passed through unchanged.
    EXPECT_EQ(CallRig::code(close), kNoPermission);
    EXPECT_EQ(CallRig::message(close), "not yours");
}

// The listing walk lists through the namespace service once the hooks are installed.
TEST(CacheAdminRecoverHooksTest, ListingWalkAsksTheNamespaceService) {
    installCacheModeHooks();
    RecoverRig r;
    CallRig& rig = r.rig;
    // Builds the namespace-service reply by hand: a list with one entry, encoded inside the list
    // reply.
    InodeInfo entry;
    entry.fileName = S("vnf://ns1/d/a");
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    files->push_back(entry.toFileletStatusProto());
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    pt::NssFileletListReplyProto reply;
    reply.setStatusListData(list->encode());
    rig.nss->always(kNssCacheListFilelet, FakeOutcome::reply(*reply.encode()));

    CacheListFilesIterator walk(rig.root, S("vnf://ns1/d"), rig.header(), true);
    CacheListFilesIterator::EntryListPtr batch;
    // The walk returns that single entry in a batch of up to 10 and asks the service once for the
    // listed path.
    ASSERT_EQ(walk.nextBatch(10, batch), 0);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(*batch->front()->getInode()->getFileName(), "vnf://ns1/d/a");
    ASSERT_EQ(rig.nss->count(kNssCacheListFilelet), 1u);
    auto sent = pt::NssFileletListRequestProto::fromData(
        S(rig.nss->received(kNssCacheListFilelet).back().body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->getPath(), "vnf://ns1/d");

    // A refused listing fails the walk.
    rig.nss->script(kNssCacheListFilelet, {FakeOutcome::failure(kNoPermission, "refused")});
    // A fresh walk after the scripted refusal returns a nonzero code from its first batch.
    CacheListFilesIterator refused(rig.root, S("vnf://ns1/d"), rig.header(), true);
    EXPECT_NE(refused.nextBatch(10, batch), 0);
}

}  // namespace
}  // namespace kestrun::testing
