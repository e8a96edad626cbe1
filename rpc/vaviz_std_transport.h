// The client transport of protocol "vaviz_std": frames of rpc/vaviz_std_meta.proto over TCP,
// many calls in flight per connection, matched by correlation id.
#pragma once

#include <memory>

#include "rpc/channel_transport.h"

namespace rpc {

std::unique_ptr<ChannelTransport> NewVavizStdTransport();

}  // namespace rpc
