// The process step of Hadoop IPC: dispatch of a call to a registered service method and the
// Hadoop reply.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <string_view>

#include "brpc/policy/q9_hadoop_request_header.pb.h"
#include "rpc/auth_context.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/hadoop/hadoop_response_status.h"
#include "rpc/hadoop/hadoop_rpc_input.h"
#include "rpc/hadoop/pb_delimited.h"
#include "rpc/log.h"
#include "rpc/settings.h"

namespace rpc::policy {
namespace {

// Written into the header of every reply, success or failure.
constexpr uint32_t kServerIpcVersion = 9;

using brpc::policy::RpcResponseHeaderProto;

struct ProtocolEntry {
    std::string_view hadoop_protocol;
    std::string_view service;
};
// Hadoop protocol names to the full names of the services that serve them.
constexpr ProtocolEntry kProtocolTable[] = {
    {"com.brpc.common.EchoProtocolPB", "dozurovera.EchoService"},
    {"org.apache.hadoop.hdfs.protocol.ClientProtocol", "hadoop.hdfs.ClientNamenodeProtocol"},
    {"org.apache.hadoop.hdfs.server.protocol.DatanodeProtocol",
     "hadoop.hdfs.datanode.DatanodeProtocolService"},
    {"org.apache.hadoop.hdfs.server.protocol.DatanodeLifelineProtocol",
     "hadoop.hdfs.datanodelifeline.DatanodeLifelineProtocolService"},
    {"RpcProcessingProtocol", "brpc.policy.RpcProcessingProtocol"},
    {"org.apache.hadoop.hdfs.server.protocol.NamenodeProtocol",
     "hadoop.hdfs.namenode.NamenodeProtocolService"},
};

// Linear search. An unknown protocol gives the empty string, which has no '.', so the process step
// looks it up by short name and fails with kENoService.
std::string ServiceForProtocol(const std::string& protocol) {
    for (const auto& e : kProtocolTable) {
        if (e.hadoop_protocol == protocol) return std::string(e.service);
    }
    return {};
}

// Appends the reply frame: total length (u32 big-endian), the delimited header and, when given,
// the delimited response.
void SerializeHadoopRpcResponse(IOBuf* out, const RpcResponseHeaderProto& header,
                                const google::protobuf::Message* response) {
    // GetDelimitedLength runs first because it caches the sizes that GetCachedSize reads below.
    // total leaves out the 4-byte prefix itself.
    size_t total = GetDelimitedLength(header) + (response ? GetDelimitedLength(*response) : 0);
    std::string bytes;
    bytes.reserve(4 + total);
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Placeholder for the length; the block ends the streams so bytes holds exactly what was
        // written before the prefix is patched.
        coded.WriteRaw("\0\0\0\0", 4);
        coded.WriteVarint32(static_cast<uint32_t>(header.GetCachedSize()));
        header.SerializeWithCachedSizes(&coded);
        if (response) {
            coded.WriteVarint32(static_cast<uint32_t>(response->GetCachedSize()));
            response->SerializeWithCachedSizes(&coded);
        }
        if (coded.HadError()) RPC_LOG(ERROR) << "Check failed: !coded_out.HadError() ";
    }
    // Example: a 20-byte header and a 100-byte response give total 21 + 101 = 122, written as 00
    // 00 00 7a.
    uint32_t l = static_cast<uint32_t>(total);
    bytes[0] = static_cast<char>(l >> 24);
    bytes[1] = static_cast<char>(l >> 16);
    bytes[2] = static_cast<char>(l >> 8);
    bytes[3] = static_cast<char>(l);
    out->append(bytes);
}

// One call; writes its reply and deletes itself when the method runs `done`.
class HadoopCall : public google::protobuf::Closure {
  public:
    // The ids of the request header are kept so that every reply, error or not, can echo them.
    HadoopCall(std::shared_ptr<ServerSocket> socket, const brpc::policy::RpcRequestHeaderProto& h)
        : socket_(std::move(socket)),
          client_id_(h.clientid()),
          call_id_(h.callid()),
          retry_count_(h.retrycount()) {}

    Controller cntl;
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;
    // Set only after AdmitCall succeeds, so a refused call does not release a slot it never took.
    bool admitted = false;

    // Run is both the `done` handed to CallMethod and the end of every early failure path; it is
    // the last use of the object either way.
    void Run() override {
        // The slot is free before the reply can reach the caller.
        if (admitted) socket_->server().EndCall();
        SendHadoopRpcResponse();
        delete this;
    }

  private:
    void SendHadoopRpcResponse() {
        if (socket_->closed()) return;  // a closed connection gets no more replies
        // A failed call sends its header alone, without a body.
        const google::protobuf::Message* body = cntl.Failed() ? nullptr : response.get();
        if (body && !body->IsInitialized()) {
            std::string missing = body->InitializationErrorString();
            RPC_LOG(ERROR) << "Missing required fields in response: " << missing;
            // The method succeeded, but the reply turns into an error reply without a body, with
            // the missing field names in its text.
            cntl.SetFailed(kEResponse, "Missing required fields in response: %s", missing.c_str());
            body = nullptr;
        }
        if (body) {
            size_t size = GetDelimitedLength(*body);
            const int64_t max_body = GetSettings().max_body_size.load();
            // Only the delimited body size is compared with max_body_size; kETooBig also turns the
            // reply into an error without a body.
            if (static_cast<int64_t>(size) > max_body) {
                cntl.SetFailed(kETooBig, "Reply body larger than max_body_size=%lld",
                               static_cast<long long>(max_body));
                body = nullptr;
            }
        }
        RpcResponseHeaderProto header;
        // Negative ids go out as their unsigned 32-bit value, so -33 becomes 4294967263.
        header.set_callid(static_cast<uint32_t>(call_id_));
        header.set_serveripcversionnum(kServerIpcVersion);
        header.set_clientid(client_id_);
        // Always set, so the reply carries the field even when the request left retryCount at its
        // default.
        header.set_retrycount(retry_count_);
        if (cntl.Failed()) {
            header.set_status(RpcResponseHeaderProto::ERROR);
            header.set_exceptionclassname(
                HadoopResponseStatus::GetHadoopExceptionClass(cntl.ErrorCode()));
            header.set_errormsg(cntl.ErrorText());
            header.set_errordetail(RpcResponseHeaderProto::ERROR_RPC_SERVER);
        } else {
            header.set_status(RpcResponseHeaderProto::SUCCESS);
        }
        IOBuf frame;
        SerializeHadoopRpcResponse(&frame, header, body);
        // A failed write is only logged; the call still ends in Run.
        if (!socket_->Write(std::move(frame))) {
            RPC_VLOG(kVerbose) << "Fail to write into " << socket_->description();
        }
    }

    std::shared_ptr<ServerSocket> socket_;
    std::string client_id_;
    int32_t call_id_;
    int32_t retry_count_;
};

}  // namespace

// Runs once for each frame the parse step hands on; every path either closes the connection or
// ends in HadoopCall::Run.
void ProcessHadoopRPCRequest(std::unique_ptr<InputMessage> base) {
    std::unique_ptr<HadoopRpcInput> in(static_cast<HadoopRpcInput*>(base.release()));
    ServerSocket* socket = in->socket.get();
    ServerAccess& server = socket->server();

    std::string service_name;
    std::string method_name;
    if (in->sasl) {
        RPC_VLOG(kVerbose) << "callId " << in->header.callid();
        // SASL frames have no call header: they always go to saslProcess of this fixed service.
        service_name = "brpc.policy.RpcProcessingProtocol";
        method_name = "saslProcess";
    } else {
        RPC_VLOG(kVerbose) << "auth_context user: " << (in->auth ? in->auth->user() : "");
        brpc::policy::RequestHeaderProto call_header;
        // A call header that does not decode closes the whole connection; no call object exists
        // yet, so no reply is written.
        if (!CutPbDelimited(&in->payload, &call_header)) {
            RPC_LOG(WARNING) << "Fail to parse RequestHeaderProto from " << socket->description();
            socket->Close(kERequest,
                          "Fail to parse RequestHeaderProto from " + socket->description());
            return;
        }
        RPC_VLOG(kVerbose) << "protocol name: " << call_header.declaringclassprotocolname();
        RPC_VLOG(kVerbose) << "method name1: " << call_header.methodname();
        service_name = ServiceForProtocol(call_header.declaringclassprotocolname());
        // Only "delete" is renamed; every other Hadoop method name is used unchanged.
        method_name = call_header.methodname() == "delete" ? "remove" : call_header.methodname();
        RPC_VLOG(kVerbose) << "method name2: " << method_name;
    }

    // From here the call owns itself; each exit below runs it, either directly or through
    // CallMethod's done.
    auto* call = new HadoopCall(in->socket, in->header);
    Controller& cntl = call->cntl;
    cntl.set_remote_side(socket->remote_side());
    cntl.set_local_side(socket->local_side());
    cntl.set_auth_context(in->auth);

    std::string refusal;
    // Admission comes before any lookup, so a call for an unknown service or method still takes a
    // slot and frees it in Run. A refusal gives text such as "Reached server's max_concurrency=1".
    int code = server.AdmitCall(*socket, &refusal);
    if (code != 0) {
        cntl.SetFailed(code, "%s", refusal.c_str());
        // admitted is still false, so Run skips EndCall but still sends the ERROR reply.
        call->Run();
        return;
    }
    call->admitted = true;

    google::protobuf::Service* service = nullptr;
    // Names without a dot, the empty one included, are looked up by short name. Mapped full names
    // use the full-name lookup, where a miss leaves service null and ends as kENoMethod below.
    if (service_name.find('.') == std::string::npos) {
        service = server.FindServiceByName(service_name);
        if (!service) {
            cntl.SetFailed(kENoService, "Fail to find service=%s", service_name.c_str());
            call->Run();
            return;
        }
        RPC_VLOG(kVerbose) << "service name from sd" << service->GetDescriptor()->full_name();
    } else {
        service = server.FindServiceByFullName(service_name);
    }
    const google::protobuf::MethodDescriptor* method =
        service ? service->GetDescriptor()->FindMethodByName(method_name) : nullptr;
    if (!method) {
        RPC_LOG(ERROR) << "Fail to find method";
        cntl.SetFailed(kENoMethod, "Fail to find method=%s/%s", service_name.c_str(),
                       method_name.c_str());
        call->Run();
        return;
    }
    // Fresh messages owned by the call, so they outlive the frame released below.
    call->request.reset(service->GetRequestPrototype(method).New());
    call->response.reset(service->GetResponsePrototype(method).New());
    if (!in->sasl) {
        RPC_VLOG(kVerbose) << "reqsize" << in->payload.size();
        // A failed cut consumes nothing, so request_size reports the whole remaining payload.
        if (!CutPbDelimited(&in->payload, call->request.get())) {
            cntl.SetFailed(kERequest,
                           "Fail to parse request message, CompressType=none, "
                           "request_size=%zu",
                           in->payload.size());
            call->Run();
            return;
        }
    }
    in.reset();  // the frame's buffers are not held while the method runs
    service->CallMethod(method, &cntl, call->request.get(), call->response.get(), call);
}

}  // namespace rpc::policy
