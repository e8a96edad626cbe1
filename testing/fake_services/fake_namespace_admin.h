#pragma once

// FakeNamespaceAdmin: the administrative HTTP paths of the fake namespace service. Set as the
// HTTP master service of a FakeNamespaceService, it answers GET requests on the RPC port:
//
//   /q9_rest/FileletDumpService?nsName=NS       one line per entry of the namespace
//   /q9_rest/NamespaceStatusService?detailed=B  "Active" and, when B is "true", one line per
//                                               namespace
//   /q9_rest/TaskService?nsName=NS              a finished StringList of the namespace's tasks
//   /q9_rest/DecommissionService?hosts=H        records H and answers "Decommissioning started"
//
// In standby every path answers exactly "Not Active". An unknown namespace or path answers 404,
// a missing or malformed parameter 400; no answer repeats the parameters it was given. Every
// query is journalled, decoded, in the model (FakeBlockNamespace::adminQueries).

#include <map>
#include <string>

#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.pb.h"

namespace kestrun::testing {

class FakeNamespaceAdmin : public fakeadmin::NamespaceAdminService {
  public:
    explicit FakeNamespaceAdmin(FakeBlockNamespace model) : model_(std::move(model)) {}

    void default_method(google::protobuf::RpcController* controller,
                        const fakeadmin::AdminRequest* request, fakeadmin::AdminResponse* response,
                        google::protobuf::Closure* done) override;

    // "a=1&b=x%20y" as a map, percent-decoded ("+" is a space); false for a malformed escape.
    static bool decodeQuery(const std::string& query, std::map<std::string, std::string>* out);

  private:
    FakeBlockNamespace model_;
};

}  // namespace kestrun::testing
