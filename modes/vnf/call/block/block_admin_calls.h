#pragma once

// The block-mode administrative calls that go over HTTP instead of the namespace RPC: each asks
// every namespace server of "client.namespace.rpc.address", one after the other in list order,
// with a GET on an administrative path at that server's RPC address, and replies with one text.
//
//   clBlockDecommissionCall     /q9_rest/DecommissionService?hosts=H    CltDecommissionReply
//   clBlockDumpMetadataCall     /q9_rest/FileletDumpService?nsName=NS   CltDumpMetadataReply
//   clBlockQueryMetaStatusCall  /q9_rest/NamespaceStatusService?detailed=B  CltMetaStatusReply
//   clBlockQueryTaskStatusCall  /q9_rest/TaskService?nsName=NS          CltTaskStatusReply
//
// Everything runs inside `execute` on the caller's thread; the call is complete when `execute`
// returns. Each exchange has its own HTTP channel (200 ms to connect, 500 ms per call, at most 3
// retries); query values are URL-encoded. Early stops end with an error: a request that does not
// decode 23007; a missing host or namespace name, or (decommission) no server configured, 23000;
// a dump server without answer, a task answer that does not decode, or a decommission that no
// active server accepted, 23001 with a text naming the server.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modes/vnf/call/block/block_calls.h"

namespace kestrun::modes::vnf {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The outcome of one administrative GET.
struct AdminAnswer {
    // False when the channel could not be set up or the request failed.
    bool ok = false;
    // The whole response body (also of a failed request, when there was one).
    std::string body;
    // Why it failed: "Fail to initialize channel" or the HTTP client's error text.
    std::string error;
};

// One GET of `url` (an address followed by a path) with the parameters as its query.
AdminAnswer adminHttpGet(const std::string& url, const QueryParams& params);

// An administrative call: no namespace RPC, its own `execute`.
class BlockAdminCall : public BlockCallBase {
  public:
    BlockAdminCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)
        : BlockCallBase(std::move(main), std::move(request), 0) {}
    BlockAdminCall(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                   const StringPtr& nsAddress)
        : BlockCallBase(std::move(main), nsName, nsAddress, 0) {}

  protected:
    // The configured namespace servers, split at commas, trimmed, empty pieces dropped.
    std::vector<std::string> servers() const;
    // Ends the call with `encoded` as its data result.
    void reply(const StringPtr& encoded);
};

class clBlockDecommissionCall : public BlockAdminCall {
  public:
    using BlockAdminCall::BlockAdminCall;
    void execute() override;
    // The body of one exchange, or null when it failed (the body of a failure goes to stderr).
    StringPtr sendRequest(const StringPtr& url, const QueryParams& params);

    StringPtr _host;
};

class clBlockDumpMetadataCall : public BlockAdminCall {
  public:
    using BlockAdminCall::BlockAdminCall;
    void execute() override;
    StringPtr sendRequest(const StringPtr& url, const QueryParams& params);
};

class clBlockQueryMetaStatusCall : public BlockAdminCall {
  public:
    using BlockAdminCall::BlockAdminCall;
    void execute() override;
};

class clBlockQueryTaskStatusCall : public BlockAdminCall {
  public:
    using BlockAdminCall::BlockAdminCall;
    void execute() override;
};

}  // namespace kestrun::modes::vnf
