// The Hadoop IPC messages (wire bytes, defaults, completeness, unknown fields), the strict reading
// of delimited messages, and HadoopResponseStatus with its exception-class table.

#include <gtest/gtest.h>

#include <stdexcept>

#include "brpc/policy/q9_hadoop_ipc_connection_context.pb.h"
#include "brpc/policy/q9_hadoop_request_header.pb.h"
#include "brpc/policy/q9_hadoop_rpc_header.pb.h"
#include "rpc/hadoop/hadoop_response_status.h"
#include "rpc/hadoop/pb_delimited.h"

namespace rpc::hadoop_test {
namespace {

using brpc::policy::RpcRequestHeaderProto;
using brpc::policy::RpcResponseHeaderProto;
using brpc::policy::RpcSaslProto;
using policy::HadoopResponseStatus;

// Each int becomes one char, so values 0 to 255 give exactly those raw bytes; the tests spell out
// expected wire encodings with it.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Pins the .proto paths of the generated files and one message's full name in package brpc.policy,
// so renaming a file or package fails here.
TEST(HadoopMessagesTest, FileAndTypeNamesAreFixed) {
    EXPECT_EQ(RpcRequestHeaderProto::descriptor()->file()->name(),
              "brpc/policy/q9_hadoop_rpc_header.proto");
    EXPECT_EQ(brpc::policy::RequestHeaderProto::descriptor()->file()->name(),
              "brpc/policy/q9_hadoop_request_header.proto");
    EXPECT_EQ(brpc::policy::IpcConnectionContextProto::descriptor()->file()->name(),
              "brpc/policy/q9_hadoop_ipc_connection_context.proto");
    EXPECT_EQ(brpc::policy::UserInformationProto::descriptor()->full_name(),
              "brpc.policy.UserInformationProto");
}

// Tag 0x18 is field 3 as a varint (3 << 3 | 0). Zigzag maps n to 2n for n >= 0 and to -2n - 1 for
// n < 0, so -3 gives 5, -4 gives 7 and -33 gives 65, which is 0x41.
TEST(HadoopMessagesTest, SignedAndUnsignedCallIdsOnTheWire) {
    // Request header: callId is sint32 (zigzag), one value byte after the tag 18.
    struct Case {
        int32_t call_id;
        int byte;
    } cases[] = {{-3, 0x05}, {-33, 0x41}, {-4, 0x07}};
    for (const auto& c : cases) {
        RpcRequestHeaderProto h;
        h.set_callid(c.call_id);
        // Partial serialization, because the required clientId is left unset here.
        EXPECT_EQ(h.SerializePartialAsString(), Bytes({0x18, c.byte})) << c.call_id;
    }
    // Response header: callId is uint32, -3 takes five bytes after the tag 08.
    RpcResponseHeaderProto r;
    // The cast yields 4294967293; as a plain varint its 32 bits need five 7-bit groups, the last
    // being 0x0F.
    r.set_callid(static_cast<uint32_t>(-3));
    EXPECT_EQ(r.SerializePartialAsString(), Bytes({0x08, 0xFD, 0xFF, 0xFF, 0xFF, 0x0F}));
    // retryCount -1 set explicitly: 28 01 in the request header, 40 01 in the response header.
    RpcRequestHeaderProto h;
    // Setting the field marks it present, so it is written even though -1 equals its default;
    // zigzag turns -1 into 1, and tag 0x28 is field 5.
    h.set_retrycount(-1);
    EXPECT_EQ(h.SerializePartialAsString(), Bytes({0x28, 0x01}));
    RpcResponseHeaderProto r2;
    // Tag 0x40 is field 8; the value byte 01 shows this retryCount is zigzag-encoded too.
    r2.set_retrycount(-1);
    EXPECT_EQ(r2.SerializePartialAsString(), Bytes({0x40, 0x01}));
}

TEST(HadoopMessagesTest, DefaultsAndAbsentFields) {
    RpcRequestHeaderProto h;
    // ParsePartial skips the required-field check, so an empty string yields a message with
    // nothing set.
    EXPECT_TRUE(h.ParsePartialFromString(""));
    EXPECT_FALSE(h.IsInitialized());  // callId and clientId are required
    EXPECT_FALSE(h.has_retrycount());
    EXPECT_EQ(h.retrycount(), -1);
    RpcResponseHeaderProto r;
    EXPECT_EQ(r.retrycount(), -1);
    EXPECT_FALSE(r.has_errordetail());
    EXPECT_EQ(r.errordetail(), RpcResponseHeaderProto::ERROR_APPLICATION);
}

// Bytes 08 05 set callId to 5, 10 01 set field 2 to 1, and 30 v puts v in field 6, errorDetail. An
// enum number the parser does not know is kept as an unknown varint, so the message still parses
// with errorDetail absent.
TEST(HadoopMessagesTest, OutOfRangeEnumsLandInUnknownFieldsAndReencodeUnchanged) {
    for (int v : {0, 7, 8, 9, 16}) {
        RpcResponseHeaderProto r;
        std::string wire = Bytes({0x08, 0x05, 0x10, 0x01, 0x30, v});
        ASSERT_TRUE(r.ParseFromString(wire)) << v;
        EXPECT_FALSE(r.has_errordetail()) << v;
        EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 1) << v;
        // Unknown fields are written after the known ones; field 6 is last on the wire, so the
        // bytes come back unchanged.
        EXPECT_EQ(r.SerializeAsString(), wire) << v;
    }
    RpcRequestHeaderProto h;
    // The value 3 for field 1, rpcKind, is not accepted as an enum member, so the field stays
    // absent and reads as RPC_BUILTIN.
    ASSERT_TRUE(h.ParsePartialFromString(Bytes({0x08, 0x03})));
    EXPECT_FALSE(h.has_rpckind());
    EXPECT_EQ(h.rpckind(), brpc::policy::RPC_BUILTIN);
}

TEST(HadoopMessagesTest, Completeness) {
    RpcRequestHeaderProto h;
    h.set_callid(1);
    h.set_clientid("c");
    h.mutable_traceinfo();  // an empty traceInfo keeps it complete
    EXPECT_TRUE(h.IsInitialized());
    h.mutable_callercontext();  // a callerContext without context does not
    EXPECT_FALSE(h.IsInitialized());

    RpcSaslProto sasl;
    // state is required, so a fresh RpcSaslProto is incomplete.
    EXPECT_FALSE(sasl.IsInitialized());
    sasl.set_state(RpcSaslProto::SUCCESS);
    // SUCCESS is value 0 in field 2; being set, it is still written as 10 00.
    EXPECT_EQ(sasl.SerializeAsString(), Bytes({0x10, 0x00}));
    EXPECT_TRUE(sasl.IsInitialized());
    // Each auths entry carries its own required mechanism; one incomplete element makes the whole
    // message incomplete.
    sasl.add_auths()->set_method("SIMPLE");  // no mechanism
    EXPECT_FALSE(sasl.IsInitialized());

    brpc::policy::RequestHeaderProto call;
    call.set_methodname("m");
    call.set_declaringclassprotocolname("p");
    EXPECT_FALSE(call.IsInitialized());
    call.set_clientprotocolversion(0);  // present, even though 0
    EXPECT_TRUE(call.IsInitialized());
}

TEST(HadoopMessagesTest, ConnectionContext) {
    brpc::policy::IpcConnectionContextProto ctx;
    // An empty input parses as complete, so IpcConnectionContextProto has no required field; the
    // userInfo getter then returns a default instance with empty strings.
    ASSERT_TRUE(ctx.ParseFromString(""));
    EXPECT_FALSE(ctx.has_userinfo());
    EXPECT_FALSE(ctx.userinfo().has_effectiveuser());
    EXPECT_EQ(ctx.userinfo().effectiveuser(), "");
    // A field number 1 is kept as an unknown field.
    ASSERT_TRUE(ctx.ParseFromString(Bytes({0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 'r'})));
    // The bytes are 08 01, field 1, unknown here, then 12 03 with a 3-byte userInfo holding 12 01
    // 'r', which sets field 2, realUser, to "r"; effectiveUser never appears.
    EXPECT_EQ(ctx.GetReflection()->GetUnknownFields(ctx).field_count(), 1);
    EXPECT_FALSE(ctx.userinfo().has_effectiveuser());
    EXPECT_EQ(ctx.userinfo().realuser(), "r");
}

// msg is two bytes, so a one-byte length prefix gives a span of 3. ParsePbDelimitedFromIOBuf
// reports the span, or -1, without consuming anything; CutPbDelimited then removes exactly that
// span.
TEST(PbDelimitedTest, ReadsOnlyWholeWellFormedMessages) {
    RpcSaslProto sasl;
    sasl.set_state(RpcSaslProto::NEGOTIATE);
    const std::string msg = sasl.SerializeAsString();
    struct Case {
        const char* name;
        std::string bytes;
        int span;  // -1: refused
    } cases[] = {
        {"whole message and more", Bytes({0x02}) + msg + "tail", 3},
        {"length beyond the bytes", Bytes({0x03}) + msg, -1},
        {"empty input", "", -1},
        {"varint cut short", Bytes({0x80}), -1},
        {"varint of 6 bytes", Bytes({0x82, 0x80, 0x80, 0x80, 0x80, 0x00}), -1},
        {"varint above 32 bits", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), -1},
        {"missing required field", Bytes({0x00}), -1},
        {"non-minimal varint", Bytes({0x82, 0x00}) + msg, 4},
    };
    // For example 82 80 80 80 80 00 encodes only 2 but takes six bytes and is refused; FF FF FF FF
    // 1F carries 4 * 7 + 5 = 33 bits; 82 00 is a non-minimal 2 that is accepted, span 2 + 2 = 4; a
    // length 0 frames an empty body that lacks state.
    for (const auto& c : cases) {
        IOBuf buf(c.bytes);
        RpcSaslProto out;
        EXPECT_EQ(ParsePbDelimitedFromIOBuf(&out, buf), c.span) << c.name;
        EXPECT_EQ(buf.size(), c.bytes.size()) << c.name;  // nothing consumed
        if (c.span > 0) {
            EXPECT_TRUE(CutPbDelimited(&buf, &out)) << c.name;
            EXPECT_EQ(buf.size(), c.bytes.size() - static_cast<size_t>(c.span)) << c.name;
            EXPECT_EQ(out.state(), RpcSaslProto::NEGOTIATE) << c.name;
        }
    }
    // One prefix byte plus the body, since a body under 128 bytes needs only a one-byte varint
    // length.
    EXPECT_EQ(GetDelimitedLength(sasl), msg.size() + 1);
}

// Codes 2 and 3 share one class. Every code not listed, including 0, negatives and large values,
// falls back to RemoteException.
TEST(HadoopResponseStatusTest, ExceptionClassTable) {
    struct Case {
        int code;
        const char* cls;
    } cases[] = {
        {1, "java.io.FileNotFoundException"},
        {2, "org.apache.hadoop.hdfs.server.namenode.CorruptionException"},
        {3, "org.apache.hadoop.hdfs.server.namenode.CorruptionException"},
        {4, "org.apache.hadoop.HadoopIllegalArgumentException"},
        {6, "org.apache.hadoop.hdfs.server.namenode.NotReplicatedYetException"},
        {7, "org.apache.hadoop.fs.InvalidPathException"},
        {8, "org.apache.hadoop.ipc.StandbyException"},
        {10, "org.apache.hadoop.hdfs.server.blockmanagement.NotEnoughReplicasException"},
        {11, "org.apache.hadoop.hdfs.protocol.UnregisteredNodeException"},
        {13, "org.apache.hadoop.hdfs.server.namenode.LeaseExpiredException"},
        {14, "java.lang.UnsupportedOperationException"},
        {15, "org.apache.hadoop.hdfs.protocol.AlreadyBeingCreatedException"},
        {16, "org.apache.hadoop.hdfs.protocol.RecoveryInProgressException"},
        {17, "org.apache.hadoop.ipc.RetriableException"},
        {18, "org.apache.hadoop.security.AccessControlException"},
        {19, "org.apache.hadoop.hdfs.protocol.UnresolvedPathException"},
        {20, "org.apache.hadoop.fs.ParentNotDirectoryException"},
        {21, "org.apache.hadoop.hdfs.server.namenode.TraverseAccessControlException"},
        {22, "org.apache.hadoop.hdfs.protocol.AclException"},
        {23, "org.apache.hadoop.net.InvalidTopologyException"},
        {24, "org.apache.hadoop.hdfs.server.blockmanagement.UnresolvedTopologyException"},
        {25, "org.apache.hadoop.hdfs.server.protocol.DisallowedDatanodeException"},
        {26, "org.apache.hadoop.fs.FileAlreadyExistsException"},
        {29, "org.apache.hadoop.hdfs.protocol.SnapshotException"},
        {34, "org.apache.hadoop.hdfs.protocol.SnapshotAccessControlException"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(HadoopResponseStatus::GetHadoopExceptionClass(c.code), c.cls) << c.code;
    }
    for (int code : {0, 5, 9, 12, 27, 28, 30, 31, 32, 33, -1, 35, 1001, 2004}) {
        EXPECT_STREQ(HadoopResponseStatus::GetHadoopExceptionClass(code),
                     "org.apache.hadoop.ipc.RemoteException")
            << code;
    }
}

// Code 1 adds no prefix, so its text is just the message; code 5 has a text prefix although the
// class table maps it to RemoteException.
TEST(HadoopResponseStatusTest, TextForms) {
    using C = HadoopResponseStatus::Code;
    struct Case {
        int code;
        const char* msg2;
        const char* text;
    } cases[] = {
        {4, "", "Invalid argument: m"},
        {4, "s", "Invalid argument: m: s"},
        {15, "", "Already being createdm"},
        {20, "", "Parent not directorym"},
        {1, "", "m"},
        {2, "", "Corruption: m"},
        {3, "", "Not implemented: m"},
        {5, "", "IO error: m"},
    };
    for (const auto& c : cases) {
        HadoopResponseStatus st(static_cast<C>(c.code), "m", c.msg2);
        EXPECT_EQ(st.ToString(), c.text) << c.code;
        // The copy has to carry the error state over, so its text and code match the original.
        HadoopResponseStatus copy = st;
        EXPECT_EQ(copy.ToString(), c.text) << c.code;
        EXPECT_EQ(copy.code(), c.code);
    }
    // A default-constructed status holds no error state and prints OK.
    EXPECT_EQ(HadoopResponseStatus().ToString(), "OK");
    EXPECT_EQ(HadoopResponseStatus::CopyState(nullptr), nullptr);
    // kOk has no error state: refused, and the process goes on.
    EXPECT_THROW(HadoopResponseStatus(HadoopResponseStatus::kOk, "m"), std::invalid_argument);
}

}  // namespace
}  // namespace rpc::hadoop_test
