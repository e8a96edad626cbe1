// The Hadoop IPC server protocol against a raw-socket client: framing split across reads, SASL,
// pings, dispatch and replies, the connection's users, limits, and every protocol violation, each
// of which must close its own connection only while the port goes on serving Hadoop IPC and
// "vaviz_std".

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/tests/time_scale.h"
#include "echo.pb.h"
#include "hadoop_test_services.h"
#include "raw_ipc_client.h"
#include "rpc/channel.h"
#include "rpc/error_code.h"
#include "rpc/hadoop/hadoop_rpc_protocol.h"
#include "rpc/server.h"
#include "rpc/settings.h"
#include "rpc/tests/echo_service.h"
#include "testing/test_paths.h"

namespace rpc::hadoop_test {
namespace {

using brpc::policy::RpcResponseHeaderProto;
using brpc::policy::RpcSaslProto;

// The Hadoop protocol name that kProtocolTable maps to dozurovera.EchoService.
constexpr const char* kEchoProtocol = "com.brpc.common.EchoProtocolPB";

// sleep_ms is set only when positive, so a default request carries no such field.
dozurovera::EchoRequestProto EchoReq(const std::string& message, int sleep_ms = 0) {
    dozurovera::EchoRequestProto r;
    r.set_message(message);
    if (sleep_ms > 0) r.set_sleep_ms(sleep_ms);
    return r;
}

std::string EchoCall(int32_t call_id, const std::string& message, int sleep_ms = 0) {
    return CallFrame(call_id, kEchoProtocol, "echo", EchoReq(message, sleep_ms));
}

// The preamble followed by a context frame; the expectations below show it makes alice the
// effective user.
std::string Hello() { return kPreamble + ContextFrame("alice"); }

class HadoopIpcServerTest : public ::testing::Test {
  protected:
    // SetUp passes 0; MaxConcurrencyRefusesTheCallBeyondIt restarts the server with 1.
    void SetUp() override { StartServer(0); }

    void StartServer(int max_concurrency) {
        // Registration happens once per process, so calling it for each test is harmless.
        policy::RegisterHadoopRpcProtocol();
        server_ = std::make_unique<Server>();
        ASSERT_EQ(server_->AddService(&echo_, SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_->AddService(&sasl_, SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_->AddService(&namenode_, SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_->AddService(&vaviz_echo_, SERVER_DOESNT_OWN_SERVICE), 0);
        ServerOptions opts;
        opts.max_concurrency = max_concurrency;
        // Port 0 lets the system pick a free port, and listen_address gives the one chosen.
        ASSERT_EQ(server_->Start("127.0.0.1:0", &opts), 0);
        port_ = server_->listen_address().port;
    }

    // A new connection gets a normal echo, and "vaviz_std" is served on the same port.
    void ExpectPortStillServes() {
        RawIpcClient c(port_);
        ASSERT_TRUE(c.Send(Hello() + EchoCall(1, "again")));
        auto r = c.ReadReply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->header.status(), RpcResponseHeaderProto::SUCCESS);

        // A "vaviz_std" client on the same port reaches its service because the Hadoop parse step
        // answers kTryOthers to bytes that do not start with "hrpc".
        Channel ch;
        ChannelOptions o;
        o.timeout_ms = 5000;
        ASSERT_EQ(ch.Init(("127.0.0.1:" + std::to_string(port_)).c_str(), &o), 0);
        rpc::test::EchoService_Stub stub(&ch);
        Controller cntl;
        rpc::test::EchoRequest req;
        rpc::test::EchoResponse resp;
        req.set_message("vaviz");
        stub.Echo(&cntl, &req, &resp, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(resp.message(), "vaviz");
    }

    EchoService echo_;
    SaslService sasl_;
    NamenodeService namenode_;
    rpc::test::EchoServiceImpl vaviz_echo_;
    std::unique_ptr<Server> server_;
    int port_ = 0;
};

TEST_F(HadoopIpcServerTest, ReplyCarriesTheCallsIdsAndTheEchoedUser) {
    RawIpcClient c(port_);
    ASSERT_TRUE(c.Send(Hello() + EchoCall(5, "hi")));
    auto r = c.ReadReply();
    ASSERT_TRUE(r.has_value());
    // The callId is echoed from the ids HadoopCall copied out of the request header.
    EXPECT_EQ(r->header.callid(), 5u);
    EXPECT_EQ(r->header.status(), RpcResponseHeaderProto::SUCCESS);
    // The value of kServerIpcVersion.
    EXPECT_EQ(r->header.serveripcversionnum(), 9u);
    EXPECT_EQ(r->header.clientid(), kClientId);
    // The request had no retryCount: the reply carries -1 explicitly.
    EXPECT_TRUE(r->header.has_retrycount());
    EXPECT_EQ(r->header.retrycount(), -1);
    EXPECT_FALSE(r->header.has_exceptionclassname());
    dozurovera::EchoResponseProto resp;
    ASSERT_TRUE(c.ParseBody(*r, &resp));
    EXPECT_EQ(resp.message(), "hi");
    // alice comes from the context, captured when the call was parsed; no real user was named, so
    // that field is empty.
    EXPECT_EQ(resp.user(), "alice");
    EXPECT_EQ(resp.real_user(), "");
}

// Bytes arrive in pieces: nothing is handed on before a frame is whole.
TEST_F(HadoopIpcServerTest, FramesSplitAcrossReads) {
    const std::string bytes = Hello() + EchoCall(1, "split");
    const size_t context_end = Hello().size();
    struct Case {
        const char* name;
        // Each cut is an offset at which the bytes are split into separate sends.
        std::initializer_list<size_t> cuts;
    } cases[] = {
        {"6 bytes of the preamble", {6}},
        {"preamble alone, then the context alone", {7, context_end}},
        {"call frame but its last byte", {bytes.size() - 1}},
        {"inside the length of the call frame", {context_end + 2}},
    };
    // Each case opens a fresh connection: a cut at 6 waits inside the preamble, context_end + 2
    // leaves only 2 of the 4 length bytes, and the last case has a known length but a body short
    // by one byte.
    for (const auto& c : cases) {
        RawIpcClient client(port_);
        ASSERT_TRUE(client.SendSplit(bytes, c.cuts)) << c.name;
        auto r = client.ReadReply();
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->header.status(), RpcResponseHeaderProto::SUCCESS) << c.name;
        dozurovera::EchoResponseProto resp;
        ASSERT_TRUE(client.ParseBody(*r, &resp)) << c.name;
        EXPECT_EQ(resp.message(), "split") << c.name;
        EXPECT_EQ(resp.user(), "alice") << c.name;
    }
}

TEST_F(HadoopIpcServerTest, HdfsCliHandshakeFixtureIsServed) {
    // A recorded client handshake, kept as hex text under the source tree.
    std::ifstream in(std::string(KESTRUN_SOURCE_DIR) +
                     "/rpc/hadoop/tests/data/hdfs_cli_handshake.hex");
    ASSERT_TRUE(in.good());
    std::string line, hex;
    while (std::getline(in, line)) {
        // Lines starting with '#' are comments; all others are concatenated.
        if (!line.empty() && line[0] != '#') hex += line;
    }
    std::string bytes;
    // Each pair of hex digits becomes one byte; a lone trailing digit is dropped by the i + 1
    // bound.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    RawIpcClient c(port_);
    ASSERT_TRUE(c.Send(bytes));
    auto r = c.ReadReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.callid(), 1u);
    EXPECT_EQ(r->header.status(), RpcResponseHeaderProto::SUCCESS);
    hadoop::hdfs::GetFileInfoResponseProto info;
    ASSERT_TRUE(c.ParseBody(*r, &info));
    EXPECT_EQ(info.fs().filetype(), hadoop::hdfs::HdfsFileStatusProto::IS_DIR);
    // NamenodeService records each call it serves, with the method, the path and the user.
    auto seen = namenode_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "getFileInfo");
    EXPECT_EQ(seen[0].src, "/dir");
    EXPECT_EQ(seen[0].user, "alice");
}

TEST_F(HadoopIpcServerTest, SaslNegotiateIsAnsweredBySaslProcess) {
    RpcSaslProto negotiate;
    negotiate.set_state(RpcSaslProto::NEGOTIATE);
    // A token is sent, but the parse step logs none.
    negotiate.set_token("secret-token-bytes");
    RawIpcClient c(port_);
    // SASL is the first frame after the preamble, the only place the parse step accepts it.
    ASSERT_TRUE(c.Send(kPreamble + Framed(Delimited(Header(-33)) + Delimited(negotiate)) +
                       ContextFrame("alice") + EchoCall(1, "after sasl")));
    auto r = c.ReadReply();
    ASSERT_TRUE(r.has_value());
    // Replies may come in any order; the SASL one has callId -33 as an unsigned value.
    auto r2 = c.ReadReply();
    ASSERT_TRUE(r2.has_value());
    // 4294967263 is -33 read as an unsigned 32-bit value.
    const Reply& sasl = r->header.callid() == 4294967263u ? *r : *r2;
    const Reply& call = r->header.callid() == 4294967263u ? *r2 : *r;
    EXPECT_EQ(sasl.header.callid(), 4294967263u);
    EXPECT_EQ(sasl.header.status(), RpcResponseHeaderProto::SUCCESS);
    RpcSaslProto answer;
    ASSERT_TRUE(c.ParseBody(sasl, &answer));
    EXPECT_EQ(answer.state(), RpcSaslProto::SUCCESS);
    ASSERT_EQ(answer.auths_size(), 1);
    EXPECT_EQ(answer.auths(0).method(), "SIMPLE");
    EXPECT_EQ(call.header.callid(), 1u);
    // saslProcess ran once, for the single NEGOTIATE frame.
    EXPECT_EQ(sasl_.calls.load(), 1);
}

TEST_F(HadoopIpcServerTest, PingsGetNoReplyAndTheNextCallIsServed) {
    // A ping is a frame that holds only a request header with callId -4.
    std::string ping = Framed(Delimited(Header(-4)));
    RawIpcClient c(port_);
    // The first ping already clears first_frame; the pings around the call hand nothing on.
    ASSERT_TRUE(c.Send(kPreamble + ping + ContextFrame("alice") + ping + EchoCall(3, "x") + ping));
    auto r = c.ReadReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.callid(), 3u);
    // Nothing else arrives within 100 ms, so none of the three pings got a reply.
    EXPECT_FALSE(c.ReadReply(std::chrono::milliseconds(100)).has_value());
}

TEST_F(HadoopIpcServerTest, RefusedCallsCarryTheirTextsAndExceptionClasses) {
    dozurovera::EchoRequestProto fail1 = EchoReq("f");
    fail1.set_fail_code(1);
    fail1.set_fail_text("no such file");
    dozurovera::EchoRequestProto fail18 = EchoReq("f");
    fail18.set_fail_code(18);
    fail18.set_fail_text("denied");
    dozurovera::EchoRequestProto incomplete = EchoReq("f");
    incomplete.set_incomplete_reply(true);
    struct Case {
        const char* name;
        std::string frame;
        // Only the end of errorMsg is compared, since the full text may carry more before it.
        std::string error_text;  // the errorMsg ends with this
        std::string exception;
    } cases[] = {
        {"unknown protocol", CallFrame(1, "org.example.Nope", "echo", EchoReq("x")),
         "Fail to find service=", "org.apache.hadoop.ipc.RemoteException"},
        {"unknown method", CallFrame(1, kEchoProtocol, "nope", EchoReq("x")),
         "Fail to find method=dozurovera.EchoService/nope",
         "org.apache.hadoop.ipc.RemoteException"},
        {"no service for a known protocol",
         CallFrame(1, "org.apache.hadoop.hdfs.server.protocol.DatanodeProtocol", "x", EchoReq("x")),
         "Fail to find method=hadoop.hdfs.datanode.DatanodeProtocolService/x",
         "org.apache.hadoop.ipc.RemoteException"},
        {"request does not decode",
         Framed(Delimited(Header(1)) +
                [] {
                    // All three header fields are set, so the call header decodes and only the
                    // request fails.
                    brpc::policy::RequestHeaderProto h;
                    h.set_methodname("echo");
                    h.set_declaringclassprotocolname(kEchoProtocol);
                    h.set_clientprotocolversion(1);
                    return Delimited(h);
                }() +
                std::string("\x05\x0a\x09", 3)),
         "Fail to parse request message, CompressType=none, request_size=3",
         "org.apache.hadoop.ipc.RemoteException"},
        {"method fails with code 1", CallFrame(1, kEchoProtocol, "echo", fail1), "no such file",
         "java.io.FileNotFoundException"},
        {"method fails with code 18", CallFrame(1, kEchoProtocol, "echo", fail18), "denied",
         "org.apache.hadoop.security.AccessControlException"},
        {"response lacks a required field", CallFrame(1, kEchoProtocol, "echo", incomplete),
         "Missing required fields in response: required.value",
         "org.apache.hadoop.ipc.RemoteException"},
    };
    for (const auto& c : cases) {
        // A fresh connection per case, each opened with the same preamble and context.
        RawIpcClient client(port_);
        ASSERT_TRUE(client.Send(Hello() + c.frame)) << c.name;
        auto r = client.ReadReply();
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->header.callid(), 1u) << c.name;
        EXPECT_EQ(r->header.status(), RpcResponseHeaderProto::ERROR) << c.name;
        EXPECT_EQ(r->header.errordetail(), RpcResponseHeaderProto::ERROR_RPC_SERVER) << c.name;
        EXPECT_EQ(r->header.exceptionclassname(), c.exception) << c.name;
        const std::string& msg = r->header.errormsg();
        EXPECT_TRUE(
            msg.size() >= c.error_text.size() &&
            msg.compare(msg.size() - c.error_text.size(), c.error_text.size(), c.error_text) == 0)
            << c.name << ": " << msg;
        // An error reply carries no body, even when the method had filled one in.
        EXPECT_TRUE(r->body.empty()) << c.name;
        // A refused call leaves the connection usable.
        ASSERT_TRUE(client.Send(EchoCall(2, "next"))) << c.name;
        auto next = client.ReadReply();
        ASSERT_TRUE(next.has_value()) << c.name;
        EXPECT_EQ(next->header.status(), RpcResponseHeaderProto::SUCCESS) << c.name;
    }
}

// Calls of one connection run at once; a quick call is answered before a slow one sent first.
TEST_F(HadoopIpcServerTest, ConcurrentCallsAreAnsweredOutOfOrder) {
    RawIpcClient c(port_);
    // Call 7 sleeps 300 ms in the method; call 8 returns at once.
    ASSERT_TRUE(c.Send(Hello() + EchoCall(7, "slow", 300) + EchoCall(8, "quick")));
    auto first = c.ReadReply();
    auto second = c.ReadReply();
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The quick call is answered first, so replies follow completion order, not arrival order.
    EXPECT_EQ(first->header.callid(), 8u);
    EXPECT_EQ(second->header.callid(), 7u);
}

// A call keeps the users it was received with; a later context changes only later calls, and a
// context that leaves a name out keeps the name stored before.
TEST_F(HadoopIpcServerTest, CallsKeepTheUsersOfTheirStart) {
    RawIpcClient c(port_);
    ASSERT_TRUE(c.Send(Hello() + EchoCall(1, "slow", 200)));
    // The pause lets call 1 be parsed, and its users captured, before the next context arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second context names the real user "proxy".
    ASSERT_TRUE(c.Send(ContextFrame("", "proxy") + EchoCall(2, "later")));
    std::map<uint32_t, dozurovera::EchoResponseProto> got;
    for (int i = 0; i < 2; ++i) {
        auto r = c.ReadReply();
        ASSERT_TRUE(r.has_value());
        // Replies are keyed by callId, since they may come in either order.
        ASSERT_TRUE(c.ParseBody(*r, &got[r->header.callid()]));
    }
    EXPECT_EQ(got[1].user(), "alice");
    EXPECT_EQ(got[1].real_user(), "");
    // Call 2 still has alice: the context left the effective user out, so the stored name was
    // kept.
    EXPECT_EQ(got[2].user(), "alice");
    EXPECT_EQ(got[2].real_user(), "proxy");
}

// Each violation closes its connection; the port goes on serving.
TEST_F(HadoopIpcServerTest, ViolationsCloseTheirConnectionOnly) {
    // Read so that the first case can send a length one above the limit.
    const int64_t max_body = GetSettings().max_body_size.load();
    RpcSaslProto initiate;
    initiate.set_state(RpcSaslProto::INITIATE);
    RpcSaslProto negotiate;
    negotiate.set_state(RpcSaslProto::NEGOTIATE);
    std::string sasl_negotiate = Framed(Delimited(Header(-33)) + Delimited(negotiate));
    // A request header without the required clientId, so it does not decode.
    brpc::policy::RpcRequestHeaderProto no_client_id;
    no_client_id.set_callid(1);
    // A call header without the required clientProtocolVersion; the process step closes the
    // connection for it.
    brpc::policy::RequestHeaderProto no_version;
    no_version.set_methodname("echo");
    no_version.set_declaringclassprotocolname(kEchoProtocol);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        // Only the length is sent: the connection closes without waiting for the body.
        {"frame above max_body_size", kPreamble + U32(static_cast<uint32_t>(max_body + 1))},
        {"second preamble", Hello() + kPreamble},
        {"varint over 5 bytes", kPreamble + Framed(std::string("\x80\x80\x80\x80\x80\x01", 6))},
        {"varint overflowing 32 bits", kPreamble + Framed(std::string("\xff\xff\xff\xff\x1f", 5))},
        {"varint cut inside the frame", kPreamble + Framed(std::string("\x80\x80", 2))},
        {"header longer than its frame", kPreamble + Framed(std::string("\x05\x18\x02", 3))},
        {"header without clientId", kPreamble + Framed(Delimited(no_client_id))},
        {"context that does not decode",
         kPreamble + Framed(Delimited(Header(-3)) + std::string("\x03\xff\xff\xff", 4))},
        {"SASL after a call", Hello() + EchoCall(1, "x") + sasl_negotiate},
        {"SASL as the second frame", kPreamble + ContextFrame("alice") + sasl_negotiate},
        {"SASL first but not NEGOTIATE",
         kPreamble + Framed(Delimited(Header(-33)) + Delimited(initiate))},
        {"SASL that does not decode",
         kPreamble + Framed(Delimited(Header(-33)) + std::string("\x02\x08\x01", 3))},
        {"call header without clientProtocolVersion",
         Hello() + Framed(Delimited(Header(1)) + Delimited(no_version) + Delimited(EchoReq("x")))},
    };
    // Each case starts a new connection, which must be closed, and then the port is checked again.
    for (const auto& c : cases) {
        RawIpcClient client(port_);
        ASSERT_TRUE(client.connected()) << c.name;
        client.Send(c.bytes);
        EXPECT_TRUE(client.WaitClosed()) << c.name;
        ExpectPortStillServes();
    }
}

// A call still running when its connection is closed for a violation finishes without writing.
TEST_F(HadoopIpcServerTest, RunningCallsOfAClosedConnectionFinishQuietly) {
    RawIpcClient c(port_);
    // The trailing preamble is read as an oversized frame length, closing the connection while
    // call 1 still sleeps.
    ASSERT_TRUE(c.Send(Hello() + EchoCall(1, "slow", 200) + kPreamble));
    EXPECT_TRUE(c.WaitClosed());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 s until the echo service has counted the call.
    while (echo_.calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The call ran; its reply was dropped because the connection was already closed.
    EXPECT_EQ(echo_.calls.load(), 1);
    server_->Stop();
    server_->Join();  // returns once the slow call has run its completion
}

TEST_F(HadoopIpcServerTest, MaxConcurrencyRefusesTheCallBeyondIt) {
    // The SetUp server is stopped so that one with a single slot can take its place.
    server_->Stop();
    server_->Join();
    StartServer(1);
    RawIpcClient c(port_);
    // scaledMs stretches the 300 ms by the test time scale.
    ASSERT_TRUE(c.Send(Hello() + EchoCall(1, "slow", kestrun::testing::scaledMs(300))));
    // The second call goes out once the first is running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the first call is inside the method, so it holds the only slot.
    while (echo_.calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(echo_.calls.load(), 1);
    // Sent while call 1 holds the slot, so AdmitCall refuses it.
    ASSERT_TRUE(c.Send(EchoCall(2, "refused")));
    auto r = c.ReadReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.callid(), 2u);
    EXPECT_EQ(r->header.status(), RpcResponseHeaderProto::ERROR);
    // The refusal text from AdmitCall, sent through SetFailed and Run with admitted still false.
    EXPECT_EQ(r->header.errormsg(), "Reached server's max_concurrency=1");
    EXPECT_EQ(server_->refused_calls(), 1);
    auto slow = c.ReadReply();
    ASSERT_TRUE(slow.has_value());
    // The slow call, admitted before the refusal, still succeeds afterwards.
    EXPECT_EQ(slow->header.callid(), 1u);
    EXPECT_EQ(slow->header.status(), RpcResponseHeaderProto::SUCCESS);
}

// While a big reply waits unwritten (the client does not read), a new call is refused as
// overcrowded; the refusal still goes out behind the big reply.
TEST_F(HadoopIpcServerTest, OvercrowdedConnectionRefusesCalls) {
    // The destructor restores the setting even when an ASSERT leaves the test early.
    struct Restore {
        int64_t saved = GetSettings().socket_max_unwritten_bytes.load();
        ~Restore() { GetSettings().socket_max_unwritten_bytes.store(saved); }
    } restore;
    // With 1024 unwritten bytes allowed, the connection counts as overcrowded almost at once.
    GetSettings().socket_max_unwritten_bytes.store(1024);
    // A small fixed receive buffer: with tcp_rmem's maximum at 32 MiB, an auto-tuned one could
    // take the whole reply while the client waits, leaving nothing unwritten.
    RawIpcClient c(port_, 64 * 1024);
    // A 32 MiB message is echoed back, so the reply far exceeds the unwritten-bytes limit.
    ASSERT_TRUE(c.Send(Hello() + EchoCall(1, std::string(32 << 20, 'b'))));
    // The big reply has begun to go out; what the sockets do not take (all but a few MiB) stays
    // unwritten until this client reads.
    ASSERT_TRUE(c.WaitReadable(std::chrono::seconds(20)));
    ASSERT_TRUE(c.Send(EchoCall(2, "small")));
    // The server must take the second call while the big reply is still unwritten, that is
    // before this client starts draining it: wait until it has refused the call.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kestrun::testing::scaledMs(20000));
    // Polls the server's refusal counter instead of the replies, which cannot be read until the
    // big reply drains.
    while (server_->refused_calls() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server_->refused_calls(), 1);
    // The big reply comes first because it was queued before the refusal.
    auto big = c.ReadReply(std::chrono::seconds(20));
    auto refused = c.ReadReply(std::chrono::seconds(20));
    ASSERT_TRUE(big.has_value() && refused.has_value());
    EXPECT_EQ(big->header.callid(), 1u);
    EXPECT_EQ(big->header.status(), RpcResponseHeaderProto::SUCCESS);
    EXPECT_EQ(refused->header.callid(), 2u);
    EXPECT_EQ(refused->header.status(), RpcResponseHeaderProto::ERROR);
    EXPECT_NE(refused->header.errormsg().find("is overcrowded"), std::string::npos)
        << refused->header.errormsg();
    // The refused call never reached the method, so the echo service counted only call 1.
    EXPECT_EQ(echo_.calls.load(), 1);
}

// The protocol serves only servers: a channel refuses it whether it is named by its enum value or
// by its name.
TEST(HadoopIpcChannelTest, ChannelsRefuseTheProtocol) {
    Channel ch;
    ChannelOptions o;
    o.protocol = PROTOCOL_Q9_HADOOP_RPC;
    // The enum value and the name "q9_hadoop_rpc" refer to the same protocol.
    EXPECT_EQ(o.protocol.name(), "q9_hadoop_rpc");
    EXPECT_NE(ch.Init("127.0.0.1:1", &o), 0);
    o.protocol = "q9_hadoop_rpc";
    EXPECT_EQ(o.protocol.type(), PROTOCOL_Q9_HADOOP_RPC);
    EXPECT_NE(ch.Init("127.0.0.1:1", &o), 0);
}

}  // namespace
}  // namespace rpc::hadoop_test
