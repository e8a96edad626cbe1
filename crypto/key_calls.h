#pragma once

// The encryption-key calls: create, list and roll master keys. They are served inside the
// client process: execute runs the key operation synchronously through the key provider of the
// runtime's crypto key service and completes the call before it returns. The outcome of the key
// operation travels in the encoded reply (code 0 or the provider's code and message); only a
// missing key service or provider, or a request that does not decode, completes the call with
// an error.

#include <memory>

#include "client/client_call_base.h"
#include "common/generated/protos_fwd.h"

class CryptoKeyProvider;

// Puts the key provider of the crypto layer into the runtime's crypto key service: a program that
// offers encryption calls this before it starts the runtime.
void installCryptoKeyProviderFactory();

class clKeyCreateCall : public ClientCallBase {
  public:
    clKeyCreateCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)
        : ClientCallBase(std::move(main), std::move(request)) {}
    ~clKeyCreateCall() override = default;
    void processReply(StringPtr reply) override;
    void execute() override;

  private:
    StringPtr _keyName;
    std::shared_ptr<kestrun::protocol::type::KeyCreateReplyProto> _reply;
};

class clKeyListCall : public ClientCallBase {
  public:
    clKeyListCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)
        : ClientCallBase(std::move(main), std::move(request)) {}
    ~clKeyListCall() override = default;
    void processReply(StringPtr reply) override;
    void execute() override;

  private:
    std::shared_ptr<kestrun::protocol::type::KeyListReplyProto> _reply;
};

class clKeyRollCall : public ClientCallBase {
  public:
    clKeyRollCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)
        : ClientCallBase(std::move(main), std::move(request)) {}
    ~clKeyRollCall() override = default;
    void processReply(StringPtr reply) override;
    void execute() override;

  private:
    StringPtr _keyName;
    std::shared_ptr<kestrun::protocol::type::KeyRollReplyProto> _reply;
};
