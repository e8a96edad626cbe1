#pragma once

// The benchmarks' key material: a master key "mk" version "1000", a data key wrapped under it
// (AES-256-CTR with the IV) and the IV, made with openssl; and a key backend that serves the
// master key from memory. Not part of CI.

#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"
#include "crypto/key_provider_backend.h"

namespace block_bench {

inline constexpr const char* kMasterHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr const char* kDataKeyHex =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
inline constexpr const char* kIvHex = "00112233445566778899aabbccddeeff";
inline constexpr const char* kEdekHex =
    "2e031569f5c2e3184255e33be7e4ce2646ce3c41f8443a7dc1b417e9f2e007c4";

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Master key "mk" version "1000" (its raw bytes), kept in memory.
class BenchKeyBackend : public KeyProviderBackend {
  public:
    BenchKeyBackend() : KeyProviderBackend(nullptr) {}
    bool init() override { return true; }
    KestrunStatusPtr getMasterKey(const StringPtr&, const StringPtr&,
                                  EncryptionKeyPtr& key) override {
        key = std::make_shared<EncryptionKey>(S("mk"), S("1000"), S(fromHex(kMasterHex)), nullptr,
                                              nullptr);
        return KestrunStatus::ok();
    }
    KestrunStatusPtr createMasterKey(const EncryptionKeyPtr&) override {
        return KestrunStatus::error(-1, "read-only");
    }
    KestrunStatusPtr listMasterKeys(
        std::shared_ptr<std::vector<EncryptionKeySummaryPtr>>&) override {
        return KestrunStatus::error(-1, "read-only");
    }
    KestrunStatusPtr rollingMasterKey(const StringPtr&, EncryptionKeySummaryPtr&) override {
        return KestrunStatus::error(-1, "read-only");
    }
};

}  // namespace block_bench
