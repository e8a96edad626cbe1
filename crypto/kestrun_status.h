#pragma once

// The result of a master-key operation: a code (0 for success) and a message of at most 199
// characters. A longer message is cut; a status without a message carries an empty one.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

class KestrunStatus {
  public:
    static constexpr size_t kMessageSize = 200;

    KestrunStatus() { message_[0] = '\0'; }
    explicit KestrunStatus(int32_t code, const std::string& message = std::string()) : code_(code) {
        size_t n = std::min(message.size(), kMessageSize - 1);
        std::memcpy(message_, message.data(), n);
        message_[n] = '\0';
    }

    static std::shared_ptr<KestrunStatus> ok() { return std::make_shared<KestrunStatus>(0); }
    static std::shared_ptr<KestrunStatus> error(int32_t code, const std::string& message) {
        return std::make_shared<KestrunStatus>(code, message);
    }

    bool isOk() const { return code_ == 0; }
    int32_t getCode() const { return code_; }
    const char* getMessage() const { return message_; }

  private:
    int32_t code_ = 0;
    char message_[kMessageSize];
};

using KestrunStatusPtr = std::shared_ptr<KestrunStatus>;
