// Stand-in until the HTTP client transport is built: no HTTP support.
#include "rpc/http_transport.h"

namespace rpc {

std::unique_ptr<ChannelTransport> NewHttpTransport() { return nullptr; }

}  // namespace rpc
