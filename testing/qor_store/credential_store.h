// Access keys the local object-store server accepts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrun::testing {

struct QorCredential {
    std::string access_key_id;
    std::string secret;
    // When not empty, requests must carry it in x-qor-security-token.
    std::string security_token;
    // Milliseconds since the epoch after which the token is refused; 0 for never.
    int64_t expires_ms = 0;
};

class CredentialStore {
  public:
    void Put(const QorCredential& credential);
    void Remove(const std::string& access_key_id);
    // Marks the key's token as expired from now on.
    void Expire(const std::string& access_key_id);
    std::optional<QorCredential> Find(const std::string& access_key_id) const;
    size_t Size() const;

    // Reads lines "ACCESS_KEY_ID SECRET [SECURITY_TOKEN [EXPIRES_MS]]"; blank lines and lines
    // starting with "#" are skipped. Returns false with a message (never holding a secret).
    bool LoadFile(const std::string& path, std::string* error);

  private:
    mutable std::mutex mu_;
    std::map<std::string, QorCredential> keys_;
};

}  // namespace kestrun::testing
