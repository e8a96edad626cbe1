/*
 * Test-side client for the namespace RPC service. connect() builds a channel to an address and a
 * stub on it. call() then sends a method number with an encoded body and returns the error code,
 * error text and reply body. The free helpers build those bodies: header() encodes user and
 * namespace, and pathRequest() and createRequest() wrap it with a path; the create request nests
 * inode data inside filelet status data. call() needs a successful connect() first, since stub_
 * stays null until then.
 */
#pragma once

// A plain client of the fake namespace service for the tests: a real rpc::Channel and the
// namespace stub, with request bodies built by the message wrappers.

#include <cstdint>
#include <memory>
#include <string>

#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_retry_policy.h"
#include "common/proto/kestrun_rpc_namespace.pb.h"
#include "common/string_ptr.h"
#include "rpc/channel.h"
#include "rpc/channel_options.h"
#include "rpc/controller.h"

namespace kestrun::testing::nstest {

namespace pt = kestrun::protocol::type;

// The outcome of one call(): code and text are 0 and empty unless the controller failed, and body
// is the reply attachment either way.
struct Reply {
    int code = 0;
    std::string text;
    std::string body;
};

class NsClient {
  public:
    // Connects to "127.0.0.1:port". Returns false when the channel cannot be set up.
    bool connect(const std::string& address, int timeoutMs = 10000) {
        rpc::ChannelOptions opts;
        opts.protocol = "vaviz_std";
        // No retries by count, and the channel keeps a pointer to policy_. policy_ is declared
        // before channel_, so it is destroyed after the channel that points to it.
        opts.max_retry = 0;
        opts.timeout_ms = timeoutMs;
        opts.retry_policy = &policy_;
        channel_ = std::make_unique<rpc::Channel>();
        if (channel_->Init(address.c_str(), &opts) != 0) {
            return false;
        }
        stub_ = std::make_unique<dozurovera::NamespaceService_Stub>(channel_.get());
        return true;
    }

    Reply call(int32_t method, const std::string& body) {
        rpc::Controller cntl;
        dozurovera::NamespaceRequest request;
        dozurovera::NamespaceReply reply;
        request.set_method(static_cast<dozurovera::NamespaceMethod>(method));
        // Call ids start at 1 and rise by one per call on this client.
        request.set_callid(++callId_);
        // The encoded body travels as the attachment; the request message itself carries only the
        // method and the call id.
        cntl.request_attachment().append(body);
        // No done callback is passed, and the reply fields are read right after the call.
        stub_->namespaceRpcCall(&cntl, &request, &reply, nullptr);
        Reply out;
        out.code = cntl.Failed() ? cntl.ErrorCode() : 0;
        out.text = cntl.Failed() ? cntl.ErrorText() : std::string();
        out.body = cntl.response_attachment().to_string();
        return out;
    }

  private:
    KestrunRetryPolicy policy_;
    std::unique_ptr<rpc::Channel> channel_;
    std::unique_ptr<dozurovera::NamespaceService_Stub> stub_;
    uint64_t callId_ = 0;
};

inline StringPtr header(const std::string& user = "alice", const std::string& ns = "ns1") {
    pt::RequestHeaderProto h;
    h.setUser(S(user));
    h.setNsName(S(ns));
    return h.encode();
}

// A request of table `Proto` with a header and path (every path request has both).
template <typename Proto>
std::string pathRequest(const std::string& path, const std::string& user = "alice") {
    Proto p;
    p.setRequestHeaderData(header(user));
    p.setPath(S(path));
    return *p.encode();
}

// A create (2003) of a file or a directory.
inline std::string createRequest(const std::string& path, bool directory, int32_t overwrite = 0,
                                 int16_t permission = 0644, const std::string& fileId = "",
                                 const std::string& user = "alice") {
    auto inode = std::make_shared<pt::InodeStatusProto>();
    inode->setType(directory ? pt::FileletType::Directory : pt::FileletType::File);
    inode->setPermission(permission);
    // An empty fileId leaves the field unset rather than setting it to an empty string.
    if (!fileId.empty()) {
        inode->setFileId(S(fileId));
    }
    pt::FileletStatusProto status;
    status.setInodeData(inode->encode());
    pt::NssFileletCreateRequestProto request;
    request.setRequestHeaderData(header(user));
    request.setPath(S(path));
    request.setStatusData(status.encode());
    request.setOverwrite(overwrite);
    return *request.encode();
}

}  // namespace kestrun::testing::nstest
