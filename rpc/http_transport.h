// Factory of the HTTP client transport of Channel (protocol "http"/"https"). Returns null when
// HTTP is not available in this build; Channel::Init then fails.
#pragma once

#include <memory>

#include "rpc/channel_transport.h"

namespace rpc {

std::unique_ptr<ChannelTransport> NewHttpTransport();

}  // namespace rpc
