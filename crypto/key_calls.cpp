/*
 * Serves the create, list and roll master-key calls inside the process. Each execute decodes its
 * request (create and roll only), gets the provider through providerOf, runs one provider call,
 * and encodes a reply that carries either code 0 with its data or the provider's code and message.
 * The reply object is made before the provider lookup. A missing service or provider, or a request
 * that does not decode, ends the call through processError; execute then returns without encoding
 * a reply. installCryptoKeyProviderFactory gives the service a factory that builds a
 * CryptoKeyProvider over a CryptoContext made from the options.
 */
#include "crypto/key_calls.h"

#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/generated/crypto_key_proto.h"
#include "common/generated/crypto_key_summary_list_proto.h"
#include "common/generated/crypto_key_summary_proto.h"
#include "common/generated/key_create_reply_proto.h"
#include "common/generated/key_create_request_proto.h"
#include "common/generated/key_list_reply_proto.h"
#include "common/generated/key_roll_reply_proto.h"
#include "common/generated/key_roll_request_proto.h"
#include "common/kestrun_log_message.h"
#include "crypto/crypto_key_provider.h"

using namespace kestrun::protocol::type;

namespace {

// A request that is missing or does not decode.
constexpr int32_t kBadRequest = 23007;

// Steps 1 and 2 of every key call: the provider, or the call completed with 23005.
std::shared_ptr<CryptoKeyProvider> providerOf(ClientCallBase& call) {
    // A call without a runtime is handled like a runtime without a key service: both end with
    // kCallNotSent.
    auto service = call._main ? call._main->getCryptoKeyService() : nullptr;
    if (!service) {
        call.processError(kCallNotSent, S("Crypto Key Service is not initialized"));
        return nullptr;
    }
    auto provider = service->getCryptoKeyProvider();
    // Unlike the missing-service branch, this one falls through and returns the null provider, so
    // callers get null either way and only need to test for it.
    if (!provider) {
        call.processError(kCallNotSent, S("Crypto Key Provider is not initialized"));
    }
    return provider;
}

// Copies the status message into a new shared string; a status built without a message gives an
// empty string, never null.
StringPtr statusMessage(const KestrunStatusPtr& status) {
    return std::make_shared<std::string>(status->getMessage());
}

// Passes the summary's three string pointers to the proto; s must not be null, since it is
// dereferenced.
CryptoKeySummaryProtoPtr toSummary(const EncryptionKeySummaryPtr& s) {
    auto out = std::make_shared<CryptoKeySummaryProto>();
    out->setKeyIdName(s->getKeyIdName());
    out->setCreateTime(s->getCreateTime());
    out->setUpdateTime(s->getUpdateTime());
    return out;
}

}  // namespace

void installCryptoKeyProviderFactory() {
    CryptoKeyService::setProviderFactory([](const std::shared_ptr<LibclientOptions>& options) {
        auto context = std::make_shared<CryptoContext>(options);
        return std::make_shared<CryptoKeyProvider>(context);
    });
}

void clKeyCreateCall::execute() {
    StringPtr data = prepareRequest();
    // A missing payload and a payload that does not decode both leave request null. The error is
    // reported only after the provider check, so a missing provider takes precedence over a bad
    // request.
    auto request = data ? KeyCreateRequestProto::fromData(data) : nullptr;
    if (!request) {
        KLOG(WARNING) << "Decoding and verifying KeyCreateRequest buffer failed";
    }
    _reply = std::make_shared<KeyCreateReplyProto>();
    auto provider = providerOf(*this);
    if (!provider) {
        return;
    }
    // A request that decodes but carries no key record also ends with kBadRequest. The second
    // warning is logged only in that case, because a null request was already logged above.
    auto record = request ? request->getCryptoKey() : nullptr;
    if (!record) {
        if (request) KLOG(WARNING) << "Decoding and verifying CryptoKey buffer failed";
        processError(kBadRequest, S("Invalid key create request"));
        return;
    }
    // The record's material is not copied into the key; only its name, version, description and
    // key id are.
    auto key = std::make_shared<EncryptionKey>();
    _keyName = record->getKeyIdName();
    key->setKeyIdName(_keyName);
    key->setKeyIdVersion(record->getKeyIdVersion());
    key->settDescription(record->getDescription());
    key->setEncryptionKeyId(record->getEncryptionKeyId());
    KestrunStatusPtr status = provider->createMasterKey(key);
    // A missing name is logged as an empty string.
    const std::string name = _keyName ? *_keyName : std::string();
    // A provider failure stays inside the reply: the call itself still completes normally through
    // processReply.
    if (!status->isOk()) {
        _reply->setCode(status->getCode());
        _reply->setMessage(statusMessage(status));
        KLOG(WARNING) << "Failed create encryption key: " << name;
    } else {
        _reply->setCode(0);
        KLOG(WARNING) << "Successful create encryption key: " << name;
    }
    // The encoded bytes are copied into a fresh string before they are handed on.
    processReply(std::make_shared<std::string>(*_reply->encode()));
}

void clKeyCreateCall::processReply(StringPtr reply) {
    // Prints <null> when no key name was recorded.
    KLOG(INFO) << "Receive create key reply: " << (_keyName ? *_keyName : "<null>");
    ClientCallBase::processReply(std::move(reply));
}

void clKeyListCall::execute() {
    _reply = std::make_shared<KeyListReplyProto>();
    auto provider = providerOf(*this);
    if (!provider) {
        return;
    }
    // The provider fills this vector. On failure its contents are dropped, and only the code and
    // message are sent.
    auto list = std::make_shared<std::vector<EncryptionKeySummaryPtr>>();
    KestrunStatusPtr status = provider->listMasterKeys(list);
    if (!status->isOk()) {
        _reply->setCode(status->getCode());
        _reply->setMessage(statusMessage(status));
        KLOG(WARNING) << "Failed list encryption keys.";
    } else {
        auto summaries = std::make_shared<CryptoKeySummaryListProto>();
        auto keys = std::make_shared<std::vector<CryptoKeySummaryProtoPtr>>();
        // An empty list still yields an encoded summary list with no keys, together with code 0.
        for (const auto& s : *list) {
            keys->push_back(toSummary(s));
        }
        summaries->setKeys(keys);
        _reply->setKeyListData(std::make_shared<std::string>(*summaries->encode()));
        _reply->setCode(0);
        KLOG(INFO) << "Successful list encryption keys.";
    }
    processReply(std::make_shared<std::string>(*_reply->encode()));
}

void clKeyListCall::processReply(StringPtr reply) {
    KLOG(INFO) << "Receive key list reply.";
    ClientCallBase::processReply(std::move(reply));
}

void clKeyRollCall::execute() {
    StringPtr data = prepareRequest();
    // Unlike create, the key name is taken as soon as the request decodes, before the provider is
    // looked up.
    auto request = data ? KeyRollRequestProto::fromData(data) : nullptr;
    if (!request) {
        KLOG(WARNING) << "Decoding and verifying KeyRollRequest buffer failed";
    } else {
        _keyName = request->getKeyIdName();
    }
    _reply = std::make_shared<KeyRollReplyProto>();
    auto provider = providerOf(*this);
    if (!provider) {
        return;
    }
    if (!request) {
        processError(kBadRequest, S("Invalid key roll request"));
        return;
    }
    // The default summary starts with empty strings, so any field the provider leaves unset is
    // encoded as empty text.
    auto summary = std::make_shared<EncryptionKeySummary>();
    KestrunStatusPtr status = provider->rollingMasterKey(_keyName, summary);
    if (!status->isOk()) {
        _reply->setCode(status->getCode());
        _reply->setMessage(statusMessage(status));
        KLOG(WARNING) << "Failed roll encryption keys.";
    } else {
        _reply->setKeySummaryData(std::make_shared<std::string>(*toSummary(summary)->encode()));
        _reply->setCode(0);
        KLOG(INFO) << "Successful roll encryption key.";
    }
    processReply(std::make_shared<std::string>(*_reply->encode()));
}

void clKeyRollCall::processReply(StringPtr reply) {
    KLOG(INFO) << "Receive key roll reply.";
    ClientCallBase::processReply(std::move(reply));
}
