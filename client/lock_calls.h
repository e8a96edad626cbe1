#pragma once

// The namespace service's named locks: clLockCall takes one (method 4100, NssLockRequest),
// clUnlockCall releases it (method 4101, NssUnlockRequest). Both speak as the super user
// "hadoop" for the namespace `nsName`, whose connector is found by name. Built, executed, awaited
// on the waiter; the request then holds the outcome: code 0 when the service answered, otherwise
// the code and text of the failure. The service refuses a lock by failing the call (the lock
// reply has no message of its own, so an answer is the grant).

#include <memory>

#include "client/client_call_base.h"

// What both calls share: the three names, the request logs and the connector found by name.
class NamedLockCall : public ClientCallBase {
  public:
    void execute() override;
    void processReply(StringPtr reply) override;

  protected:
    // `what` is "lock" or "unlock", as the log lines name the request.
    NamedLockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName, StringPtr lockCategory,
                  StringPtr lockKey, int32_t methodId, const char* what);
    ~NamedLockCall() override;

    StringPtr nsName;
    StringPtr lockCategory;
    StringPtr lockKey;

  private:
    const char* what;
};

class clLockCall : public NamedLockCall {
  public:
    clLockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName, StringPtr lockCategory,
               StringPtr lockKey);
};

class clUnlockCall : public NamedLockCall {
  public:
    clUnlockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName, StringPtr lockCategory,
                 StringPtr lockKey);
};
