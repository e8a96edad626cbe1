// The S3 read and put calls and the checks they run first, against the local store and the fake
// namespace service.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/s3/call/s3_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::s3::clS3PutObjectCall;
using kestrun::modes::s3::clS3ReadObjectCall;

// Builds a read of length bytes at offset on path under header h; the reply buffer points into
// buffer, and buffer's size, not length, is recorded as its length.
std::shared_ptr<RecordingRequest> readRequest(const std::shared_ptr<pt::RequestHeaderProto>& h,
                                              const std::string& path, int64_t offset,
                                              int64_t length, std::string& buffer) {
    auto message = std::make_shared<pt::CltReadRequestProto>();
    message->setPath(S(path));
    message->setOffset(offset);
    message->setLength(length);
    auto r = CallRig::request(message, h);
    // The request keeps a raw pointer into buffer, so the caller's string must outlive the request
    // and must not be resized.
    r->_buffer = buffer.data();
    r->_bufferLength = buffer.size();
    return r;
}

// The request points at the body's bytes, so the body must outlive it.
std::shared_ptr<RecordingRequest> putRequest(const std::shared_ptr<pt::RequestHeaderProto>& h,
                                             const std::string& path, std::string_view body) {
    auto message = std::make_shared<pt::CltWriteRequestProto>();
    message->setPath(S(path));
    auto r = CallRig::request(message, h);
    r->_buffer = const_cast<char*>(body.data());
    r->_bufferLength = body.size();
    return r;
}

// Builds the call over the request, runs it and waits for its outcome.
template <typename Call>
std::shared_ptr<ClientCallBase> run(CallRig& rig, const std::shared_ptr<ClientRequestBase>& r) {
    // Builds the call over rig.main, the runtime itself, rather than over an S3 root.
    auto call = std::make_shared<Call>(rig.main, r);
    call->execute();
    // wait_for answers true when the wait times out, so a hung call fails the expectation instead
    // of blocking the test.
    EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
    return call;
}

// Each case breaks exactly one check, listed in the order the calls run them; the call must fail
// with that check's code, report one outcome and never reach the store.
TEST(S3CallSkeletonTest, FirstFailingStepWinsAndNothingFollows) {
    CallRig rig({.withService = true});
    // Every permission request is refused with 25016, so only a case that gets past all the
    // earlier checks ends with that code.
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::failure(25016, "denied"));
    struct Case {
        const char* what;
        std::function<void(pt::RequestHeaderProto&)> header;
        std::string path;
        // When false, the encoded message is replaced by text that does not decode.
        bool decodable;
        int32_t code;
        // Whether the call gets as far as asking the namespace service for permission.
        bool asked;
    };
    const std::vector<Case> cases = {
        {"no credentials", [](pt::RequestHeaderProto& h) { h.setCredentialsData(nullptr); },
         "vnf://ns1/k", true, 25031, false},
        {"token without keys",
         [](pt::RequestHeaderProto& h) {
             h.setCredentialsData(CallRig::credentialData(true, false, false));
         },
         "vnf://ns1/k", true, 25032, false},
        {"no provider",
         [](pt::RequestHeaderProto& h) {
             h.setCredentialsData(CallRig::credentialData(false, false, false));
         },
         "vnf://ns1/k", true, 25033, false},
        {"undecodable", [](pt::RequestHeaderProto&) {}, "vnf://ns1/k", false, 23007, false},
        {"unmapped path", [](pt::RequestHeaderProto&) {}, "vnf://nowhere/k", true, 23000, false},
        {"refused", [](pt::RequestHeaderProto&) {}, "vnf://ns1/k", true, 25016, true},
    };
    const std::string body = "payload";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.nss->clearReceived();
        rig.store->controls().ClearJournal();
        auto h = rig.header();
        c.header(*h);
        // Each case runs both a read and a put, which is why a case that asks counts two
        // permission requests.
        for (bool read : {true, false}) {
            // A 16-byte buffer for a 4-byte read.
            std::string buffer(16, '\0');
            std::shared_ptr<RecordingRequest> r =
                read ? readRequest(h, c.path, 0, 4, buffer) : putRequest(h, c.path, body);
            if (!c.decodable) r->_request = S("not a request message");
            std::shared_ptr<ClientCallBase> call;
            if (read) {
                call = run<clS3ReadObjectCall>(rig, r);
            } else {
                call = run<clS3PutObjectCall>(rig, r);
            }
            EXPECT_EQ(CallRig::code(call), c.code);
            EXPECT_EQ(r->outcomes.load(), 1);
        }
        // Cases that fail earlier never ask; the refused case asks once per call.
        EXPECT_EQ(rig.nss->count(kNssCacheCheckPermission), c.asked ? 2u : 0u);
        // No case reaches the store, whichever check failed.
        EXPECT_EQ(rig.storeRequests(), 0u);
    }
}

TEST(S3CallFileTest, PutThenReadShortAtTheEnd) {
    CallRig rig({.withService = true});
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    const std::string body = "hello world";
    // The body string outlives the request, as putRequest requires.
    auto put = putRequest(rig.header(), "vnf://ns1/obj", body);
    EXPECT_EQ(CallRig::code(run<clS3PutObjectCall>(rig, put)), 0);
    EXPECT_EQ(rig.get("obj"), body);
    auto asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->getParentAccess(), 3);
    EXPECT_EQ(asked->getAccess(), 0);
    EXPECT_EQ(*asked->getOperation(), "cachePutObjectRequest");

    rig.nss->clearReceived();
    std::string buffer(8, '\0');
    // The object is "hello world", 11 bytes; offset 6 with length 8 leaves 11 - 6 = 5 bytes,
    // "world".
    auto read = readRequest(rig.header(), "vnf://ns1/obj", 6, 8, buffer);
    EXPECT_EQ(CallRig::code(run<clS3ReadObjectCall>(rig, read)), 0);
    // Five bytes remain after offset 6: the call reports what it copied, not what was asked.
    EXPECT_EQ(read->reported, 5);
    EXPECT_EQ(buffer.substr(0, 5), "world");
    asked = pt::nssCheckPermissionRequestProto::fromData(
        S(rig.nss->received(kNssCacheCheckPermission).back().body));
    ASSERT_TRUE(asked);
    // Reading asks execute on the parent, where the object-store mode asks nothing.
    EXPECT_EQ(asked->getParentAccess(), 1);
    EXPECT_EQ(asked->getAccess(), 4);
    EXPECT_EQ(*asked->getOperation(), "cacheReadObjectRequest");
}

TEST(S3CallFileTest, BuiltOverTheRoot) {
    // This rig has no service and no scripted permission reply, yet the read built over the root
    // still succeeds.
    CallRig rig;
    auto root = std::make_shared<LibS3Main>();
    root->bind(rig.main);
    rig.put("k", "abc");
    std::string buffer(3, '\0');
    auto r = readRequest(rig.header(), "vnf://ns1/k", 0, 3, buffer);
    // Built over the bound root instead of over rig.main.
    auto call = std::make_shared<clS3ReadObjectCall>(root, r);
    call->execute();
    ASSERT_FALSE(call->_waiter.wait_for(30));
    EXPECT_EQ(CallRig::code(call), 0);
    EXPECT_EQ(buffer, "abc");
}

}  // namespace
}  // namespace kestrun::testing
