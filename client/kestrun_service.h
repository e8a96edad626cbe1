#pragma once

// Bases of the client's services and RPC clients. A service keeps a handle to the client runtime
// (a handle that does not own it, see LibclientMain) and has `start` and `stop`, which do nothing
// unless a subclass gives them work.

#include <memory>

#include "common/string_ptr.h"

class LibclientMain;

class KestrunService {
  public:
    explicit KestrunService(std::shared_ptr<LibclientMain> main) : main(std::move(main)) {}
    virtual ~KestrunService() = default;

    virtual void start() {}
    virtual void stop() {}

  protected:
    std::shared_ptr<LibclientMain> main;
};

// An RPC client of one service address (or one comma-separated address list).
class RpcService : public KestrunService {
  public:
    RpcService(std::shared_ptr<LibclientMain> main, StringPtr address)
        : KestrunService(std::move(main)), address(std::move(address)) {}

    const StringPtr& getAddress() const { return address; }

  protected:
    StringPtr address;
};
