#pragma once

// NamespaceStoreAccess: where a block-mode namespace keeps its data in the object store and how
// to reach it: bucket, data directory, endpoint (with its port), addressing style and credential.
// The checksum call and the block read and write paths all ask it, so they agree on one rule:
//
// - With the namespace's own keys: the endpoint configured for the namespace
//   (client.namespaces.<ns>.qor.access.endpoint) when set, else the backend URI's endpoint with
//   its port. An endpoint in the request header is ignored: it is not the keys' store.
// - Without them, the request header's credential, and then the header's endpoint when it
//   names one (else the same endpoint as above).
// - No credential from either side is an error: nothing is sent unsigned.
// - An address, a host without a domain, or an endpoint with a port is reached path-style.
//
// Stateless; any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "common/dezev_credential_info.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class LibclientMain;
class QorRequestOptions;

namespace kestrun::modes::vnf {

struct NamespaceStore {
    StringPtr bucket;
    StringPtr dataDir;     // the backend URI's path without a trailing "/"; "/" for the root
    std::string endpoint;  // host[:port]; empty leaves the choice to the object-store SDK
    bool pathStyle = false;
    DezevCredentialInfoPtr credential;
};

class NamespaceStoreAccess {
  public:
    // Fills `out` for namespace `nsName` as seen through `header` (which may be null). Returns
    // 0, or an error code with `message` set; warnings are logged here.
    static int32_t resolve(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                           const kestrun::protocol::type::RequestHeaderProtoPtr& header,
                           NamespaceStore& out, std::string& message);

    // Object-store client options for the store, with retries and time-outs from the client
    // options.
    static std::shared_ptr<QorRequestOptions> makeOptions(const std::shared_ptr<LibclientMain>& main,
                                                          const NamespaceStore& store);
};

}  // namespace kestrun::modes::vnf
