#pragma once

// RpcService: base of the client's RPC clients; a service that also keeps the address (one
// "host:port", or a comma-separated list) it was built for.

#include <memory>

#include "client/kestrun_service.h"
#include "common/string_ptr.h"

class RpcService : public KestrunService {
  public:
    RpcService(std::shared_ptr<LibclientMain> main, StringPtr address)
        : KestrunService(std::move(main)), address(std::move(address)) {}

    const StringPtr& getAddress() const { return address; }

  protected:
    StringPtr address;
};
