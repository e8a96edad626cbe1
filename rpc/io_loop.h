// The network event loop shared by all channels and servers of the process (internal header).
// Started on first use with Settings::io_threads threads; it lives until the process ends.
#pragma once

#include <boost/asio/io_context.hpp>

namespace rpc {

boost::asio::io_context& IoContext();

}  // namespace rpc
