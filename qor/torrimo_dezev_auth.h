#pragma once

// TorrimoDezevAuth: the process-wide credential manager of the object-store SDK. It picks the
// credential to sign with when a caller has no keys of its own (the default provider), resolves
// the default object-store and key-management endpoints, and fetches and renews the temporary
// keys of provider credentials, sharing one set of keys per provider endpoint.
//
// Threading: any thread may call. No lock is held across a network fetch or a pause: one fetch
// runs per provider endpoint while other callers of that endpoint wait for its outcome, for at
// most waitBound. A fetch that yields no keys is a failure (initAuth/updateAuth return false);
// empty or placeholder keys are never cached.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/dezev_credential_info.h"
#include "common/string_ptr.h"

class KestrunUrl;
class TorrimoMetaClient;
namespace kestrun::protocol::type {
class DezevCredentialProto;
}

struct TorrimoDezevAuthSettings {
    // Pause between fetch attempts (n * n seconds after attempt n); tests inject their own.
    std::function<void(std::chrono::milliseconds)> sleeper;
    // Longest wait for another caller's fetch of the same provider.
    std::chrono::milliseconds waitBound{std::chrono::seconds(120)};
    int maxAttempts = 6;
};

class TorrimoDezevAuth {
  public:
    static std::shared_ptr<TorrimoDezevAuth> getInstance();
    static void Destroy(TorrimoDezevAuth* auth) { delete auth; }

    void setDefaultProvider(const StringPtr& provider, const StringPtr& roleName);
    std::string defaultProvider();

    // A static-key credential when id and secret are both given, else a provider credential of
    // the default provider, with its keys fetched (or not, when the provider cannot be reached).
    DezevCredentialInfoPtr getQorCredential(const StringPtr& id, const StringPtr& secret,
                                            const StringPtr& token);
    // Gives a provider credential its keys; true when it holds keys afterwards.
    bool initAuth(const DezevCredentialInfoPtr& credential);
    // Renews the keys after a request signed with (id, secret, token) was refused. `force`
    // refuses a fetch that returns the very same keys. True when the credential holds keys.
    bool updateAuth(const std::string& id, const std::string& secret, const std::string& token,
                    const DezevCredentialInfoPtr& credential, bool force);

    StringPtr QorEndpoint();
    std::string KmsEndpoint();

    static DezevCredentialInfoPtr getQorUrlCredential(KestrunUrl& url,
                                                      const DezevCredentialInfoPtr& fallback);
    // From a URL's user info, else from a credential message received from a peer. A provider URL
    // in such a message is accepted only when it is https or on the loopback address.
    static DezevCredentialInfoPtr getQorUrlCredential(
        const std::shared_ptr<KestrunUrl>& url,
        const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& message);
    // True for a provider endpoint a remote message may name: a provider word, a secrets path,
    // an https URL or an http URL on the loopback address.
    static bool isAcceptableRemoteProvider(const std::string& endpoint);

    void configure(TorrimoDezevAuthSettings settings);
    void setMetaClient(std::shared_ptr<TorrimoMetaClient> client);
    // Forgets cached keys, endpoints and the default provider (tests).
    void resetForTesting();

    TorrimoDezevAuth();
    ~TorrimoDezevAuth();

  private:
    struct Entry {
        DezevCredentialTokenInfoPtr keys;
        bool fetching = false;
    };
    struct Keys {
        std::string id, secret, token;
        bool complete() const { return !id.empty() && !secret.empty(); }
    };

    bool fetch(const std::string& endpoint, bool update, Keys* keys);
    // Fetches until keys come or the attempts run out; returns the last keys.
    Keys initialFetch(const std::string& endpoint);
    Keys renewFetch(const std::string& endpoint, const Keys& old, bool force);
    // Waits while another caller fetches `entry`; false when the wait ran past its bound.
    bool waitForFetch(std::unique_lock<std::mutex>& lock, Entry& entry, bool* waited);
    bool runInitialFetch(std::unique_lock<std::mutex>& lock, Entry& entry,
                         const std::string& endpoint, const DezevCredentialInfoPtr& credential);
    void pause(std::chrono::milliseconds d);
    std::shared_ptr<TorrimoMetaClient> meta();

    std::mutex authLock_;
    std::condition_variable fetched_;
    std::unordered_map<std::string, Entry> credentialCache_;
    std::string defaultProvider_;
    StringPtr noxRoleName_;
    TorrimoDezevAuthSettings settings_;
    std::shared_ptr<TorrimoMetaClient> metaClient_;

    std::mutex endpointLock_;
    StringPtr qorEndpoint_;
    std::string kmsEndpoint_;
};
