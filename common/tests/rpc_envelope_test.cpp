// The envelopes of the internal services, their stubs over our channel, and the reply body rule.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/kestrun_retry_policy.h"
#include "common/proto/kestrun_rpc_namespace.pb.h"
#include "common/proto/kestrun_rpc_storage.pb.h"
#include "common/proto/transfer_file.pb.h"
#include "common/rpc_reply_body.h"
#include "common/tests/capture_sink.h"
#include "common/zstd_compressor.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/server.h"
#include "rpc/settings.h"

using kestrun::testing::ScopedCaptureLogger;

namespace {

TEST(RpcEnvelope, MethodEnumsHoldExactlyTheListedNumbers) {
    // The methods are numbered in ranges with gaps, so each value just outside a listed range must
    // be invalid. The descriptor counts pin the totals.
    for (int v : {1000, 1012, 2001, 2002, 2041, 3000, 3033, 4000, 4008, 4099, 4102, 4999, 5002}) {
        EXPECT_FALSE(dozurovera::NamespaceMethod_IsValid(v)) << v;
    }
    for (int v : {1001, 1011, 2003, 2040, 3001, 3032, 4001, 4007, 4100, 4101, 5000, 5001}) {
        EXPECT_TRUE(dozurovera::NamespaceMethod_IsValid(v)) << v;
    }
    EXPECT_EQ(dozurovera::NamespaceMethod_descriptor()->value_count(), 92);
    EXPECT_EQ(dozurovera::StorageMethod_descriptor()->value_count(), 18);
    for (int v : {1004, 2000, 2016}) EXPECT_FALSE(dozurovera::StorageMethod_IsValid(v)) << v;
    for (int v : {1001, 1003, 2001, 2015}) EXPECT_TRUE(dozurovera::StorageMethod_IsValid(v)) << v;
    for (int v = -1; v <= 10; ++v) {
        // Transfer methods are valid exactly from 1 to 8.
        EXPECT_EQ(dozurovera::TransferMethod_IsValid(v), v >= 1 && v <= 8) << v;
    }
    // The wire numbers are pinned, so renumbering an id fails here.
    EXPECT_EQ(dozurovera::nssBlockNextEntryIdBatchRequestId, 2040);
    EXPECT_EQ(dozurovera::nssStreamCacheFileletCreateRequestId, 5001);
    EXPECT_EQ(dozurovera::stsDynamicCacheRequestId, 2015);
    EXPECT_EQ(dozurovera::getSliceletRequestId, 8);
}

TEST(RpcEnvelope, RequestNeedsMethodAndSerializesCallIdEvenWhenZero) {
    dozurovera::NamespaceRequest ns;
    EXPECT_EQ(ns.method(), dozurovera::nssConnectRequestId);  // first value as default
    EXPECT_EQ(ns.callid(), 0u);
    // An empty request encodes to zero bytes and is not initialized, because its method is
    // required.
    EXPECT_EQ(ns.SerializePartialAsString().size(), 0u);
    EXPECT_FALSE(ns.IsInitialized());
    ns.set_method(dozurovera::nssCacheDestroyRequestId);
    // Setting call id 0 marks it present, so it is encoded explicitly, as the byte check shows.
    ns.set_callid(0);
    EXPECT_TRUE(ns.IsInitialized());
    // Field 1 varint 1011, field 2 varint 0.
    EXPECT_EQ(ns.SerializeAsString(), std::string("\x08\xf3\x07\x10\x00", 5));
    EXPECT_EQ(dozurovera::TransferRequest().method(), dozurovera::downloadBlockletRequestId);
    EXPECT_EQ(dozurovera::StorageRequest().method(), dozurovera::stsConnectRequestId);

    // An undefined number stays an unknown field; the request is then not initialized.
    dozurovera::StorageRequest parsed;
    ASSERT_TRUE(parsed.ParsePartialFromString(std::string("\x08\xec\x07\x10\x05", 5)));  // 1004
    EXPECT_FALSE(parsed.has_method());
    EXPECT_FALSE(parsed.IsInitialized());
    // The known field is still read when the method field is unknown.
    EXPECT_EQ(parsed.callid(), 5u);
    EXPECT_FALSE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
    // An empty reply has no fields to encode.
    EXPECT_EQ(dozurovera::NamespaceReply().ByteSizeLong(), 0u);
}

// A namespace service that answers with the attachment it got, prefixed by method and call id.
class EchoNamespace : public dozurovera::NamespaceService {
  public:
    // Writes "method/callid:" and then the request attachment into the response attachment, so the
    // client can check both envelope fields and the payload. The reply message stays empty.
    // done->Run sends the answer.
    void namespaceRpcCall(google::protobuf::RpcController* controller,
                          const dozurovera::NamespaceRequest* request, dozurovera::NamespaceReply*,
                          google::protobuf::Closure* done) override {
        auto* cntl = static_cast<rpc::Controller*>(controller);
        cntl->response_attachment().append(std::to_string(request->method()) + "/" +
                                           std::to_string(request->callid()) + ":");
        cntl->response_attachment().append(cntl->request_attachment());
        done->Run();
    }
};

// Overrides nothing.
class BareStorage : public dozurovera::StorageService {};

// The services are registered without ownership because they are members that must outlive the
// server. Port 0 lets the system pick a free port; the real address is read back after Start.
class EnvelopeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(server_.AddService(&ns_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
        // No override: the generated base answers "not implemented".
        ASSERT_EQ(server_.AddService(&storage_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
        address_ = server_.listen_address().ToString();
    }
    // Stop and then Join waits for in-flight calls to end before the members are destroyed.
    void TearDown() override {
        server_.Stop();
        server_.Join();
    }
    EchoNamespace ns_;
    BareStorage storage_;
    rpc::Server server_;
    std::string address_;
};

TEST_F(EnvelopeServerTest, StubsCarryEnvelopeAndAttachment) {
    rpc::ChannelOptions opts;
    opts.protocol = "vaviz_std";
    // No retries, so a failure shows up on its first attempt. The policy is declared before the
    // channel, so it is destroyed after it.
    opts.max_retry = 0;
    opts.timeout_ms = 10000;
    KestrunRetryPolicy policy;
    opts.retry_policy = &policy;
    rpc::Channel channel;
    ASSERT_EQ(channel.Init(address_.c_str(), &opts), 0);
    dozurovera::NamespaceService_Stub stub(&channel);
    rpc::Controller cntl;
    dozurovera::NamespaceRequest req;
    dozurovera::NamespaceReply reply;
    req.set_method(dozurovera::nssLockRequestId);
    req.set_callid(77);
    cntl.request_attachment().append("flatbuffer-bytes");
    // With a null done the call returns only when finished, which the checks right after rely on.
    stub.namespaceRpcCall(&cntl, &req, &reply, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // 4100 is the lock method's number and 77 the call id, followed by the attachment unchanged.
    EXPECT_EQ(cntl.response_attachment().to_string(), "4100/77:flatbuffer-bytes");

    // A request without its method is refused before it is sent, not thrown about.
    rpc::Controller unset;
    dozurovera::NamespaceRequest empty;
    stub.namespaceRpcCall(&unset, &empty, &reply, nullptr);
    // The refusal is reported through the controller as a request error whose text names the
    // missing field.
    EXPECT_EQ(unset.ErrorCode(), rpc::kERequest);
    EXPECT_NE(unset.ErrorText().find("method"), std::string::npos) << unset.ErrorText();

    dozurovera::StorageService_Stub sts(&channel);
    rpc::Controller cntl2;
    dozurovera::StorageRequest sreq;
    dozurovera::StorageReply sreply;
    // The method is set so the request passes the envelope check and reaches the bare service.
    sreq.set_method(dozurovera::stsHeartbeatRequestId);
    sts.storageRpcCall(&cntl2, &sreq, &sreply, nullptr);
    EXPECT_TRUE(cntl2.Failed());
    EXPECT_EQ(cntl2.ErrorText(), "Method storageRpcCall() not implemented.");
    EXPECT_EQ(cntl2.ErrorCode(), rpc::kEInternal);
}

TEST(RpcEnvelope, StubOwningItsChannelDeletesIt) {
    // A local class's destructor can use only static locals, so the counter is static and is reset
    // before use.
    static std::atomic<int> destroyed{0};
    struct CountingChannel : rpc::Channel {
        ~CountingChannel() override { ++destroyed; }
    };
    destroyed = 0;
    {
        // STUB_OWNS_CHANNEL makes the stub delete its channel once. The default borrows, leaving
        // the count at 1.
        dozurovera::TransferService_Stub owning(new CountingChannel(),
                                                google::protobuf::Service::STUB_OWNS_CHANNEL);
    }
    EXPECT_EQ(destroyed.load(), 1);
    CountingChannel kept;
    { dozurovera::TransferService_Stub borrowing(&kept); }
    EXPECT_EQ(destroyed.load(), 1);
}

std::string Compress(const std::string& src) {
    // The output is sized to the compressor's bound and then cut to the n bytes actually written.
    std::string out(ZstdCompressor::getCompressedSize(src.size()), '\0');
    uint64_t n = 0;
    EXPECT_EQ(ZstdCompressor::compress(out.data(), out.size(), &n, src.data(), src.size()), 0);
    out.resize(n);
    return out;
}

TEST(RpcReplyBody, TailRuleDecidesCompression) {
    std::string plain = "reply body " + std::string(5000, 'z');
    struct Case {
        const char* name;
        std::string attachment;
        int rc;
        std::string body;
    };
    // Only a valid frame right before the tail is decompressed. An attachment that is empty, that
    // is the tail alone, or where the tail is not at the end, passes through unchanged. Bytes
    // before the tail that are not a complete frame give -1.
    const Case cases[] = {
        {"empty", "", 0, ""},
        {"tail alone is plain", RPC_COMPRESS_MAGIC_TAIL, 0, RPC_COMPRESS_MAGIC_TAIL},
        {"plain", "abc", 0, "abc"},
        {"tail in the middle", "x" + RPC_COMPRESS_MAGIC_TAIL + "y", 0,
         "x" + RPC_COMPRESS_MAGIC_TAIL + "y"},
        {"compressed", Compress(plain) + RPC_COMPRESS_MAGIC_TAIL, 0, plain},
        {"compressed empty", Compress("") + RPC_COMPRESS_MAGIC_TAIL, 0, ""},
        {"not a frame", "garbage" + RPC_COMPRESS_MAGIC_TAIL, -1, "unchanged"},
        {"one byte before tail", "g" + RPC_COMPRESS_MAGIC_TAIL, -1, "unchanged"},
        {"truncated frame", Compress(plain).substr(0, 12) + RPC_COMPRESS_MAGIC_TAIL, -1,
         "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rpc::IOBuf att;
        // Spread over blocks so the tail may straddle them.
        for (size_t i = 0; i < c.attachment.size(); i += 3)
            att.append(rpc::IOBuf(c.attachment.substr(i, 3)));
        // The sentinel proves a failed decode leaves the body untouched.
        std::string body = "unchanged";
        EXPECT_EQ(RpcReplyBody::decode(att, &body), c.rc);
        EXPECT_EQ(body, c.body);
    }
}

TEST(RpcReplyBody, DeclaredSizeAboveMaximumIsRefusedBeforeAllocation) {
    ScopedCaptureLogger capture;
    // The size limit is process-wide, so it is saved and restored.
    int64_t saved = rpc::GetSettings().max_body_size.load();
    rpc::GetSettings().max_body_size.store(1000);
    std::string big(1001, 'b');
    rpc::IOBuf att(Compress(big) + RPC_COMPRESS_MAGIC_TAIL);
    std::string body;
    // 1001 bytes exceeds the limit of 1000 and is refused; 1000 exactly is accepted, so the limit
    // is inclusive.
    EXPECT_EQ(RpcReplyBody::decode(att, &body), -1);
    rpc::IOBuf fits(Compress(std::string(1000, 'b')) + RPC_COMPRESS_MAGIC_TAIL);
    EXPECT_EQ(RpcReplyBody::decode(fits, &body), 0);
    EXPECT_EQ(body.size(), 1000u);
    rpc::GetSettings().max_body_size.store(saved);
    EXPECT_STREQ(RPC_DECOMPRESS_ERROR_TEXT, "Failed to decompress rpc attachment data.");
}

}  // namespace
