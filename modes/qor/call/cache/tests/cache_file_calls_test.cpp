// Open, read, create, put and checksum calls against the local Qor store and the fake namespace
// service.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/generated/clt_get_file_checksum2_reply_proto.h"
#include "common/generated/clt_get_file_checksum2_request_proto.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/inode_info.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"

namespace kestrun::testing {
namespace {

// Builds an open request for a key under ns1 with both attribute flags off, sharing the rig's
// header.
std::shared_ptr<RecordingRequest> openRequest(CallRig& rig, const std::string& key) {
    auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    message->setAttrFlag2(false);
    message->setAttrFlag3(false);
    return CallRig::request(message, rig.header());
}

// Returns nullptr when the data does not decode as a FileletStatusProto or holds no inode.
pt::InodeStatusProtoPtr inodeOf(const StringPtr& data) {
    auto status = pt::FileletStatusProto::fromData(data);
    return status ? status->getInode() : nullptr;
}

// With the metadata cache on, the open forwards the request bytes unchanged and answers with the
// status part of the reply. It makes no permission check and sends no store request.
TEST(CacheOpenTest, MetadataCacheForwardsTheRequestUnchanged) {
    CallRig rig({.withService = true, .metaCache = true});
    auto inode = std::make_shared<pt::InodeStatusProto>();
    inode->setFileName(S("vnf://ns1/m"));
    inode->setSize(77);
    auto status = std::make_shared<pt::FileletStatusProto>();
    status->setInodeData(inode->encode());
    auto reply = std::make_shared<pt::NssCacheFileletOpenReplyProto>();
    reply->setStatusData(status->encode());
    // Two scripted answers: the first is for the plain open call, the second for the Fuse variant,
    // whose failure code and message pass through.
    rig.nss->script(kNssCacheOpen, {FakeOutcome::reply(*reply->encode()),
                                    FakeOutcome::failure(25002, "File Not Found")});

    auto r = openRequest(rig, "m");
    auto call = rig.run<clCacheOpenObjectCall>(r, kNssCacheOpen);
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // The call's data is the encoded status inside the reply, not the whole reply.
    EXPECT_EQ(*CallRig::data(call), *status->encode());
    auto sent = rig.nss->received(kNssCacheOpen);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().body, *r->_request);
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 0u);
    EXPECT_EQ(rig.storeRequests(), 0u);

    auto failed = rig.run<clCacheOpenObjectCall4Fuse>(openRequest(rig, "m"), kNssCacheOpen);
    EXPECT_EQ(CallRig::code(failed), 25002);
    EXPECT_EQ(CallRig::message(failed), "File Not Found");
}

// Without the metadata cache, the open is answered from the store, after the permission check, and
// never from the service's open.
TEST(CacheOpenTest, BackendBranches) {
    {
        // Neither cache: the store's status under the namespace path.
        CallRig rig({.withService = true});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        rig.put("f", std::string(1234, 'x'));
        // The inode names the namespace path, not the store key, and its size is the store
        // object's size of 1234.
        auto call = rig.run<clCacheOpenObjectCall4Fuse>(openRequest(rig, "f"), kNssCacheOpen);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto inode = inodeOf(CallRig::data(call));
        ASSERT_TRUE(inode);
        EXPECT_EQ(*inode->getFileName(), "vnf://ns1/f");
        EXPECT_EQ(inode->getSize(), 1234);
        EXPECT_EQ(rig.nss->count(kNssCacheOpen), 0u);

        // A key missing from the store gives some non-zero code.
        auto missing = rig.run<clCacheOpenObjectCall4Fuse>(openRequest(rig, "nope"));
        EXPECT_NE(CallRig::code(missing), 0);

        // A denied read reaches the caller unchanged and the store is not asked.
        rig.nss->script(kNssCacheCheckPermission, {FakeOutcome::failure(25016, "denied")});
        // Store requests are counted so the check can show that the denial stopped the call before
        // any store request.
        const size_t before = rig.storeRequests();
        auto denied = rig.run<clCacheOpenObjectCall>(openRequest(rig, "f"));
        EXPECT_EQ(CallRig::code(denied), 25016);
        EXPECT_EQ(CallRig::message(denied), "denied");
        EXPECT_EQ(rig.storeRequests(), before);
    }
    {
        // Data cache on, but the namespace has no cache connector.
        CallRig rig({.withService = true, .dataCache = true});
        rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
        rig.put("f", "abc");
        auto call = rig.run<clCacheOpenObjectCall4Fuse>(openRequest(rig, "f"));
        // The data cache needs the namespace's cache connector. Without one, the open fails with
        // -1 and this message.
        EXPECT_EQ(CallRig::code(call), -1);
        EXPECT_EQ(CallRig::message(call), "could not find cache connector");
    }
}

// An empty buffer string becomes a null buffer pointer, which lets the "no buffer" case test the
// null path.
std::shared_ptr<RecordingRequest> readRequest(CallRig& rig, const std::string& key, int64_t offset,
                                              int64_t length, std::string& buffer) {
    auto message = std::make_shared<pt::CltReadRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    message->setOffset(offset);
    message->setLength(length);
    auto r = CallRig::request(message, rig.header());
    r->_buffer = buffer.empty() ? nullptr : buffer.data();
    r->_bufferLength = buffer.size();
    return r;
}

// Lengths over the capacity, and negative lengths, are refused with 23000 before any GET, and the
// reported count stays -1. Example: offset 10 in the 16-byte body with length 16 copies only the
// remaining 6 bytes and reports 6.
TEST(CacheReadTest, BufferChecksAndCopiedCount) {
    CallRig rig;
    const std::string body = "0123456789abcdef";
    rig.put("r", body);
    struct Case {
        const char* name;
        int64_t offset, length;
        size_t capacity;
        int32_t code;
        std::string message;
        int64_t reported;
    };
    const std::vector<Case> cases = {
        {"length equals capacity", 2, 8, 8, 0, "", 8},
        {"one byte more", 2, 9, 8, 23000, ", capacity 8, length 9", -1},
        {"negative length", 0, -1, 8, 23000, ", capacity 8, length -1", -1},
        {"no buffer", 0, 4096, 0, 23000, "Buf 0, capacity 0, length 4096", -1},
        {"past the end", 10, 16, 16, 0, "", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer(c.capacity, '\0');
        const size_t before = rig.storeRequests("GET");
        auto r = readRequest(rig, "r", c.offset, c.length, buffer);
        auto call = rig.run<clCacheReadObjectCall>(r);
        EXPECT_EQ(CallRig::code(call), c.code) << CallRig::message(call);
        // Each case's expected message is checked as a substring. The empty string in the success
        // cases matches any message.
        EXPECT_NE(CallRig::message(call).find(c.message), std::string::npos)
            << CallRig::message(call);
        EXPECT_EQ(r->reported, c.reported);
        if (c.code == 0) {
            EXPECT_EQ(buffer.substr(0, c.reported), body.substr(c.offset, c.reported));
        } else {
            // A refused read must leave the store's GET count unchanged.
            EXPECT_EQ(rig.storeRequests("GET"), before);
        }
    }
}

// Create replies with a new inode of size 0 for a path whose object already exists, without
// sending any store request.
TEST(CacheCreateAndPutTest, CreateRepliesANewFileWithoutTheStore) {
    CallRig rig;
    rig.put("exists", "data");
    auto message = std::make_shared<pt::NssCacheFileletCreateRequestProto>();
    message->setPath(S("vnf://ns1/exists"));
    const size_t before = rig.storeRequests();
    auto call = rig.run<clCacheCreateCall>(CallRig::request(message, rig.header()));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    auto inode = inodeOf(CallRig::data(call));
    ASSERT_TRUE(inode);
    EXPECT_EQ(*inode->getFileName(), "vnf://ns1/exists");
    EXPECT_EQ(inode->getSize(), 0);
    EXPECT_EQ(inode->getPermission(), 509);
    EXPECT_EQ(rig.storeRequests(), before);
}

// The request's buffer points into body, so body must live until the call has run.
std::shared_ptr<RecordingRequest> putRequest(CallRig& rig, const std::string& key,
                                             std::string& body) {
    auto message = std::make_shared<pt::CltWriteRequestProto>();
    message->setPath(S("vnf://ns1/" + key));
    auto r = CallRig::request(message, rig.header());
    r->_buffer = body.data();
    r->_bufferLength = body.size();
    return r;
}

// Three finalize answers are consumed in order by the puts of "p", "zero" and "kept". Only the
// third is refused.
TEST(CacheCreateAndPutTest, PutAndFinalize) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    rig.nss->script(kNssCacheFinalize, {FakeOutcome::reply(""), FakeOutcome::reply(""),
                                        FakeOutcome::failure(25016, "finalize refused")});
    std::string body = "whole object";
    auto call = rig.run<clCachePutObjectCall>(putRequest(rig, "p", body));
    ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
    // A successful put returns no data.
    EXPECT_FALSE(CallRig::data(call));
    EXPECT_EQ(rig.get("p"), body);
    auto sent = rig.nss->received(kNssCacheFinalize);
    ASSERT_EQ(sent.size(), 1u);
    auto finalize = pt::NssFileletCreateRequestProto::fromData(S(sent.front().body));
    ASSERT_TRUE(finalize);
    EXPECT_EQ(*finalize->getPath(), "vnf://ns1/p");
    // The finalize message carries the stored size, here 12 bytes for "whole object", together
    // with the caller's header.
    EXPECT_EQ(finalize->getStatus()->getInode()->getSize(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(*finalize->getRequestHeader()->getUser(), "tester");

    std::string empty;
    // An empty body still creates the object.
    auto zero = rig.run<clCachePutObjectCall>(putRequest(rig, "zero", empty));
    EXPECT_EQ(CallRig::code(zero), 0) << CallRig::message(zero);
    EXPECT_TRUE(rig.exists("zero"));

    // A refused finalize is reported; the object stays stored.
    std::string other = "kept";
    // The refused finalize is reported with its code and message, but the store has already
    // received the put.
    auto refused = rig.run<clCachePutObjectCall>(putRequest(rig, "kept", other));
    EXPECT_EQ(CallRig::code(refused), 25016);
    EXPECT_EQ(CallRig::message(refused), "finalize refused");
    EXPECT_EQ(rig.get("kept"), "kept");
    // The store's put carries neither storage class nor checksum header.
    for (const auto& e : rig.store->controls().Journal()) {
        if (e.method != "PUT") continue;
        EXPECT_EQ(e.Header("x-qor-meta-hash-crc32ecma"), "");
        EXPECT_EQ(e.Header("x-qor-storage-class"), "");
    }
}

TEST(CacheChecksumTest, HeaderValueEmptyOrStoreError) {
    CallRig rig({.withService = true, .metaCache = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    // The third argument to put ends up as the checksum in the reply. "without" has none, so its
    // reply carries an empty checksum.
    rig.put("with", "a", "12345");
    rig.put("without", "b");
    struct Case {
        std::string key;
        int32_t code;
        std::string checksum;
    };
    // The missing key fails with a non-zero code and no data, rather than an empty checksum.
    for (const auto& c :
         std::vector<Case>{{"with", 0, "12345"}, {"without", 0, ""}, {"missing", 404, ""}}) {
        SCOPED_TRACE(c.key);
        auto message = std::make_shared<pt::CltGetFileChecksum2RequestProto>();
        message->setPath(S("vnf://ns1/" + c.key));
        auto call = rig.run<clCacheGetFileChecksum2Call>(CallRig::request(message, rig.header()),
                                                         kNssCacheChecksum2);
        if (c.code != 0) {
            EXPECT_NE(CallRig::code(call), 0);
            EXPECT_FALSE(CallRig::data(call));
            continue;
        }
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        auto reply = pt::CltGetFileChecksum2ReplyProto::fromData(CallRig::data(call));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->getChecksum());
        EXPECT_EQ(*reply->getChecksum(), c.checksum);
    }
    // Checked like a read, and never answered from the metadata cache.
    EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), 3u);
    EXPECT_EQ(rig.nss->count(kNssCacheChecksum2), 0u);
}

TEST(CacheEndpointTest, CallerEndpointOnlyWithTheCallersOwnKeys) {
    CallRig rig;
    auto message = std::make_shared<pt::CltGetFileChecksum2RequestProto>();
    message->setPath(S("vnf://ns1/e"));
    struct Case {
        const char* name;
        bool ownKeys;
        std::string endpoint;
    };
    // The process's credential (the namespace's keys) never goes to a caller-named endpoint: the
    // mapping keeps the configured one (none here, so the store's discovery decides).
    for (const auto& c :
         std::vector<Case>{{"own keys", true, rig.endpoint}, {"process credential", false, ""}}) {
        SCOPED_TRACE(c.name);
        auto h = rig.header();
        // Provider-only credential data stands for the process credential, so the caller's
        // endpoint is dropped.
        if (!c.ownKeys) h->setCredentialsData(CallRig::credentialData(false, false, true));
        auto call =
            std::make_shared<clCacheGetFileChecksum2Call>(rig.main, CallRig::request(message, h));
        // The checks are run directly, checkHeader and then mapPath, so that the mapped endpoint
        // can be read without running the call.
        CacheCallChecks checks(*call);
        ASSERT_TRUE(checks.checkHeader());
        std::shared_ptr<QorOpContext> context;
        ASSERT_TRUE(checks.mapPath(S("vnf://ns1/e"), context));
        ASSERT_TRUE(context);
        const auto& endpoint = context->getEndpoint();
        // A null endpoint compares as the empty string.
        EXPECT_EQ(endpoint ? *endpoint : std::string(), c.endpoint);
    }
}

}  // namespace
}  // namespace kestrun::testing
