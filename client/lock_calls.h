#pragma once

// The namespace service's named locks: clLockCall takes one (method 4100, NssLockRequest),
// clUnlockCall releases it (method 4101, NssUnlockRequest). Both speak as the super user
// "hadoop" for the namespace `nsName`, whose connector is found by name. Built, executed, awaited
// on the waiter; the request then holds the outcome: code 0 when the service answered, otherwise
// the code and text of the failure. The service refuses a lock by failing the call (the lock
// reply has no message of its own, so an answer is the grant).

#include <memory>

#include "client/client_call_base.h"

class clLockCall : public ClientCallBase {
  public:
    clLockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName, StringPtr lockCategory,
               StringPtr lockKey);
    ~clLockCall() override;

    void execute() override;
    void processReply(StringPtr reply) override;

  private:
    StringPtr nsName;
    StringPtr lockCategory;
    StringPtr lockKey;
};

class clUnlockCall : public ClientCallBase {
  public:
    clUnlockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName, StringPtr lockCategory,
                 StringPtr lockKey);
    ~clUnlockCall() override;

    void execute() override;
    void processReply(StringPtr reply) override;

  private:
    StringPtr nsName;
    StringPtr lockCategory;
    StringPtr lockKey;
};
